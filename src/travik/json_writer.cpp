#include "travik/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/json.hpp"
#include "base/text.hpp"

namespace pellora::travik::detail {
namespace {

template <class Integer> void append_integer(SecretString& out, Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

// The shortest text that reads back as the same double. A number without a fraction or an
// exponent gets ".0", so that it still reads as a floating-point number. JSON has no form for
// infinities and NaN; they are written as null.
void append_double(SecretString& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char digits[40];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const std::string_view text(digits, static_cast<std::size_t>(end - digits));
    out.append(text);
    if (text.find_first_of(".e") == std::string_view::npos)
        out.append(".0");
}

} // namespace

bool append_json_string(SecretString& out, std::string_view text) {
    if (!is_valid_utf8(text))
        return false;
    static constexpr char k_hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            if (byte < 0x20) {
                out.append("\\u00");
                out.push_back(k_hex[byte >> 4]);
                out.push_back(k_hex[byte & 0x0F]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return true;
}

bool append_json_key(SecretString& out, std::string_view key) {
    if (!append_json_string(out, key))
        return false;
    out.push_back(':');
    return true;
}

namespace {

// `depth` counts the arrays and objects that enclose `value`. A value nested deeper than any
// reader of ours accepts is refused, so the recursion stays shallow whatever a caller built.
bool append_value(SecretString& out, const nlohmann::json& value, std::size_t depth) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
        out.append("null");
        return true;
    case Type::boolean:
        out.append(value.get<bool>() ? "true" : "false");
        return true;
    case Type::number_integer:
        append_integer(out, value.get<std::int64_t>());
        return true;
    case Type::number_unsigned:
        append_integer(out, value.get<std::uint64_t>());
        return true;
    case Type::number_float:
        append_double(out, value.get<double>());
        return true;
    case Type::string:
        return append_json_string(out, value.get_ref<const std::string&>());
    case Type::array: {
        if (depth >= k_max_json_depth)
            return false;
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out.push_back(',');
            first = false;
            if (!append_value(out, element, depth + 1))
                return false;
        }
        out.push_back(']');
        return true;
    }
    case Type::object: {
        if (depth >= k_max_json_depth)
            return false;
        // The library keeps an object's members in byte order of their keys.
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out.push_back(',');
            first = false;
            if (!append_json_key(out, key) || !append_value(out, member, depth + 1))
                return false;
        }
        out.push_back('}');
        return true;
    }
    case Type::binary:
    case Type::discarded:
        return false;
    }
    return false;
}

} // namespace

// Written by hand rather than through the library's serializer, so that no fragment of a value
// passes through a buffer that this code does not wipe.
bool append_json_value(SecretString& out, const nlohmann::json& value) {
    return append_value(out, value, 0);
}

} // namespace pellora::travik::detail
