// Waiting for a child process to leave the process table.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace pellora::testing {

// True once the process is gone from the process table, which for the test's own child means
// that it has been reaped; false if it is still there after about ten seconds.
inline bool reaped(const std::string& pid) {
    for (int i = 0; i < 1000; ++i) {
        if (!std::filesystem::exists("/proc/" + pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace pellora::testing
