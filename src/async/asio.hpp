// The one place that pulls in Asio and its experimental coroutine operators.
#pragma once

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace pellora::async {

template <class T = void> using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

using namespace asio::experimental::awaitable_operators;

} // namespace pellora::async
