// The process-wide panic hook: every panic, on any thread, writes exactly one scrubbed line to
// standard error and nothing else.
#pragma once

#include <string_view>

#include "base/panic.hpp"

namespace pellora::diagnostics {

inline constexpr std::string_view k_panic_line_prefix = "pellora-desktop panic (scrubbed): ";

// Makes panic_hook the process's panic handler and routes std::terminate (an exception that
// escapes a thread, or any other call of it) through the same line, ending the process with
// status 101. Runs once per process; later calls do nothing. The handlers that were in place
// before are dropped and never called.
void install_panic_hook();

// Writes k_panic_line_prefix, the scrubbed message of capture_panic_diagnostic and a line feed
// to standard error as one write, under the process-wide standard-error lock, so lines of
// panics on several threads never interleave. A fault while reporting ends the process without
// printing anything unscrubbed.
void panic_hook(const PanicInfo& info) noexcept;

} // namespace pellora::diagnostics
