// Restarting into an installed update: the process image is replaced by the installed
// executable with the arguments this process was started with (exec). The application asks for
// it while its event loop runs and carries it out once the shell has let go of its windows.
#pragma once

#include <filesystem>

#include "async/asio.hpp"
#include "base/result.hpp"

namespace pellora::update {

// Replaces the process with the executable, passing this process's own arguments (argv[0]
// included) and environment. Descriptors other than the standard three are not passed on.
// Returns only when exec fails.
Result<> exec_with_same_arguments(const std::filesystem::path& executable);

// Remembers that the process is to be replaced by the executable once the event loop ends.
void request_restart(std::filesystem::path executable);

// When a restart was asked for, carries it out (exec_with_same_arguments); otherwise returns
// success at once.
Result<> run_requested_restart();

// Suspends the calling task for the rest of the process: what a command that ends in a restart
// waits for.
async::Task<void> wait_for_exit();

} // namespace pellora::update
