// The one place that pulls in Asio and its experimental coroutine operators.
//
// GCC 12 destroys a capturing lambda twice when it is created inside a co_await expression
// (for example `co_await spawn_blocking([x] { ... }).join()`). Name the lambda or the job
// first and await it in a statement of its own. Captureless lambdas are not affected.
#pragma once

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace pellora::async {

template <class T = void> using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

using namespace asio::experimental::awaitable_operators;

} // namespace pellora::async
