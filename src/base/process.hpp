// Child processes: spawned from an options record, with a failed exec reported up front through
// a close-on-exec pipe, every undeclared descriptor closed, and an optional own process group.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace pellora {

enum class Stdio { Inherit, Null, Pipe };

enum class OnDrop {
    Leave,     // the process is left running when the Child is released
    KillGroup, // SIGKILL to its process group (or to it alone) and reap
};

struct SpawnOptions {
    // A name without '/' is looked up on PATH.
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> working_directory;
    // Variables set or replaced on top of the inherited environment.
    std::vector<std::pair<std::string, std::string>> set_env;
    Stdio stdin_mode = Stdio::Inherit;
    Stdio stdout_mode = Stdio::Inherit;
    Stdio stderr_mode = Stdio::Inherit;
    bool new_process_group = false;
    OnDrop on_drop = OnDrop::Leave;
};

struct ExitStatus {
    int code = -1;  // exit code, or -1 when ended by a signal
    int signal = 0; // the ending signal, or 0
    bool success() const { return signal == 0 && code == 0; }
};

class Child {
  public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    pid_t pid() const { return m_pid; }
    // Readable when the child has ended (a pidfd); stays owned by the Child.
    int pidfd() const { return m_pidfd.get(); }
    UniqueFd& stdin_pipe() { return m_stdin; }
    UniqueFd& stdout_pipe() { return m_stdout; }
    UniqueFd& stderr_pipe() { return m_stderr; }

    // Non-blocking: the status when the child has ended (and is now reaped).
    std::optional<ExitStatus> try_wait();
    // Blocks until the child ends.
    ExitStatus wait();
    // SIGKILL to the child, or to its group when it leads one. Harmless after it has ended.
    void kill();
    // Gives up ownership without killing (the caller takes over reaping by pid).
    void release();
    bool reaped() const { return m_status.has_value(); }

  private:
    friend Result<Child> spawn(const SpawnOptions& options);
    void dispose();
    pid_t m_pid = -1;
    bool m_group = false;
    OnDrop m_on_drop = OnDrop::Leave;
    std::optional<ExitStatus> m_status;
    UniqueFd m_pidfd, m_stdin, m_stdout, m_stderr;
};

// Error: the operating system's message for the failed lookup, fork or exec.
Result<Child> spawn(const SpawnOptions& options);

// The full path of a program name looked up on PATH, or nothing.
std::optional<std::string> find_on_path(const std::string& name);

} // namespace pellora
