// The asynchronous runtime: a worker pool for tasks (C++20 coroutines) and a blocking pool
// for jobs that block (files, processes, dialogs, crypto). Both pools run their code inside a
// panic boundary: a panic or an escaped exception ends that task or job only, and whoever
// awaits it receives the failure text.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "async/asio.hpp"
#include "async/sync.hpp"
#include "base/panic.hpp"
#include "base/result.hpp"

namespace pellora::async {

// The outcome of a task or job: its value, or why it failed ("task panicked").
template <class T> using JobResult = std::expected<T, std::string>;

class Runtime {
  public:
    // The process-wide runtime, started on first use.
    static Runtime& instance();

    Executor worker_executor();
    // Runs a function on the blocking pool; a thread is added when none is idle.
    void run_blocking(std::move_only_function<void()> job);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

  private:
    Runtime();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// A handle on a running task or job. join() yields its result once; dropping the handle does not
// stop the work.
template <class T> class JoinHandle {
  public:
    explicit JoinHandle(OneShotReceiver<JobResult<T>> receiver) : m_receiver(std::move(receiver)) {}
    Task<JobResult<T>> join() {
        auto result = co_await m_receiver.recv();
        if (!result)
            co_return std::unexpected<std::string>("task was dropped");
        co_return std::move(*result);
    }

  private:
    OneShotReceiver<JobResult<T>> m_receiver;
};

namespace detail {

template <class T> Task<void> run_reporting(Task<T> task, OneShotSender<JobResult<T>> done) {
    std::optional<JobResult<T>> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome.emplace();
        } else {
            outcome.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome.emplace(
            std::unexpected<std::string>(describe_escaped_exception(std::current_exception())));
    }
    done.send(std::move(*outcome));
}

} // namespace detail

// Starts a task on the worker pool (on a strand of its own) and returns its handle.
template <class T> JoinHandle<T> spawn(Task<T> task) {
    auto [sender, receiver] = oneshot<JobResult<T>>();
    auto executor = asio::make_strand(Runtime::instance().worker_executor());
    asio::co_spawn(executor, detail::run_reporting(std::move(task), std::move(sender)),
                   asio::detached);
    return JoinHandle<T>(std::move(receiver));
}

// Starts a task that nobody awaits. A failure is still reported through the panic handler.
void spawn_detached(Task<void> task);

// Runs a callable on the blocking pool; its handle yields the return value or the failure.
template <class F> auto spawn_blocking(F&& function) -> JoinHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto [sender, receiver] = oneshot<JobResult<R>>();
    Runtime::instance().run_blocking([function = std::forward<F>(function),
                                      sender = std::move(sender)]() mutable {
        std::optional<JobResult<R>> outcome;
        try {
            if constexpr (std::is_void_v<R>) {
                function();
                outcome.emplace();
            } else {
                outcome.emplace(function());
            }
        } catch (...) {
            outcome.emplace(
                std::unexpected<std::string>(describe_escaped_exception(std::current_exception())));
        }
        sender.send(std::move(*outcome));
    });
    return JoinHandle<R>(std::move(receiver));
}

// Runs a task to its end from a plain thread (tests, start-up); rethrows what escaped it.
// The task's completion hands its outcome over on the worker thread itself: asio::use_future
// would post it to Asio's process-wide system executor, whose threads may still be signalling
// that executor while the process exits and destroys it.
template <class T> T block_on(Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto executor = asio::make_strand(Runtime::instance().worker_executor());
    if constexpr (std::is_void_v<T>) {
        auto done = [promise](std::exception_ptr error) {
            if (error)
                promise->set_exception(error);
            else
                promise->set_value();
        };
        asio::co_spawn(executor, std::move(task), std::move(done));
    } else {
        auto done = [promise](std::exception_ptr error, T value) {
            if (error)
                promise->set_exception(error);
            else
                promise->set_value(std::move(value));
        };
        asio::co_spawn(executor, std::move(task), std::move(done));
    }
    return future.get();
}

// Suspends the calling task for a duration.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Ticks at a fixed period; the first tick completes at once. Missed ticks are delivered
// back to back until the schedule is caught up. A tick is spent only when it is delivered: a
// tick() that loses a race leaves its tick due for the next call.
class Interval {
  public:
    Interval(Executor executor, std::chrono::steady_clock::duration period);
    Task<void> tick();

  private:
    asio::steady_timer m_timer;
    std::chrono::steady_clock::duration m_period;
    std::chrono::steady_clock::time_point m_next;
};

// Creates an interval on the calling task's executor.
Task<Interval> make_interval(std::chrono::steady_clock::duration period);

} // namespace pellora::async
