// Lenient readers of the members of a JSON value that may be anything: a value that is not an
// object has no members, and nothing here throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pellora {

// The member when the value is an object that has it, else null.
inline const nlohmann::json& member(const nlohmann::json& value, std::string_view name) {
    static const nlohmann::json k_absent;
    if (!value.is_object())
        return k_absent;
    const auto found = value.find(name);
    return found == value.end() ? k_absent : *found;
}

// The member of a value that may be absent; null when it is.
inline const nlohmann::json& member(const std::optional<nlohmann::json>& value,
                                    std::string_view name) {
    static const nlohmann::json k_absent;
    return value ? member(*value, name) : k_absent;
}

// Whether the value is the JSON value true.
inline bool is_true(const nlohmann::json& value) {
    return value.is_boolean() && value.get<bool>();
}

// The text of a string value, or nullptr for any other value.
inline const std::string* as_string(const nlohmann::json& value) {
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// A copy of the member when it is an object; none otherwise.
inline std::optional<nlohmann::json> object_member(const nlohmann::json& value,
                                                   std::string_view name) {
    const nlohmann::json& found = member(value, name);
    if (found.is_object())
        return found;
    return std::nullopt;
}

} // namespace pellora
