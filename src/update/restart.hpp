// Restarting into an installed update: the process image is replaced by the installed
// executable with the arguments this process was started with (exec). What the exec needs is
// read and checked first, while the application still runs; the application asks for the
// restart while its event loop runs and carries it out once the shell has let go of its windows.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "async/asio.hpp"
#include "base/result.hpp"

namespace pellora::update {

// A restart ready to run: the executable and this process's arguments, argv[0] first.
struct RestartPlan {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
};

// Reads this process's arguments and checks that the executable is a regular file this process
// may run. Errors: "cannot read the program's arguments: …", "cannot start <executable>: …".
Result<RestartPlan> prepare_restart(const std::filesystem::path& executable);

// Replaces the process with the plan's executable and arguments and this process's
// environment. Descriptors other than the standard three are not passed on. Returns only when
// exec fails.
Result<> exec_restart(RestartPlan plan);

// Remembers that the process is to be replaced as the plan says once the event loop ends.
void request_restart(RestartPlan plan);

// When a restart was asked for, carries it out (exec_restart); otherwise returns success at
// once.
Result<> run_requested_restart();

// Suspends the calling task for the rest of the process: what a command that ends in a restart
// waits for.
async::Task<void> wait_for_exit();

} // namespace pellora::update
