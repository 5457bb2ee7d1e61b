/*
 * Starts a program with fork and execve and tracks it until it is reaped. spawn() prepares
 * strings, pipes and descriptors in the parent, forks, and lets exec_child() rearrange descriptors
 * and signals before the exec. The child sends errno back over a close-on-exec pipe if a step
 * fails, so the parent learns the outcome before it returns a Child. From then on m_pid and
 * m_status hold the state: a positive m_pid means a process is owned, and a set m_status means
 * waiting is over and its pid must not be waited for again.
 */
#include "base/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pellora {
namespace {

// Fills in one side only, leaving the other at its default: exit 3 gives code 3 and signal 0,
// while SIGKILL gives code -1 and signal 9.
ExitStatus decode_status(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw))
        status.code = WEXITSTATUS(raw);
    else if (WIFSIGNALED(raw))
        status.signal = WTERMSIG(raw);
    return status;
}

// The regular-file test matters because directories usually carry execute permission too and would
// pass access() alone.
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// Child side between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(const SpawnOptions& options, const char* path, char* const* argv,
                             char* const* envp, int std_fds[3], int error_fd) {
    // Parent and child both make this call, so the group exists whichever of them runs first.
    if (options.new_process_group)
        ::setpgid(0, 0);
    // A pipe end that landed on a standard descriptor number (the parent had one closed) is
    // moved out of the way first, so no dup2 below overwrites another or keeps its close-on-exec.
    for (int target = 0; target < 3; ++target) {
        if (std_fds[target] >= 0 && std_fds[target] < 3) {
            // The lowest number allowed is 3, which keeps the copy clear of all three targets.
            // Close-on-exec then removes the copy at exec.
            std_fds[target] = ::fcntl(std_fds[target], F_DUPFD_CLOEXEC, 3);
            if (std_fds[target] < 0)
                goto failed;
        }
    }
    for (int target = 0; target < 3; ++target) {
        // A value of -1 means Inherit: the parent's own descriptor stays in place. dup2 clears
        // close-on-exec on the target, so the standard descriptors survive exec.
        if (std_fds[target] >= 0) {
            if (::dup2(std_fds[target], target) < 0)
                goto failed;
        }
    }
    // Every descriptor the caller did not hand over is closed at exec.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        // Kernels before 5.11 lack the flag: mark each possible descriptor one by one.
        struct rlimit limit {};
        // The soft limit bounds the descriptor numbers to visit; 65536 stands in when it is
        // unlimited or cannot be read.
        const rlim_t last =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? limit.rlim_cur
                : 65536;
        for (rlim_t fd = 3; fd < last; ++fd)
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    {
        // Ignored signals survive exec; the child starts with every disposition at its default
        // (the parent may ignore SIGPIPE, which would change how a pipeline child ends).
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP)
                ::sigaction(sig, &default_action, nullptr);
        }
        // The signal mask also survives exec, so a signal blocked in the forking thread would
        // otherwise stay blocked in the new program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
    }
    // This runs before execve, so a relative program path containing '/' is resolved against the
    // new working directory.
    if (options.working_directory && ::chdir(options.working_directory->c_str()) < 0)
        goto failed;
    ::execve(path, argv, envp);
failed:
    // errno is saved first because the write may change it. The descriptor is still open here,
    // since close-on-exec acts only when execve succeeds.
    const int error = errno;
    [[maybe_unused]] auto ignored = ::write(error_fd, &error, sizeof error);
    ::_exit(127);
}

} // namespace

// Tries the directories from left to right and returns the first match. With PATH "/a::/b" it
// looks in "/a", then "." for the empty entry, then "/b"; an unset PATH uses the built-in list.
std::optional<std::string> find_on_path(const std::string& name) {
    const char* path_env = std::getenv("PATH");
    std::string_view rest = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (dir.empty())
            dir = ".";
        std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate))
            return candidate;
        if (colon == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

Result<Child> spawn(const SpawnOptions& options) {
    std::string path = options.program;
    if (path.find('/') == std::string::npos) {
        auto found = find_on_path(path);
        if (!found)
            return fail(os_error_text(ENOENT));
        path = std::move(*found);
    }

    // Everything the child needs is built before the fork.
    std::vector<std::string> arg_storage;
    // argv[0] is the name as the caller wrote it, not the path found by the lookup.
    arg_storage.push_back(options.program);
    arg_storage.insert(arg_storage.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    // Pointers are taken only after arg_storage is complete, because a later push_back could
    // reallocate and leave them dangling. The environment below follows the same order.
    for (auto& a : arg_storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        // The '=' is part of the comparison, so setting "PATH" does not drop "PATH_EXTRA=1".
        for (const auto& [key, value] : options.set_env)
            if (entry.starts_with(key + "="))
                replaced = true;
        if (!replaced)
            env_storage.emplace_back(entry);
    }
    for (const auto& [key, value] : options.set_env)
        env_storage.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_storage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    UniqueFd parent_ends[3], child_ends[3];
    const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Null) {
            int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fd < 0)
                return fail(last_os_error());
            child_ends[i].reset(fd);
        } else if (modes[i] == Stdio::Pipe) {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) < 0)
                return fail(last_os_error());
            // fds[0] reads, fds[1] writes; the child reads its stdin and writes the others.
            if (i == 0) {
                child_ends[i].reset(fds[0]);
                parent_ends[i].reset(fds[1]);
            } else {
                child_ends[i].reset(fds[1]);
                parent_ends[i].reset(fds[0]);
            }
        }
    }
    int error_pipe[2];
    if (::pipe2(error_pipe, O_CLOEXEC) < 0)
        return fail(last_os_error());
    UniqueFd error_read(error_pipe[0]), error_write(error_pipe[1]);

    // Inherit opened nothing above, so its slot stays empty and exec_child skips it.
    int std_fds[3] = {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()};
    const pid_t pid = ::fork();
    if (pid < 0)
        return fail(last_os_error());
    if (pid == 0)
        exec_child(options, path.c_str(), argv.data(), envp.data(), std_fds, error_write.get());

    // The parent must drop its write end, or the read below would never see end of file after a
    // successful exec. Its copies of the child's pipe ends go too; a kept stdout writer would stop
    // the reader from ever reaching end of file.
    error_write.reset();
    for (auto& end : child_ends)
        end.reset();
    if (options.new_process_group)
        ::setpgid(pid, pid); // also set here, so the group exists before we return

    int child_error = 0;
    ssize_t got;
    do {
        got = ::read(error_read.get(), &child_error, sizeof child_error);
    } while (got < 0 && errno == EINTR);
    // A full int means a step before or at exec failed. The child is then exiting with 127, and it
    // is reaped here because no Child will be returned to do so.
    if (got == static_cast<ssize_t>(sizeof child_error)) {
        int raw;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return fail(os_error_text(child_error));
    }

    Child child;
    child.m_pid = pid;
    child.m_group = options.new_process_group;
    child.m_on_drop = options.on_drop;
    child.m_pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    child.m_stdin = std::move(parent_ends[0]);
    child.m_stdout = std::move(parent_ends[1]);
    child.m_stderr = std::move(parent_ends[2]);
    return child;
}

Child::Child(Child&& other) noexcept {
    *this = std::move(other);
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The process held so far is dealt with under its own drop policy before its fields are
        // overwritten.
        dispose();
        m_pid = std::exchange(other.m_pid, -1);
        m_group = other.m_group;
        m_on_drop = other.m_on_drop;
        m_status = std::exchange(other.m_status, std::nullopt);
        m_pidfd = std::move(other.m_pidfd);
        m_stdin = std::move(other.m_stdin);
        m_stdout = std::move(other.m_stdout);
        m_stderr = std::move(other.m_stderr);
    }
    return *this;
}

Child::~Child() {
    dispose();
}

// With OnDrop::Leave the process is neither signalled nor reaped. A moved-from or released Child
// has m_pid -1, so nothing happens to the process it once held.
void Child::dispose() {
    if (m_pid > 0 && m_on_drop == OnDrop::KillGroup) {
        kill();
        if (!m_status)
            wait();
    }
    m_pid = -1;
    m_status.reset();
}

std::optional<ExitStatus> Child::try_wait() {
    // A reaped pid can be reused by the system, so the stored status is returned without asking
    // again.
    if (m_status || m_pid <= 0)
        return m_status;
    int raw;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Zero means still running and -1 means the wait failed; both leave the status unset.
    if (r == m_pid)
        m_status = decode_status(raw);
    return m_status;
}

ExitStatus Child::wait() {
    if (m_status || m_pid <= 0)
        return m_status.value_or(ExitStatus{});
    int raw = 0;
    pid_t r;
    do {
        r = ::waitpid(m_pid, &raw, 0);
    } while (r < 0 && errno == EINTR);
    // If waitpid fails, a default status is stored: code -1 and signal 0, which success() reports
    // as false. Later calls return it without waiting.
    m_status = r == m_pid ? decode_status(raw) : ExitStatus{};
    return *m_status;
}

void Child::kill() {
    if (m_pid <= 0)
        return;
    if (m_group)
        ::kill(-m_pid, SIGKILL); // the group may outlive its leader
    // After reaping, the number may belong to another process, so a single pid is signalled only
    // before that.
    if (!m_status)
        ::kill(m_pid, SIGKILL);
}

// Clearing m_pid disarms dispose(), so the caller must copy pid() before calling this. The pipe
// ends stay with the Child.
void Child::release() {
    m_pid = -1;
    m_pidfd.reset();
}

} // namespace pellora
