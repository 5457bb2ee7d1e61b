// The compiled patterns of the scrubber. Only the scrubber itself and its tests use this header.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include <re2/re2.h>

namespace pellora::diagnostics {

inline constexpr std::size_t k_pass_count = 10;

// The ten patterns in pass order.
struct DiagnosticRegexes {
    std::array<std::unique_ptr<const re2::RE2>, k_pass_count> passes;
};

// Compiles one fixed pattern with the engine's default settings. A pattern that does not
// compile is a programming error: it ends the process with a message beginning "constant
// diagnostic regex".
std::unique_ptr<const re2::RE2> compile_diagnostic_regex(std::string_view pattern);

// Compiles the ten patterns in pass order.
DiagnosticRegexes build_diagnostic_regexes();

// The process's one set, built on first use by exactly one thread and never freed, so that a
// panic during exit can still be scrubbed.
const DiagnosticRegexes& diagnostic_regexes();

} // namespace pellora::diagnostics
