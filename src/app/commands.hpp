// The command dispatcher: the application's commands by exact name, each either synchronous
// (run on the main thread at the call) or asynchronous (a task of its own on the worker pool).
// A command's body reads its state objects and then its arguments in the table's order; the
// first failure ends the call with its text.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "async/asio.hpp"
#include "portal/fill.hpp"
#include "shell/invoke.hpp"
#include "shell/shell.hpp"

namespace pellora::app {

using SyncBody = shell::Reply (*)(shell::App& app, const shell::Invoke& call);
using AsyncBody = async::Task<shell::Reply> (*)(shell::AppHandle app, shell::Invoke call);

struct Command {
    std::string_view name;
    SyncBody sync = nullptr;   // set for a synchronous command
    AsyncBody async = nullptr; // set for an asynchronous command
};

// The portal_start body with the fill task that the starter launches for a new fill. It joins
// the table together with the fill task, so that no build answers with a fill that never runs.
async::Task<shell::Reply> portal_start_with(portal::FillTaskStarter starter, shell::AppHandle app,
                                            shell::Invoke call);

// The registered commands.
std::span<const Command> command_table();

// The command with exactly this name (bytes compared, case-sensitive, nothing trimmed), or
// nullptr. Names of the application's commands are 11 to 24 bytes long; any other length is
// unknown at once.
const Command* find_command(std::string_view name);

// Dispatches one call: false for an unknown name (nothing is replied); otherwise the call is
// settled, at once for a synchronous command, from its task for an asynchronous one.
bool invoke_handler(shell::App& app, shell::Invoke& call);

} // namespace pellora::app
