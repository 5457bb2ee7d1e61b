// Compact JSON written straight into a wiping buffer, for lines that carry secrets (the
// per-launch token, released credentials, one-time codes). Nothing of such a line ever passes
// through an ordinary std::string.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/secret.hpp"

namespace pellora::travik::detail {

// Appends the text as a JSON string: quotes, backslash and control characters escaped, every
// other character as it is. False (nothing usable appended) when the text is not valid UTF-8.
[[nodiscard]] bool append_json_string(SecretString& out, std::string_view text);

// Appends any JSON value compactly (no blanks, object members in the value's own order).
// False when the value cannot be written (a string that is not valid UTF-8, binary data, arrays
// and objects nested deeper than k_max_json_depth).
[[nodiscard]] bool append_json_value(SecretString& out, const nlohmann::json& value);

// Appends `"key":` for the next member of an object.
[[nodiscard]] bool append_json_key(SecretString& out, std::string_view key);

} // namespace pellora::travik::detail
