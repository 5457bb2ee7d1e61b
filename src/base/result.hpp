// Expected failures are values: a Result holds either the value or the error text that the
// web user interface receives verbatim.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pellora {

template <class T = void> using Result = std::expected<T, std::string>;

// The error side of a Result, spelled the way call sites read best: `return fail("...")`.
inline std::unexpected<std::string> fail(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

// The operating system's message for an errno value followed by " (os error N)".
std::string os_error_text(int error_number);

// os_error_text(errno), read at the call.
std::string last_os_error();

} // namespace pellora

// Propagates the error of a Result from a plain function; yields the value otherwise.
#define PELLORA_TRY(expr)                                                                          \
    ({                                                                                             \
        auto&& pellora_try_result_ = (expr);                                                       \
        if (!pellora_try_result_)                                                                  \
            return ::pellora::fail(std::move(pellora_try_result_).error());                        \
        std::move(pellora_try_result_).value();                                                    \
    })

// The same for a coroutine: the error ends it with co_return.
#define PELLORA_CO_TRY(expr)                                                                       \
    ({                                                                                             \
        auto&& pellora_co_try_result_ = (expr);                                                    \
        if (!pellora_co_try_result_)                                                               \
            co_return ::pellora::fail(std::move(pellora_co_try_result_).error());                  \
        std::move(pellora_co_try_result_).value();                                                 \
    })
