// The self-update state: the staged update, the time of the last check, the lock that
// serialises checks, and whether self-update is enabled in this build. The checks themselves
// come with the self-update facility; this is the record they share with the commands and the
// window-event hook.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "async/sync.hpp"
#include "base/types.hpp"

namespace pellora::app {

// A downloaded and verified update, kept in memory only.
struct StagedUpdate {
    // The facility's text for the new version.
    std::string version;
    Bytes package;
};

struct PendingUpdate {
    explicit PendingUpdate(bool enabled) : updates_enabled(enabled) {}

    std::mutex staged_mutex;
    std::optional<StagedUpdate> staged;

    std::mutex last_check_mutex;
    std::optional<std::chrono::steady_clock::time_point> last_check;

    // Held from the decision to check until the check's end, download and staging included.
    async::AsyncMutex check_lock;

    const bool updates_enabled;
};

// A copy of the staged update's version, or nothing.
inline std::optional<std::string> pending_version(PendingUpdate& pending) {
    const std::lock_guard lock(pending.staged_mutex);
    if (!pending.staged)
        return std::nullopt;
    return pending.staged->version;
}

// A copy of the last-check time, taken under its mutex.
inline std::optional<std::chrono::steady_clock::time_point>
last_check_time(PendingUpdate& pending) {
    const std::lock_guard lock(pending.last_check_mutex);
    return pending.last_check;
}

} // namespace pellora::app
