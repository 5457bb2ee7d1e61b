// Restarting into an installed update: what preparing the restart refuses, and an installation in
// a temporary install folder followed by the restart, after which the program's files are
// replaced and the same process continues as the new executable with the same arguments.
#include <gtest/gtest.h>

#include "update/restart.hpp"
#include "update_support.hpp"

namespace pellora::update {
namespace {

namespace fs = std::filesystem;
using pellora::testing::read_bytes;

// The new executable: a script that writes down its process id, its arguments and whether the
// descriptor the old program left open reached it.
constexpr std::string_view k_new_program = R"(#!/bin/sh
{
  echo "pid $$"
  if [ -e "/proc/$$/fd/$PELLORA_TEST_FD" ]; then echo "descriptor passed on"; else echo "descriptor closed"; fi
  for argument in "$@"; do echo "argument [$argument]"; done
} > "$PELLORA_TEST_MARKER"
)";

TEST(Restart, InstallsAndRestartsIntoTheNewExecutable) {
    pellora::testing::TempDir temp;
    const auto install = temp.path() / "install";
    fs::create_directories(install);
    const auto program = install / "pellora-desktop";
    fs::copy_file(PELLORA_RESTART_HELPER, program);
    pellora::testing::write_bytes(install / "travik-runtime", "old runtime");

    const auto package = temp.path() / "update.tar.gz";
    pellora::testing::write_bytes(
        package, pellora::testing::make_tar_gz({{"travik-runtime", "new runtime", {}, 0755},
                                                {"pellora-desktop", std::string(k_new_program)}}));
    const auto marker = temp.path() / "started";

    SpawnOptions options;
    options.program = program.string();
    options.args = {"--first", "two words", ""};
    options.set_env = {{"PELLORA_TEST_PACKAGE", package.string()},
                       {"PELLORA_TEST_MARKER", marker.string()}};
    options.stdin_mode = Stdio::Null;
    options.on_drop = OnDrop::KillGroup;
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error();
    const auto pid = child->pid();
    const auto status = child->wait();
    ASSERT_TRUE(status.success()) << "exit " << status.code << " signal " << status.signal;

    EXPECT_EQ(read_bytes(marker), "pid " + std::to_string(pid) +
                                      "\ndescriptor closed\nargument [--first]\nargument [two "
                                      "words]\nargument []\n");
    EXPECT_EQ(read_bytes(program), k_new_program);
    EXPECT_EQ(read_bytes(install / "travik-runtime"), "new runtime");
    // Nothing but the installed files is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(install))
        ++entries;
    EXPECT_EQ(entries, 2u);
}

// What exec would refuse is found while preparing, before anything is torn down.
TEST(Restart, PreparingChecksTheExecutable) {
    pellora::testing::TempDir temp;
    const auto runnable = temp.path() / "runnable";
    const auto plain = temp.path() / "plain";
    pellora::testing::write_bytes(runnable, std::string(k_new_program));
    pellora::testing::write_bytes(plain, std::string(k_new_program));
    fs::permissions(runnable, fs::perms::owner_all);
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    const struct {
        fs::path executable;
        std::string error;
    } refused[] = {
        {temp.path() / "missing", ": No such file or directory (os error 2)"},
        {plain, ": Permission denied (os error 13)"},
        {temp.path(), ": not a regular file"},
    };
    for (const auto& row : refused) {
        const auto plan = prepare_restart(row.executable);
        ASSERT_FALSE(plan) << row.executable;
        EXPECT_EQ(plan.error(), "cannot start " + row.executable.string() + row.error);
    }
    const auto plan = prepare_restart(runnable);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(plan->executable, runnable);
    EXPECT_FALSE(plan->arguments.empty());
}

} // namespace
} // namespace pellora::update
