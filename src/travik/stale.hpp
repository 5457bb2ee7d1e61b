// Clean-up of runtime processes left behind: the daemon's process group, every process whose
// command line names a run directory (or the directory of all runs), and, at start-up, the
// processes still working inside the directory of all runs that no live instance of this
// application owns. Blocking; run it on the blocking pool. It never fails: it does what it can
// and returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace pellora::travik {

struct StaleScanSettings {
    // The process lister and its arguments, one line per process: id, a blank, the command line.
    std::string ps_program = "ps";
    std::vector<std::string> ps_args = {"-A", "-ww", "-o", "pid=", "-o", "args="};
    int max_passes = 20;
    std::chrono::milliseconds pause = std::chrono::milliseconds(100);
    // How a pause is taken; empty: the calling thread sleeps. Tests count the pauses.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// SIGKILL to the group when it is given and positive; then up to max_passes scans that send
// SIGKILL to every other process whose command line contains the path's text, pausing after
// each pass that found one.
void kill_stale_runtimes(const std::filesystem::path& path, std::optional<std::int32_t> group,
                         const StaleScanSettings& settings = {});

// This application's executable, as this process sees it.
inline constexpr const char* k_this_application = "/proc/self/exe";

// Up to max_passes scans of /proc that send SIGKILL to every process whose working directory is
// runs_dir or lies inside it (by whole path components), and to the process group it leads.
// Left alone: this process and its ancestors, processes of another user, and any process that is
// a running instance of this application or descends from one, so that the runs of an instance
// still running are kept. A running instance runs application_executable: the same file (device
// and inode), or the same path when the file there has been replaced since it started; tests
// name a stand-in program. A process that cannot be read is skipped. Pauses after each pass that
// found a process, so that what was killed has ended before the caller removes the directory.
void kill_orphaned_runtimes(
    const std::filesystem::path& runs_dir, const StaleScanSettings& settings = {},
    const std::filesystem::path& application_executable = k_this_application);

struct StaleMatch {
    bool found = false;         // some line other than our own named the path
    std::vector<pid_t> to_kill; // the ids among them that name one process a signal can reach
};

// One pass over the lister's output, as the scan reads it.
StaleMatch match_stale_processes(std::string_view ps_output, std::string_view path_text,
                                 pid_t own_pid);

} // namespace pellora::travik
