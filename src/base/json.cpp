/*
 * Checks nesting in a flat loop before parsing: read_json_as calls json_depth first, so both
 * readers here refuse over-deep text before the parser sees it.
 */
#include "base/json.hpp"

namespace pellora {

std::size_t json_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        // An escaped quote does not end a string, and brackets inside strings do not count.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                // With limit 128, the 129th open level returns 129 at once.
                if (deepest > limit)
                    return deepest;
            }
            break;
        case ']':
        case '}':
            // A stray closer must not wrap the unsigned count.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

Result<nlohmann::json> read_json(std::string_view text) {
    return read_json_as<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> read_ordered_json(std::string_view text) {
    return read_json_as<nlohmann::ordered_json>(text);
}

} // namespace pellora
