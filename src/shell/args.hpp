// Reading a command's arguments and state objects out of a call, with the exact failure texts
// the page receives.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/invoke.hpp"

namespace pellora::shell {

// "invalid args `key` for command `name`: detail"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail);
// "command name missing required key key"
std::string missing_key_detail(std::string_view command, std::string_view key);
// "command name expected a value for key key but the IPC call used a bytes payload"
std::string bytes_payload_detail(std::string_view command, std::string_view key);
// "state not managed for field `key` on command `name`. You must call `.manage()` before using
// this command"
std::string state_not_managed_text(std::string_view key, std::string_view command);
// "Command name not found"
std::string command_not_found_text(std::string_view command);

// The JSON value under a key of the call's payload: absent (nullptr) for a missing key, or the
// invalid-arguments failure for a raw payload. A payload that is not an object has no keys.
Result<const nlohmann::json*> find_argument(const Invoke& call, std::string_view key);

// A required argument read into T by the JSON reader.
template <class T> Result<T> read_argument(const Invoke& call, std::string_view key) {
    const nlohmann::json* value = PELLORA_TRY(find_argument(call, key));
    if (!value)
        return fail(invalid_args_text(key, call.command, missing_key_detail(call.command, key)));
    try {
        return value->get<T>();
    } catch (const std::exception& error) {
        return fail(invalid_args_text(key, call.command, error.what()));
    }
}

// An optional argument: a missing key or null is absent.
template <class T>
Result<std::optional<T>> read_optional_argument(const Invoke& call, std::string_view key) {
    const nlohmann::json* value = PELLORA_TRY(find_argument(call, key));
    if (!value || value->is_null())
        return std::optional<T>();
    try {
        return std::optional<T>(value->get<T>());
    } catch (const std::exception& error) {
        return fail(invalid_args_text(key, call.command, error.what()));
    }
}

// A required argument read by a reader of its own (Result<T>(const json&)), whose error text is
// the detail.
template <class Reader>
auto read_argument_with(const Invoke& call, std::string_view key, Reader&& reader)
    -> decltype(reader(std::declval<const nlohmann::json&>())) {
    const nlohmann::json* value = PELLORA_TRY(find_argument(call, key));
    if (!value)
        return fail(invalid_args_text(key, call.command, missing_key_detail(call.command, key)));
    auto result = reader(*value);
    if (!result)
        return fail(invalid_args_text(key, call.command, result.error()));
    return result;
}

} // namespace pellora::shell
