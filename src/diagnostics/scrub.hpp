// The diagnostics scrubber: removes credentials, tokens, home-folder paths, file URLs and
// e-mail addresses from text before it leaves the process, and turns a panic into the two
// scrubbed texts that may be shown.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/panic.hpp"

namespace pellora::diagnostics {

// Byte limits of the two texts of a PanicDiagnostic.
inline constexpr std::size_t k_message_limit = 2048;
inline constexpr std::size_t k_detail_limit = 8192;

// One application of the ten scrubbing passes, in their fixed order. Text that is not valid
// UTF-8 is first decoded lossily (each ill-formed sequence becomes U+FFFD), so the patterns
// always see whole characters.
std::string scrub_once(std::string_view text);

// The text cut to at most limit bytes, moved back so that it never ends inside a UTF-8
// character (a text that only has continuation bytes before the limit gives the empty text).
std::string truncate_at_char_boundary(std::string_view text, std::size_t limit);

// Scrubs and cuts the text until scrubbing no longer changes it: the result is a fixed point of
// scrub-then-cut of at most limit bytes. A text that still changes after nine rounds is
// dropped: the result is then empty, never half scrubbed.
std::string scrub_bounded(std::string_view text, std::size_t limit);

struct PanicDiagnostic {
    // The panic's text (or "panic" when it had none) and " at file:line", scrubbed, at most
    // k_message_limit bytes.
    std::string message;
    // "panic", the location, a line feed and a backtrace of the calling thread, scrubbed, at
    // most k_detail_limit bytes.
    std::string detail;
};

// Builds the scrubbed diagnostic of a panic. Meant to run on the panicking thread.
PanicDiagnostic capture_panic_diagnostic(const PanicInfo& info);

} // namespace pellora::diagnostics
