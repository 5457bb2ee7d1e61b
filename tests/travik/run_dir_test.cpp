#include "travik/run_dir.hpp"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace pellora::travik {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(RunLock, TakenOnlyOnADirectoryThatNoOneHolds) {
    TempDir dir;
    const auto runs = dir.path() / "portal-runs";
    fs::create_directories(runs / "free");
    fs::create_directories(runs / "held");
    fs::create_directory_symlink(runs / "free", runs / "link");
    dir.write("portal-runs/file", "x");

    UniqueFd held = lock_run_dir(AT_FDCWD, (runs / "held").c_str());
    ASSERT_TRUE(held);
    EXPECT_NE(::fcntl(held.get(), F_GETFD) & FD_CLOEXEC, 0) << "no child process inherits it";

    const UniqueFd runs_fd(::open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const struct Case {
        const char* name;
        bool locked;
    } cases[] = {
        {"free", true}, {"held", false}, {"link", false}, {"file", false}, {"missing", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<bool>(lock_run_dir(runs_fd.get(), c.name)), c.locked) << c.name;

    // Once its holder lets go, the lock can be taken again.
    held.reset();
    EXPECT_TRUE(lock_run_dir(runs_fd.get(), "held"));
}

TEST(RemoveEntry, RemovesTheTreeButNothingALinkLeadsTo) {
    TempDir dir;
    const auto runs = dir.path() / "portal-runs";
    const auto outside = dir.path() / "outside";
    fs::create_directories(runs / "0a1b2c3d" / "profile" / "a" / "b");
    fs::create_directories(outside / "kept");
    dir.write("outside/kept/file", "x");
    dir.write("portal-runs/0a1b2c3d/profile/a/b/file", "x");
    fs::create_directory_symlink(outside, runs / "0a1b2c3d" / "profile" / "to-outside");
    fs::create_symlink(outside / "kept" / "file", runs / "0a1b2c3d" / "file-link");
    fs::create_directory_symlink(outside, runs / "alias");

    const UniqueFd runs_fd(::open(runs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    remove_entry_at(runs_fd.get(), "0a1b2c3d");
    remove_entry_at(runs_fd.get(), "alias");
    remove_entry_at(runs_fd.get(), "missing"); // nothing to do

    EXPECT_TRUE(fs::is_empty(runs));
    EXPECT_TRUE(fs::exists(outside / "kept" / "file"));
}

} // namespace
} // namespace pellora::travik
