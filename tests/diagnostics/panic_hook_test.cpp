/*
 * Checks what the panic hook writes to standard error: one scrubbed, bounded line per panic,
 * behind a fixed prefix. Panics that a boundary can unwind are raised in the test process and read
 * through gtest's capture. Those that end the process, and the two-thread run, go through
 * run_child, which starts a separate program and collects its standard error and exit status. Both
 * routes feed split_lines, so the tests can count lines as well as compare text. Each in-process
 * test installs the hook itself and so does not depend on test order.
 */
#include <gtest/gtest.h>

#include <re2/re2.h>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/panic.hpp"
#include "base/process.hpp"
#include "diagnostics/panic_hook.hpp"

namespace diag = pellora::diagnostics;

namespace {

// A last piece without a line feed gets a marker, so "a\nb" gives "a" and "b<no line feed>" and an
// exact comparison fails on a cut-off line. Empty text gives no lines, while a lone line feed
// gives one empty line.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line feed>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Raises a panic inside a boundary, as a task or job would, and returns what reached
// standard error.
std::string stderr_of_panic(std::string_view message) {
    // The capture must end before the next one starts, so the unwind is caught here and control
    // always reaches GetCapturedStderr after a panic.
    testing::internal::CaptureStderr();
    try {
        pellora::PanicBoundary boundary;
        pellora::panic(message);
    } catch (const pellora::PanicUnwind&) {
    }
    return testing::internal::GetCapturedStderr();
}

struct ChildRun {
    pellora::ExitStatus status;
    std::string stderr_text;
};

ChildRun run_child(std::vector<std::string> args) {
    pellora::SpawnOptions options;
    options.program = DIAGNOSTICS_PANIC_CHILD;
    options.args = std::move(args);
    options.stdin_mode = pellora::Stdio::Null;
    options.stdout_mode = pellora::Stdio::Null;
    options.stderr_mode = pellora::Stdio::Pipe;
    options.on_drop = pellora::OnDrop::KillGroup;
    auto child = pellora::spawn(options);
    if (!child) {
        ADD_FAILURE() << child.error();
        return {};
    }
    ChildRun run;
    char buffer[4096];
    for (;;) {
        // Reads until end of file before waiting: the two-thread run writes over 600,000 bytes,
        // more than a pipe normally holds, so a child waited for first would block on its write.
        // An interrupted read is retried.
        const ssize_t n = ::read(child->stderr_pipe().get(), buffer, sizeof buffer);
        if (n > 0)
            run.stderr_text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    run.status = child->wait();
    return run;
}

const std::string k_prefix(diag::k_panic_line_prefix);

} // namespace

TEST(DiagnosticsPanicHook, PrintsOneScrubbedLine) {
    diag::install_panic_hook();
    const std::string out =
        stderr_of_panic("fill 7 failed: Authorization: Bearer eyJabc.eyJdef.sig");
    const auto lines = split_lines(out);
    ASSERT_EQ(lines.size(), 1u) << out;
    // rfind with position 0 matches only at the start of the line, which leaves the source path
    // and line number after " at " open.
    EXPECT_EQ(lines[0].rfind(k_prefix + "fill 7 failed: Authorization: [redacted] at ", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[0].find("eyJ"), std::string::npos);
}

TEST(DiagnosticsPanicHook, InstallingAgainStillGivesOneLinePerPanic) {
    diag::install_panic_hook();
    diag::install_panic_hook();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(split_lines(stderr_of_panic("again")).size(), 1u);
}

TEST(DiagnosticsPanicHook, EscapedExceptionsAreReportedScrubbed) {
    diag::install_panic_hook();
    testing::internal::CaptureStderr();
    // The int has no text and is reported as "panic"; the runtime_error gives its what() text,
    // scrubbed. The caller gets "task panicked" for both.
    EXPECT_EQ(pellora::describe_escaped_exception(std::make_exception_ptr(42)), "task panicked");
    EXPECT_EQ(pellora::describe_escaped_exception(
                  std::make_exception_ptr(std::runtime_error("password=hunter2 rejected"))),
              "task panicked");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              k_prefix + "panic\n" + k_prefix + "password=[redacted] rejected\n");
}

TEST(DiagnosticsPanicHook, LongMessageIsBounded) {
    diag::install_panic_hook();
    const std::string out = stderr_of_panic(std::string(5000, 'm') + " token=late");
    const auto lines = split_lines(out);
    ASSERT_EQ(lines.size(), 1u);
    // The limit counts the message without the prefix: 2048 of the 5000 letters remain, and the
    // token and the location fall past the cut.
    EXPECT_EQ(lines[0], k_prefix + std::string(2048, 'm'));
}

// Two threads panic at the same moment, two hundred times each, with long messages: every line must
// arrive whole, belong to one thread, and show only the scrubbed form.
TEST(DiagnosticsPanicHook, PanicsOnTwoThreadsGiveWholeScrubbedLines) {
    const ChildRun run = run_child({"two-threads", "200"});
    EXPECT_TRUE(run.status.success()) << run.status.code << " " << run.status.signal;
    // The padding group accepts a run of x or a run of y, never a mixture, so interleaved writes
    // fail the match. With 1500 letters of padding the message stays under the 2048-byte limit, so
    // the location is still there to match.
    const RE2 line_shape(
        R"(pellora-desktop panic \(scrubbed\): worker ([AB]) refused Authorization: \[redacted\] )"
        R"(in ~/projects/report\.txt (x+|y+) at \S+panic_child\.cpp:\d+)");
    ASSERT_TRUE(line_shape.ok());
    const auto lines = split_lines(run.stderr_text);
    ASSERT_EQ(lines.size(), 400u) << run.stderr_text.substr(0, 4000);
    int from_a = 0;
    for (const auto& line : lines) {
        std::string worker, padding;
        ASSERT_TRUE(RE2::FullMatch(line, line_shape, &worker, &padding)) << line;
        EXPECT_EQ(padding, std::string(1500, worker == "A" ? 'x' : 'y')) << line;
        from_a += worker == "A";
    }
    EXPECT_EQ(from_a, 200);
    EXPECT_EQ(run.stderr_text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(run.stderr_text.find("/home/ana"), std::string::npos);
}

TEST(DiagnosticsPanicHook, FatalPanicsEndTheProcessAfterOneScrubbedLine) {
    // Panics carry a location, hence the " at " ending; escaped exceptions and a plain terminate
    // have none. The child returns 2 for a mode it does not know, so a misspelt mode fails the
    // check for 101.
    const struct {
        const char* mode;
        std::string line_start;
    } cases[] = {
        {"main-thread", k_prefix + "start-up failed: token=[redacted] for <email> at "},
        {"escaped-unwind", k_prefix + "boundary without a catch: secret=[redacted] at "},
        {"escaped-exception", k_prefix + "request failed: Authorization: [redacted]"},
        {"escaped-non-text", k_prefix + "panic"},
        {"terminate", k_prefix + "terminate called without an active exception"},
    };
    for (const auto& c : cases) {
        const ChildRun run = run_child({c.mode});
        EXPECT_EQ(run.status.code, 101) << c.mode << " signal " << run.status.signal;
        const auto lines = split_lines(run.stderr_text);
        ASSERT_EQ(lines.size(), 1u) << c.mode << ": " << run.stderr_text;
        EXPECT_EQ(lines[0].rfind(c.line_start, 0), 0u) << lines[0];
    }
}
