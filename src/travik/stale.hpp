// Clean-up of runtime processes left behind: the daemon's process group, every process whose
// command line names a run directory, and, at start-up, the processes still working inside a
// left-over run directory. Blocking; run it on the blocking pool. It never fails: it does what
// it can and returns.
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
    // Path texts of runs that are still live: a command line that names one of them is left
    // alone, even when it also names the path scanned for.
    std::vector<std::string> spared;
};

// SIGKILL to the group when it is given and positive; then up to max_passes scans that send
// SIGKILL to every other process whose command line contains the path's text (and no spared
// one), pausing after each pass that found one.
void kill_stale_runtimes(const std::filesystem::path& path, std::optional<std::int32_t> group,
                         const StaleScanSettings& settings = {});

// Up to max_passes scans of /proc that send SIGKILL to every process whose working directory is
// the directory open as `run_dir`, or lies inside it (by whole path components), and to the
// process group it leads. The caller holds the run's lock, so nothing live works there. Never
// signalled: this process, its ancestors, the process groups they belong to, and processes of
// another user; each process is read and signalled through a descriptor of its /proc directory. A
// process that cannot be read is skipped. Nothing is scanned when /proc is not of this process's
// own pid namespace. Pauses after each pass that found a process, so that what was killed has ended
// before the caller removes the directory.
void kill_orphaned_runtimes(int run_dir, const StaleScanSettings& settings = {});

struct StaleMatch {
    bool found = false;         // some line other than our own named the path
    std::vector<pid_t> to_kill; // the ids among them that name one process a signal can reach
};

// One pass over the lister's output, as the scan reads it.
StaleMatch match_stale_processes(std::string_view ps_output, std::string_view path_text,
                                 pid_t own_pid, const std::vector<std::string>& spared = {});

} // namespace pellora::travik
