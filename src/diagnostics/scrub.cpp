#include "diagnostics/scrub.hpp"

#include <algorithm>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <execinfo.h>
#include <string>
#include <unistd.h>

#include "base/text.hpp"
#include "diagnostics/regexes.hpp"

namespace pellora::diagnostics {
namespace {

// How a pass rewrites each of its matches.
enum class Rewrite {
    Fixed,           // the whole match becomes the replacement text
    KeepPrefix,      // group 1 stays, the rest becomes "[redacted]"
    KeepKeyAndQuote, // group 1 stays; a quoted value keeps its quote characters
    IfVaried,        // "[redacted]" only when the match has at least 8 distinct byte values
};

struct Pass {
    std::string_view pattern;
    Rewrite rewrite;
    std::string_view replacement;
};

constexpr std::string_view k_redacted = "[redacted]";

// RE2's \b counts only ASCII letters, digits and '_' as word characters, so it stands for (?-u:\b).
constexpr std::array<Pass, k_pass_count> k_passes{{
    // An Authorization header or assignment, with or without the word bearer.
    {R"re((?i)(authorization[ \t\n\f\r]*[:=][ \t\n\f\r]*)(bearer[ \t\n\f\r]+)?[A-Za-z0-9._\-+/=]+)re",
     Rewrite::KeepPrefix, k_redacted},
    // A secret-like key with a quoted or bare value.
    {R"re((?i)((?:\b|["'])(?:[A-Za-z0-9_.-]*(?:authorization|bearer|token|secret|password|passwd|credential)[A-Za-z0-9_.-]*|[A-Za-z0-9_.-]*(?:api[_-]?key|private[_-]?key)|key)["']?[ \t\n\f\r]*[:=][ \t\n\f\r]*)("(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|[^ \t\n\f\r"']+))re",
     Rewrite::KeepKeyAndQuote, k_redacted},
    // The word bearer followed by a token.
    {R"re((?i)\bbearer[ \t\n\f\r]+[A-Za-z0-9._~+/_-]+=*)re", Rewrite::Fixed, k_redacted},
    // The three dot-separated parts of a signed web token.
    {R"re(\b[A-Za-z0-9_-]{3,}\.[A-Za-z0-9_-]{3,}\.[A-Za-z0-9_-]{3,}\b)re", Rewrite::Fixed,
     k_redacted},
    // Tokens with a well-known prefix.
    {R"re((?i)\b(?:vq_|kx_|sk-|ghp_|github_pat_|xox[a-z0-9-]*-|akia)[A-Za-z0-9._/+=-]{6,})re",
     Rewrite::Fixed, k_redacted},
    // Long runs of the standard base64 alphabet.
    {R"re(\b[A-Za-z0-9+/]{32,}\b)re", Rewrite::IfVaried, k_redacted},
    // Long runs of the URL-safe base64 alphabet.
    {R"re(\b[A-Za-z0-9_-]{32,}\b)re", Rewrite::IfVaried, k_redacted},
    // A home-folder prefix, with or without a drive letter and with either separator.
    {R"re((?i)(?:[A-Za-z]:)?(?:\\*/|\\+)(?:Users|home)(?:\\*/|\\+)[^/\\ \t\n\f\r'"<>]+(?:\\*/|\\+)?)re",
     Rewrite::Fixed, "~/"},
    // A file URL up to the next white space, quote or angle bracket.
    {R"re((?i)file://[^ \t\n\f\r'"<>]+)re", Rewrite::Fixed, "file://<redacted>"},
    // An e-mail address.
    {R"re((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)re", Rewrite::Fixed, "<email>"},
}};

int groups_needed(Rewrite rewrite) {
    switch (rewrite) {
    case Rewrite::KeepPrefix:
        return 2;
    case Rewrite::KeepKeyAndQuote:
        return 3;
    default:
        return 1;
    }
}

bool has_varied_bytes(std::string_view text) {
    std::bitset<256> seen;
    for (const char c : text)
        seen.set(static_cast<unsigned char>(c));
    return seen.count() >= 8;
}

std::string_view view(const re2::StringPiece& piece) {
    return {piece.data(), piece.size()};
}

void append_rewrite(std::string& out, const Pass& pass, const re2::StringPiece* groups) {
    switch (pass.rewrite) {
    case Rewrite::Fixed:
        out += pass.replacement;
        return;
    case Rewrite::KeepPrefix:
        out += view(groups[1]);
        out += k_redacted;
        return;
    case Rewrite::KeepKeyAndQuote: {
        out += view(groups[1]);
        const std::string_view value = view(groups[2]);
        const bool quoted = !value.empty() && (value.front() == '"' || value.front() == '\'');
        if (quoted)
            out += value.front();
        out += k_redacted;
        if (quoted)
            out += value.front();
        return;
    }
    case Rewrite::IfVaried:
        if (has_varied_bytes(view(groups[0])))
            out += pass.replacement;
        else
            out += view(groups[0]);
        return;
    }
}

// Replaces every match from left to right. The search resumes at the end of each match with the
// text before it still visible to the engine, so \b right after a match sees the real previous
// character, and a replacement is never searched again within the pass.
std::string replace_all(const re2::RE2& regex, const Pass& pass, std::string_view text) {
    const re2::StringPiece input(text.data(), text.size());
    const int group_count = groups_needed(pass.rewrite);
    std::array<re2::StringPiece, 3> groups;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t position = 0;
    while (position <= text.size() &&
           regex.Match(input, position, text.size(), re2::RE2::UNANCHORED, groups.data(),
                       group_count)) {
        const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        if (end == start) {
            // None of the patterns can match the empty text; step over one character anyway so
            // that a changed pattern could never loop here.
            position = start + 1;
            while (position < text.size() &&
                   (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80)
                ++position;
            continue;
        }
        out.append(text, copied, start - copied);
        append_rewrite(out, pass, groups.data());
        copied = end;
        position = end;
    }
    out.append(text, copied);
    return out;
}

// The calling thread's stack, one frame a line, with C++ names demangled where possible.
std::string render_backtrace() {
    std::array<void*, 128> frames{};
    const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    char** symbols = ::backtrace_symbols(frames.data(), count);
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::string frame;
        if (symbols != nullptr) {
            frame = symbols[i];
            // The form is "module(mangled+0xoffset) [0xaddress]".
            const std::size_t open = frame.find('(');
            const std::size_t plus = frame.find('+', open == std::string::npos ? 0 : open);
            if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
                const std::string mangled = frame.substr(open + 1, plus - open - 1);
                int status = 0;
                char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
                if (status == 0 && demangled != nullptr)
                    frame.replace(open + 1, mangled.size(), demangled);
                std::free(demangled);
            }
        } else {
            char address[32];
            std::snprintf(address, sizeof address, "%p", frames[static_cast<std::size_t>(i)]);
            frame = address;
        }
        char number[16];
        std::snprintf(number, sizeof number, "%4d: ", i);
        out += number;
        out += frame;
        out += '\n';
    }
    std::free(symbols);
    return out;
}

} // namespace

std::unique_ptr<const re2::RE2> compile_diagnostic_regex(std::string_view pattern) {
    // Errors are reported here rather than through the engine's own log, which would also
    // write to standard error whenever matching runs short of memory.
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto regex =
        std::make_unique<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!regex->ok()) {
        std::string line = "constant diagnostic regex: ";
        line += regex->error();
        line += '\n';
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
        std::abort();
    }
    return regex;
}

DiagnosticRegexes build_diagnostic_regexes() {
    DiagnosticRegexes regexes;
    for (std::size_t i = 0; i < k_pass_count; ++i)
        regexes.passes[i] = compile_diagnostic_regex(k_passes[i].pattern);
    return regexes;
}

const DiagnosticRegexes& diagnostic_regexes() {
    // A function-local static is built by exactly one thread while the others wait. It is
    // deliberately never freed.
    static const DiagnosticRegexes* const regexes =
        new DiagnosticRegexes(build_diagnostic_regexes());
    return *regexes;
}

std::string scrub_once(std::string_view text) {
    const DiagnosticRegexes& regexes = diagnostic_regexes();
    std::string current = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
    for (std::size_t i = 0; i < k_pass_count; ++i)
        current = replace_all(*regexes.passes[i], k_passes[i], current);
    return current;
}

std::string truncate_at_char_boundary(std::string_view text, std::size_t limit) {
    std::size_t end = std::min(limit, text.size());
    while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return std::string(text.substr(0, end));
}

std::string scrub_bounded(std::string_view text, std::size_t limit) {
    std::string current = truncate_at_char_boundary(scrub_once(text), limit);
    for (int round = 0; round < 8; ++round) {
        std::string next = truncate_at_char_boundary(scrub_once(current), limit);
        if (next == current)
            return current;
        current = std::move(next);
    }
    return {};
}

PanicDiagnostic capture_panic_diagnostic(const PanicInfo& info) {
    const std::string payload = info.payload ? std::string(*info.payload) : std::string("panic");
    std::string location;
    if (info.location) {
        location = " at ";
        location += info.location->file_name();
        location += ':';
        location += std::to_string(info.location->line());
    }
    PanicDiagnostic diagnostic;
    diagnostic.message = scrub_bounded(payload + location, k_message_limit);
    diagnostic.detail =
        scrub_bounded("panic" + location + "\n" + render_backtrace(), k_detail_limit);
    return diagnostic;
}

} // namespace pellora::diagnostics
