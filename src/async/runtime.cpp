#include "async/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace pellora::async {

struct Runtime::Impl {
    asio::io_context workers;
    // Without this guard run() would return as soon as no work is pending, ending the workers
    // before the first task arrives.
    asio::executor_work_guard<asio::io_context::executor_type> keep_alive{workers.get_executor()};
    std::vector<std::thread> worker_threads;

    // Blocking pool: threads are added on demand and leave after a while idle.
    std::mutex blocking_mutex;
    std::condition_variable blocking_wake;
    std::deque<std::move_only_function<void()>> blocking_jobs;
    // Guarded by blocking_mutex; a notified thread still counts as idle until it reacquires the
    // lock.
    std::size_t idle_threads = 0;
    bool stopping = false;

    explicit Impl(unsigned threads) : workers(static_cast<int>(threads)) {
        for (unsigned i = 0; i < threads; ++i) {
            worker_threads.emplace_back([this] {
                PanicBoundary boundary;
                // A completion handler that throws must not take the worker thread (and with it
                // the process) down: the failure is reported and the thread goes on running.
                while (true) {
                    try {
                        workers.run();
                        return;
                    } catch (...) {
                        // An exception leaves the io_context runnable, so the loop can call run()
                        // again without a restart.
                        describe_escaped_exception(std::current_exception());
                    }
                }
            });
        }
    }

    void blocking_thread() {
        PanicBoundary boundary;
        std::unique_lock lock(blocking_mutex);
        while (true) {
            if (blocking_jobs.empty()) {
                ++idle_threads;
                const bool woke = blocking_wake.wait_for(lock, std::chrono::seconds(10), [this] {
                    return stopping || !blocking_jobs.empty();
                });
                --idle_threads;
                if (!woke || (stopping && blocking_jobs.empty()))
                    return;
            }
            auto job = std::move(blocking_jobs.front());
            blocking_jobs.pop_front();
            lock.unlock();
            job(); // jobs catch their own failures
            // Destroys the captures while unlocked, since a destructor that queues another job
            // would deadlock on blocking_mutex.
            job = nullptr;
            lock.lock();
        }
    }
};

Runtime& Runtime::instance() {
    // Never destroyed: tasks may still be running while the process exits.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

Runtime::Runtime() {
    const unsigned hardware = std::thread::hardware_concurrency();
    m_impl = std::make_unique<Impl>(hardware == 0 ? 4 : hardware);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Runtime::~Runtime() = default;

Executor Runtime::worker_executor() {
    return m_impl->workers.get_executor();
}

void Runtime::run_blocking(std::move_only_function<void()> job) {
    std::unique_lock lock(m_impl->blocking_mutex);
    m_impl->blocking_jobs.push_back(std::move(job));
    // Comparing with the queue length covers jobs that woken threads have yet to take: with two
    // idle threads, two queued jobs need only a notify, but a third starts a thread.
    if (m_impl->idle_threads >= m_impl->blocking_jobs.size()) {
        m_impl->blocking_wake.notify_one();
        return;
    }
    lock.unlock();
    std::thread([impl = m_impl.get()] { impl->blocking_thread(); }).detach();
}

void spawn_detached(Task<void> task) {
    // The strand keeps the task's handlers from running concurrently, though they may move between
    // workers.
    auto executor = asio::make_strand(Runtime::instance().worker_executor());
    asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
        if (error)
            describe_escaped_exception(error);
    });
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

Interval::Interval(Executor executor, std::chrono::steady_clock::duration period)
    : m_timer(std::move(executor)), m_period(period), m_next(std::chrono::steady_clock::now()) {}

Task<void> Interval::tick() {
    // A tick that is already due is ready at once, like a queued item, so a race against
    // other ready branches can pick it.
    if (std::chrono::steady_clock::now() < m_next) {
        m_timer.expires_at(m_next);
        co_await m_timer.async_wait(asio::use_awaitable);
        // The timer may have fired in the same round in which another branch of a race won;
        // that tick was not taken and stays due for the next call.
        co_await detail::stop_if_cancelled();
    }
    m_next += m_period;
}

Task<Interval> make_interval(std::chrono::steady_clock::duration period) {
    co_return Interval(co_await asio::this_coro::executor, period);
}

} // namespace pellora::async
