#include "travik/stale.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace pellora::travik {
namespace {

// The lister's whole standard output, or none when it cannot be started.
std::optional<std::string> run_lister(const StaleScanSettings& settings) {
    SpawnOptions options;
    options.program = settings.ps_program;
    options.args = settings.ps_args;
    options.stdin_mode = Stdio::Null;
    options.stdout_mode = Stdio::Pipe;
    // Its diagnostics are never read; the null device keeps a chatty lister from blocking.
    options.stderr_mode = Stdio::Null;
    options.on_drop = OnDrop::KillGroup;
    auto child = spawn(options);
    if (!child)
        return std::nullopt;
    std::string output;
    char chunk[8192];
    const int fd = child->stdout_pipe().get();
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        output.append(chunk, static_cast<std::size_t>(got));
    }
    child->stdout_pipe().reset();
    child->wait();
    return output;
}

// The pause after a pass that found a process, the last pass included, so that what was just
// killed has ended before the caller goes on (and removes its directory).
void pause_after_pass(const StaleScanSettings& settings) {
    if (settings.sleep)
        settings.sleep(settings.pause);
    else
        std::this_thread::sleep_for(settings.pause);
}

// Reading processes through /proc. Each process is read through a descriptor of its /proc
// directory: once that process has ended, reads through it fail instead of reaching a process
// that was given the same id, and a signal sent through it reaches no other process.

UniqueFd open_process(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<std::string> read_process_file(int dir, const char* name) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    auto text = read_to_end(fd.get());
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> read_link(int dir, const char* name) {
    char target[4097];
    const ssize_t got = ::readlinkat(dir, name, target, sizeof target);
    if (got < 0 || static_cast<std::size_t>(got) == sizeof target)
        return std::nullopt;
    return std::string(target, static_cast<std::size_t>(got));
}

struct ProcessIds {
    pid_t parent = 0;
    pid_t group = 0;
};

// From the stat file: the state, the parent and the group follow the command name, which is in
// parentheses and may itself hold anything, so its last closing parenthesis ends it.
std::optional<ProcessIds> read_ids(int dir) {
    const auto text = read_process_file(dir, "stat");
    if (!text)
        return std::nullopt;
    const auto close = text->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    char state = 0;
    ProcessIds ids;
    if (std::sscanf(text->c_str() + close + 1, " %c %d %d", &state, &ids.parent, &ids.group) != 3)
        return std::nullopt;
    return ids;
}

// Whether the real and the effective user of the process are this process's own.
bool runs_as_this_user(int dir) {
    const auto text = read_process_file(dir, "status");
    if (!text)
        return false;
    const auto line = text->find("\nUid:");
    unsigned real = 0, effective = 0;
    return line != std::string::npos &&
           std::sscanf(text->c_str() + line + 5, " %u %u", &real, &effective) == 2 &&
           real == ::getuid() && effective == ::geteuid();
}

// Whether /proc shows this process's own pid namespace: ids read there are then the ids this
// process signals.
bool proc_is_of_this_namespace() {
    const auto self = read_link(AT_FDCWD, "/proc/self");
    return self && *self == std::to_string(::getpid());
}

bool contains(const std::vector<pid_t>& ids, pid_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// What a pass compares every process with.
struct OrphanScan {
    std::string run_dir; // resolved, without a trailing '/'
    pid_t own_pid = 0;
    std::vector<pid_t> own_ancestors;
    // The groups of this process and of its ancestors: a signal to one would reach them.
    std::vector<pid_t> own_groups;

    bool inside_run(std::string_view cwd) const {
        return cwd.starts_with(run_dir) &&
               (cwd.size() == run_dir.size() || cwd[run_dir.size()] == '/');
    }

    // SIGKILL to the process and the group it leads when it works inside the run. True when it
    // does, whether or not the signal could be sent.
    bool end_if_inside(pid_t pid) const {
        if (pid == own_pid || contains(own_ancestors, pid))
            return false;
        const UniqueFd dir = open_process(pid);
        if (!dir || !runs_as_this_user(dir.get()))
            return false;
        const auto cwd = read_link(dir.get(), "cwd");
        if (!cwd || !inside_run(*cwd))
            return false;
        const auto ids = read_ids(dir.get());
        if (!ids)
            return false;
        // The group first, while its leader is still there to hold its id.
        if (ids->group == pid && !contains(own_groups, pid))
            ::kill(-pid, SIGKILL);
        // Only a process that has ended already makes the pidfd signal fail for good; any other
        // refusal (no such call, a filter that forbids it) falls back to the plain signal.
        if (::syscall(SYS_pidfd_send_signal, dir.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
            ::kill(pid, SIGKILL);
        return true;
    }
};

// The line of processes above this one, with the group of each, this process's own included.
void find_own_line(OrphanScan& scan) {
    scan.own_pid = ::getpid();
    scan.own_groups.push_back(::getpgrp());
    for (pid_t pid = ::getppid(); pid > 0 && scan.own_ancestors.size() < 1024;) {
        scan.own_ancestors.push_back(pid);
        const UniqueFd dir = open_process(pid);
        const auto ids = dir ? read_ids(dir.get()) : std::nullopt;
        if (!ids)
            break;
        if (!contains(scan.own_groups, ids->group))
            scan.own_groups.push_back(ids->group);
        pid = ids->parent;
    }
}

// The ids of the processes listed in /proc.
std::vector<pid_t> listed_processes() {
    std::vector<pid_t> pids;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc)
        return pids;
    while (const dirent* entry = ::readdir(proc.get())) {
        const auto id = parse_unsigned_decimal<std::uint32_t>(entry->d_name);
        if (id && *id > 0 && *id <= 2147483647u && entry->d_name[0] != '+')
            pids.push_back(static_cast<pid_t>(*id));
    }
    return pids;
}

} // namespace

StaleMatch match_stale_processes(std::string_view ps_output, std::string_view path_text,
                                 pid_t own_pid, const std::vector<std::string>& spared) {
    StaleMatch match;
    const std::string text = utf8_lossy(ps_output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
        if (feed != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);

        // Leading white space is Unicode white space; the line is valid UTF-8 by now.
        const std::string_view trimmed = trim_unicode(line);
        line.remove_prefix(static_cast<std::size_t>(trimmed.data() - line.data()));
        const auto blank = line.find(' ');
        if (blank == std::string_view::npos)
            continue;
        const auto id = parse_unsigned_decimal<std::uint32_t>(line.substr(0, blank));
        if (!id)
            continue;
        if (own_pid >= 0 && *id == static_cast<std::uint32_t>(own_pid))
            continue;
        const std::string_view command = line.substr(blank + 1);
        if (command.find(path_text) == std::string_view::npos)
            continue;
        if (std::any_of(spared.begin(), spared.end(), [command](const std::string& live) {
                return !live.empty() && command.find(live) != std::string_view::npos;
            }))
            continue;
        match.found = true;
        // Id 0 names no process: a signal to it would reach this process's own group.
        if (*id != 0 && *id <= 2147483647u)
            match.to_kill.push_back(static_cast<pid_t>(*id));
    }
    return match;
}

void kill_stale_runtimes(const std::filesystem::path& path, std::optional<std::int32_t> group,
                         const StaleScanSettings& settings) {
    if (group && *group > 0)
        ::kill(-*group, SIGKILL);
    const std::string path_text = utf8_lossy(path.native());
    if (path_text.empty())
        return;
    for (int pass = 0; pass < settings.max_passes; ++pass) {
        const auto output = run_lister(settings);
        if (!output)
            return;
        const auto match = match_stale_processes(*output, path_text, ::getpid(), settings.spared);
        for (pid_t id : match.to_kill)
            ::kill(id, SIGKILL);
        if (!match.found)
            return;
        pause_after_pass(settings);
    }
}

void kill_orphaned_runtimes(int run_dir, const StaleScanSettings& settings) {
    // Without this, an id read in /proc could name some other process here.
    if (!proc_is_of_this_namespace())
        return;
    // Working directories read back resolved, so the run is compared in the form the kernel
    // gives for the open directory itself.
    const auto resolved = read_link(AT_FDCWD, ("/proc/self/fd/" + std::to_string(run_dir)).c_str());
    // A directory removed meanwhile reads with a mark; nothing can still be working in it.
    if (!resolved || !resolved->starts_with('/') || resolved->ends_with(" (deleted)"))
        return;
    OrphanScan scan;
    scan.run_dir = *resolved;
    while (scan.run_dir.ends_with('/'))
        scan.run_dir.pop_back();
    // Everything would lie inside the root.
    if (scan.run_dir.empty())
        return;
    find_own_line(scan);

    for (int pass = 0; pass < settings.max_passes; ++pass) {
        bool found = false;
        for (pid_t pid : listed_processes())
            found = scan.end_if_inside(pid) || found;
        if (!found)
            return;
        pause_after_pass(settings);
    }
}

} // namespace pellora::travik
