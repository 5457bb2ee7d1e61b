// A race of awaitables: the first to finish wins and the others are cancelled (and awaited
// until they have stopped). When several are ready at once the winner is picked at random, so
// no branch can starve another.
#pragma once

#include <random>
#include <type_traits>
#include <variant>

#include "async/asio.hpp"

namespace pellora::async {

template <class T> using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {
inline bool coin_flip() {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return (engine() & 1) != 0;
}

template <std::size_t To, class Out, class In, std::size_t From> Out move_alternative(In&& in) {
    return Out(std::in_place_index<To>, std::get<From>(std::move(in)));
}
} // namespace detail

template <class A, class B>
Task<std::variant<RaceValue<A>, RaceValue<B>>> race(Task<A> a, Task<B> b) {
    using Out = std::variant<RaceValue<A>, RaceValue<B>>;
    if (detail::coin_flip()) {
        auto won = co_await (std::move(a) || std::move(b));
        if (won.index() == 0)
            co_return detail::move_alternative<0, Out, decltype(won), 0>(std::move(won));
        co_return detail::move_alternative<1, Out, decltype(won), 1>(std::move(won));
    }
    auto won = co_await (std::move(b) || std::move(a));
    if (won.index() == 0)
        co_return detail::move_alternative<1, Out, decltype(won), 0>(std::move(won));
    co_return detail::move_alternative<0, Out, decltype(won), 1>(std::move(won));
}

template <class A, class B, class C>
Task<std::variant<RaceValue<A>, RaceValue<B>, RaceValue<C>>> race(Task<A> a, Task<B> b, Task<C> c) {
    using Out = std::variant<RaceValue<A>, RaceValue<B>, RaceValue<C>>;
    auto first_two = [](Task<A> a, Task<B> b) -> Task<std::variant<RaceValue<A>, RaceValue<B>>> {
        co_return co_await race(std::move(a), std::move(b));
    };
    auto won = co_await race(first_two(std::move(a), std::move(b)), std::move(c));
    if (won.index() == 1)
        co_return detail::move_alternative<2, Out, decltype(won), 1>(std::move(won));
    auto inner = std::get<0>(std::move(won));
    if (inner.index() == 0)
        co_return detail::move_alternative<0, Out, decltype(inner), 0>(std::move(inner));
    co_return detail::move_alternative<1, Out, decltype(inner), 1>(std::move(inner));
}

} // namespace pellora::async
