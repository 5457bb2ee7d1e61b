// Waiting a bounded time for the end of the test's own child process.
#pragma once

#include <chrono>
#include <optional>
#include <thread>

#include "base/process.hpp"

namespace pellora::testing {

// The child's exit status once it has ended; none if it still runs after about ten seconds.
inline std::optional<ExitStatus> ended_soon(Child& child) {
    auto status = child.try_wait();
    for (int i = 0; i < 1000 && !status; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = child.try_wait();
    }
    return status;
}

} // namespace pellora::testing
