// What a try_recv found, as one number a test can compare: the item, or -1 for nothing yet and
// -2 for closed.
#pragma once

#include <optional>

namespace pellora::async {

inline int peek_code(const std::optional<std::optional<int>>& found) {
    if (!found.has_value())
        return -1;
    return found->has_value() ? **found : -2;
}

} // namespace pellora::async
