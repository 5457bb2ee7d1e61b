// An installation in a temporary install folder followed by the restart: the program's files
// are replaced and the same process continues as the new executable with the same arguments.
#include <gtest/gtest.h>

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

} // namespace
} // namespace pellora::update
