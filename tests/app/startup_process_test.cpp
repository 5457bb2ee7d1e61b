// Start-up as a process: the shipped program without a display ends with the shell's fatal
// message, and a build whose identifier ends in ".test" stops before it reaches the display.
#include <string>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"

namespace pellora {
namespace {

using testing::HasSubstr;
using testing::Not;

struct Ended {
    ExitStatus status;
    std::string error_output;
};

// Both variables are set to empty text, so a display of the session running the tests is not
// inherited.
Ended run_without_display(const std::string& program) {
    SpawnOptions options{.program = program,
                         .set_env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                         .stdin_mode = Stdio::Null,
                         .stdout_mode = Stdio::Null,
                         .stderr_mode = Stdio::Pipe,
                         .on_drop = OnDrop::KillGroup};
    auto child = spawn(options);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the empty result returned below; its empty text then fails the callers' substring checks
    // too.
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
    if (!child)
        return {};
    Ended ended;
    char buffer[4096];
    ssize_t got;
    // Reads until the pipe closes and only then waits: a child blocked on a full pipe would never
    // exit, and waiting first would hang.
    while ((got = ::read(child->stderr_pipe().get(), buffer, sizeof buffer)) > 0)
        ended.error_output.append(buffer, static_cast<std::size_t>(got));
    ended.status = child->wait();
    return ended;
}

TEST(StartupProcess, NoDisplayIsFatalWithTheShellMessage) {
    const auto ended = run_without_display(PELLORA_SHIPPED_EXE);
    EXPECT_FALSE(ended.status.success());
    EXPECT_THAT(ended.error_output,
                HasSubstr("pellora-desktop panic (scrubbed): error while running Pellora: "));
}

TEST(StartupProcess, TestBuildStopsBeforeTheShell) {
    const auto ended = run_without_display(PELLORA_TEST_VARIANT_EXE);
    EXPECT_FALSE(ended.status.success());
    EXPECT_THAT(ended.error_output, HasSubstr("build Pellora Test with --config "));
    // The environment is the one in which the shipped program prints this message, so its absence
    // shows that the shell was never started.
    EXPECT_THAT(ended.error_output, Not(HasSubstr("error while running Pellora")));
}

} // namespace
} // namespace pellora
