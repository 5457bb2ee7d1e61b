// A race of awaitables: the first to finish wins and the others are cancelled, then awaited
// until they have stopped, so nothing they refer to is left in use. The branches are started
// one after another in a random order; a branch that can finish without waiting finishes while
// it is started, and once a winner is known the remaining branches are not started at all. So
// when several are ready at once, the winner among them is picked at random.
//
// The winner is decided in the same step in which its value is produced, and the other
// branches are told to stop in that step too. The waits of sync.hpp check for that request
// before they take anything, so a losing receive, one-shot receive, watch wait or join leaves
// its item where it was. A branch that ends with an exception wins like any other: the race
// rethrows it. Cancelling the race itself cancels every branch.
//
// The branches run on the calling task's executor, which must be a strand (every task of this
// runtime runs on one).
#pragma once

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/asio.hpp"

namespace pellora::async {

template <class T> using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

inline std::minstd_rand& race_engine() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return engine;
}

// Kept for callers that want a fair coin of their own.
inline bool coin_flip() {
    return (race_engine()() & 1) != 0;
}

template <class Out, std::size_t N> struct RaceState {
    std::optional<Out> value;
    std::exception_ptr error;
    bool decided = false;
    bool cancelled = false;
    std::size_t running = 0;
    std::array<bool, N> started{};
    std::array<bool, N> finished{};
    std::array<asio::cancellation_signal, N> signals;
    // The race's own wait for its branches to stop.
    std::move_only_function<void()> on_all_stopped;

    void stop_others(std::size_t except) {
        for (std::size_t j = 0; j < N; ++j)
            if (j != except && started[j] && !finished[j])
                signals[j].emit(asio::cancellation_type::all);
    }

    template <std::size_t I, class V> void offer_value(V&& v) {
        if (decided)
            return;
        decided = true;
        value.emplace(std::in_place_index<I>, std::forward<V>(v));
        stop_others(I);
    }

    void offer_error(std::size_t index, std::exception_ptr e) {
        if (decided)
            return;
        decided = true;
        error = std::move(e);
        stop_others(index);
    }

    void branch_stopped(std::size_t index) {
        finished[index] = true;
        if (--running == 0 && on_all_stopped)
            std::exchange(on_all_stopped, nullptr)();
    }
};

template <std::size_t I, class T, class State>
Task<void> run_race_branch(Task<T> task, std::shared_ptr<State> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->template offer_value<I>(std::monostate{});
        } else {
            // Nothing may suspend between the value's arrival and the offer.
            state->template offer_value<I>(co_await std::move(task));
        }
    } catch (...) {
        state->offer_error(I, std::current_exception());
    }
}

template <class State, class Executor, std::size_t I, class T>
std::move_only_function<void()> race_launcher(std::shared_ptr<State> state, Executor executor,
                                              Task<T> task) {
    return [state, executor, task = std::move(task)]() mutable {
        state->started[I] = true;
        ++state->running;
        asio::co_spawn(
            executor, run_race_branch<I>(std::move(task), state),
            asio::bind_cancellation_slot(state->signals[I].slot(), [state](std::exception_ptr) {
                state->branch_stopped(I);
            }));
    };
}

template <class State> auto wait_race_branches(std::shared_ptr<State> state) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [state](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto finish = [executor, slot, handler = std::move(handler)]() mutable {
                asio::post(executor, [slot, handler = std::move(handler)]() mutable {
                    if (slot.is_connected())
                        slot.clear();
                    std::move(handler)();
                });
            };
            if (state->running == 0) {
                finish();
                return;
            }
            state->on_all_stopped = std::move(finish);
            if (slot.is_connected()) {
                slot.assign([state](asio::cancellation_type) {
                    if (state->cancelled)
                        return;
                    state->cancelled = true;
                    state->stop_others(static_cast<std::size_t>(-1));
                });
            }
        },
        asio::use_awaitable);
}

template <class Out, class... Ts, std::size_t... I>
Task<Out> race_impl(std::index_sequence<I...>, Task<Ts>... tasks) {
    constexpr std::size_t n = sizeof...(Ts);
    using State = RaceState<Out, n>;
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<State>();
    std::array<std::move_only_function<void()>, n> launchers = {
        race_launcher<State, decltype(executor), I>(state, executor, std::move(tasks))...};
    std::array<std::size_t, n> order = {I...};
    std::shuffle(order.begin(), order.end(), race_engine());
    for (std::size_t index : order) {
        if (state->decided)
            break;
        launchers[index]();
    }
    // Branches that were never started are released here, before the wait.
    for (auto& launcher : launchers)
        launcher = nullptr;
    co_await wait_race_branches(state);
    if (state->value)
        co_return std::move(*state->value);
    std::rethrow_exception(state->error);
}

} // namespace detail

// Races the awaitables; the result holds the winner's value at the winner's position.
template <class... Ts>
requires(sizeof...(Ts) >= 2) Task<std::variant<RaceValue<Ts>...>> race(Task<Ts>... tasks) {
    return detail::race_impl<std::variant<RaceValue<Ts>...>>(std::index_sequence_for<Ts...>{},
                                                             std::move(tasks)...);
}

} // namespace pellora::async
