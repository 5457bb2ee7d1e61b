// The one reader of outside JSON: exactly one JSON value, no byte-order mark before it, nesting
// at most k_max_json_depth arrays and objects deep, valid UTF-8 in its strings. A value it
// accepts can be written out again without exhausting the stack.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace pellora {

inline constexpr std::size_t k_max_json_depth = 128;

// The error names what was wrong: "JSON nested deeper than 128 levels", "JSON starts with a
// byte-order mark", or the parser's own message.
Result<nlohmann::json> read_json(std::string_view text);

// The same for a value whose object members keep their order of appearance.
Result<nlohmann::ordered_json> read_ordered_json(std::string_view text);

// The deepest nesting of arrays and objects in a text (strings skipped); stops counting once
// past `limit`.
std::size_t json_depth(std::string_view text, std::size_t limit = k_max_json_depth);

// The same reader for any nlohmann value type, such as one whose strings live in wiping
// allocations.
template <class J> Result<J> read_json_as(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("JSON starts with a byte-order mark");
    if (json_depth(text) > k_max_json_depth)
        return fail("JSON nested deeper than " + std::to_string(k_max_json_depth) + " levels");
    try {
        return J::parse(text);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

} // namespace pellora
