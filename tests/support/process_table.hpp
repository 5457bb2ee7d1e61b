// Whether a process still runs, and waiting for a child process to leave the process table.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <thread>

namespace pellora::testing {

// Whether the process exists and has not ended: a zombie, waiting for its parent to reap it,
// has ended.
inline bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    // The state follows the command name, which is in parentheses and may hold anything.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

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
