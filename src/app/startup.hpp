// Start-up and the application's hooks into the shell: the configuration record built on a
// thread with a large stack, the test-build stop, the state objects, the setup hook, the
// window-event hook with its focus rule, and the command dispatcher.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "shell/shell.hpp"

namespace pellora::app {

// Builds the record on a new thread with an 8 MiB stack and waits for it. Panics with "unable
// to create thread with 8MiB stack: …" when the thread cannot be created; when building panics
// on that thread, writes one line to standard error and exits with status 101.
config::ShellContext build_context_on_large_stack(const config::WebFiles& files,
                                                  const config::BuildValues& values);

// Stops a build whose identifier ends in ".test" (a failed assertion, a panic).
void check_build_variant(const config::ShellContext& context);

// The process-wide TLS provider. Runs any number of times; only the first call counts.
void install_tls_provider();

// Whether a focus gain starts an update check: when no check has run yet, or when at least
// 1800 s have passed since the last one. A clock before the last check never checks.
bool focus_check_due(std::optional<std::chrono::steady_clock::time_point> last_check,
                     std::chrono::steady_clock::time_point now);

// The setup hook: registers the save folder and the portal state (starting the start-up purge
// of stale runs when there are any).
Result<> setup_hook(shell::App& app, bool updates_enabled);

// The window-event hook: a focus gain emits "window-focused" and may start an update check.
void on_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event);

// What a program built on the application may add: test builds bring commands of their own
// and keep web data in memory.
struct RunOptions {
    // Asked for a name that no command of the application has.
    shell::InvokeHandler extra_commands;
    bool ephemeral_web_data = false;
};

// The whole life of the process: never returns normally.
[[noreturn]] void run(const RunOptions& options = {});

} // namespace pellora::app
