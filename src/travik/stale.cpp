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

// The kernel marks a link to a file or directory that has been removed since.
std::string_view without_deleted_mark(std::string_view path) {
    constexpr std::string_view mark = " (deleted)";
    if (path.ends_with(mark))
        path.remove_suffix(mark.size());
    return path;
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

// What identifies an executable: its file, and the path it was started from.
struct Executable {
    std::optional<std::pair<dev_t, ino_t>> file;
    std::string path;
};

// The executable named by `name` relative to `dir`: a process's "exe" link, or a program file.
Executable executable_at(int dir, const char* name) {
    Executable exe;
    struct stat info {};
    if (::fstatat(dir, name, &info, 0) == 0)
        exe.file.emplace(info.st_dev, info.st_ino);
    if (const auto link = read_link(dir, name))
        exe.path = without_deleted_mark(*link);
    return exe;
}

// This application's executable as the caller names it: a link (such as /proc/self/exe) is
// followed, a program file stands for itself.
Executable executable_of_application(const std::filesystem::path& name) {
    Executable exe = executable_at(AT_FDCWD, name.c_str());
    if (exe.file && exe.path.empty()) {
        std::error_code ec;
        exe.path = std::filesystem::absolute(name, ec).lexically_normal().string();
    }
    return exe;
}

bool same_application(const Executable& a, const Executable& b) {
    return (a.file && a.file == b.file) || (!a.path.empty() && a.path == b.path);
}

// What a pass compares every process with.
struct OrphanScan {
    std::string runs_dir;   // canonical, without a trailing '/'
    Executable application; // this application's executable
    pid_t own_pid = 0;
    pid_t own_group = 0;
    std::vector<pid_t> own_ancestors;

    bool inside_runs(std::string_view cwd) const {
        return cwd.starts_with(runs_dir) &&
               (cwd.size() == runs_dir.size() || cwd[runs_dir.size()] == '/');
    }

    // A running instance of this application is a process of this user whose executable it is.
    // An executable that cannot be read is not this application's: an instance runs as this
    // user, and this user can read the executable of its own processes.
    bool is_instance(int dir) const {
        return runs_as_this_user(dir) && same_application(executable_at(dir, "exe"), application);
    }

    // Whether the process, or a process it descends from, is a running instance of this
    // application. A parent that cannot be read ends the line: it has just ended, and so owns
    // nothing any more, or /proc hides it from this user, as it can hide other users' processes.
    bool owned_by_instance(int dir, ProcessIds ids) const {
        if (is_instance(dir))
            return true;
        // Far more than any real line of descent; past it, the process is left alone.
        for (int depth = 0; depth < 1024; ++depth) {
            if (ids.parent <= 0)
                return false;
            const UniqueFd parent = open_process(ids.parent);
            if (!parent)
                return false;
            if (is_instance(parent.get()))
                return true;
            const auto up = read_ids(parent.get());
            if (!up)
                return false;
            ids = *up;
        }
        return true;
    }

    // SIGKILL to the process and the group it leads when it is a left-over of a run. True when
    // it is one, whether or not the signal could be sent.
    bool end_if_orphaned(pid_t pid) const {
        if (pid == own_pid ||
            std::find(own_ancestors.begin(), own_ancestors.end(), pid) != own_ancestors.end())
            return false;
        const UniqueFd dir = open_process(pid);
        if (!dir || !runs_as_this_user(dir.get()))
            return false;
        const auto cwd = read_link(dir.get(), "cwd");
        if (!cwd || !inside_runs(*cwd))
            return false;
        const auto ids = read_ids(dir.get());
        if (!ids || owned_by_instance(dir.get(), *ids))
            return false;
        // The group first, while its leader is still there to hold its id.
        if (ids->group == pid && pid != own_group)
            ::kill(-pid, SIGKILL);
        if (::syscall(SYS_pidfd_send_signal, dir.get(), SIGKILL, nullptr, 0) != 0 &&
            errno == ENOSYS)
            ::kill(pid, SIGKILL);
        return true;
    }
};

std::vector<pid_t> ancestors_of_this_process() {
    std::vector<pid_t> line;
    for (pid_t pid = ::getppid(); pid > 0 && line.size() < 1024;) {
        line.push_back(pid);
        const UniqueFd dir = open_process(pid);
        const auto ids = dir ? read_ids(dir.get()) : std::nullopt;
        if (!ids)
            break;
        pid = ids->parent;
    }
    return line;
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
                                 pid_t own_pid) {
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
        if (line.substr(blank + 1).find(path_text) == std::string_view::npos)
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
        const auto match = match_stale_processes(*output, path_text, ::getpid());
        for (pid_t id : match.to_kill)
            ::kill(id, SIGKILL);
        if (!match.found)
            return;
        pause_after_pass(settings);
    }
}

void kill_orphaned_runtimes(const std::filesystem::path& runs_dir,
                            const StaleScanSettings& settings,
                            const std::filesystem::path& application_executable) {
    // Working directories read back resolved, so the directory is compared in its resolved form.
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(runs_dir, ec);
    if (ec)
        return;
    OrphanScan scan;
    scan.runs_dir = resolved.native();
    while (scan.runs_dir.ends_with('/'))
        scan.runs_dir.pop_back();
    // Everything would lie inside the root.
    if (scan.runs_dir.empty())
        return;
    scan.application = executable_of_application(application_executable);
    // Without it, a live instance's runs could not be told from left-overs.
    if (!scan.application.file && scan.application.path.empty())
        return;
    scan.own_pid = ::getpid();
    scan.own_group = ::getpgrp();
    scan.own_ancestors = ancestors_of_this_process();

    for (int pass = 0; pass < settings.max_passes; ++pass) {
        bool found = false;
        for (pid_t pid : listed_processes())
            found = scan.end_if_orphaned(pid) || found;
        if (!found)
            return;
        pause_after_pass(settings);
    }
}

} // namespace pellora::travik
