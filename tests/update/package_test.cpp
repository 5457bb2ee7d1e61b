// Installing packages into a temporary install folder: files replaced by rename with the
// executable last, and every hostile or broken archive refused with the old files intact.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "update/package.hpp"
#include "update_support.hpp"

namespace pellora::update {
namespace {

namespace fs = std::filesystem;
using pellora::testing::make_tar_gz;
using pellora::testing::read_bytes;
using pellora::testing::TarEntry;
using pellora::testing::write_bytes;
using ::testing::HasSubstr;
using Kind = TarEntry::Kind;

// Each test gets a new fixture, and so an install folder of its own with two old package files and
// one file that no package here contains.
class Install : public ::testing::Test {
  protected:
    void SetUp() override {
        install = temp.path() / "install";
        write_bytes(install / "pellora-desktop", "old program");
        write_bytes(install / "travik-runtime", "old runtime");
        write_bytes(install / "settings.ini", "kept");
        fs::permissions(install / "pellora-desktop", fs::perms(0755));
    }

    // Every file of the install folder with its content.
    std::map<std::string, std::string> installed() const {
        // The map sorts by name, so two snapshots compare equal whatever order the directory is
        // read in. Only the top level is listed, but a folder left there shows up as an entry of
        // its own.
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(install))
            files[entry.path().filename().string()] =
                entry.is_regular_file() ? read_bytes(entry.path()) : "(not a file)";
        return files;
    }

    // The second field names the executable; a package without a file of that name is refused.
    Result<> install_archive(const std::string& archive) const {
        return install_package({install, "pellora-desktop"}, pellora::testing::bytes_of(archive));
    }

    pellora::testing::TempDir temp;
    // Lies inside temp and is removed together with it.
    fs::path install;
};

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so the result
    // compares directly with an octal mode.
    return info.st_mode & 07777;
}

TEST_F(Install, ReplacesTheFilesAndKeepsTheRest) {
    // Covers names with and without "./" and an entry for the root folder itself, which is
    // accepted although other folders are refused. 06777 is set-user-id and set-group-id plus
    // 0777; of these bits, 0755 may remain.
    const auto archive = make_tar_gz({
        {"./", "", Kind::Folder},
        {"./travik-runtime", "new runtime", Kind::File, 06777},
        {"./pellora-desktop", "new program", Kind::File, 0755},
        {"README", "read me", Kind::File, 0644},
    });
    ASSERT_TRUE(install_archive(archive));
    const std::map<std::string, std::string> expected = {{"pellora-desktop", "new program"},
                                                         {"travik-runtime", "new runtime"},
                                                         {"README", "read me"},
                                                         {"settings.ini", "kept"}};
    // No staging folder is left behind.
    EXPECT_EQ(installed(), expected);
    EXPECT_EQ(mode_of(install / "pellora-desktop"), 0755u);
    // Set-id bits and write access for others do not survive.
    EXPECT_EQ(mode_of(install / "travik-runtime"), 0755u);
    EXPECT_EQ(mode_of(install / "README"), 0644u);
}

TEST_F(Install, RefusedArchivesLeaveTheInstalledFiles) {
    // A valid entry stands before the bad one in most cases, so an installer that moved files
    // while still reading would leave new content behind and fail the comparison.
    const TarEntry program{"pellora-desktop", "new program"};
    const TarEntry runtime{"travik-runtime", "new runtime"};
    const auto good = make_tar_gz({program, runtime});
    const struct {
        const char* name;
        std::string archive;
        // Matched as a part of the message. The archive cut in half gives only the common start,
        // as the rest depends on where reading breaks off.
        std::string error;
    } cases[] = {
        {"dot-dot", make_tar_gz({program, {"../escaped", "x"}}), "leaves its folder: ../escaped"},
        {"dot-dot inside", make_tar_gz({program, {"a/../../escaped", "x"}}), "leaves its folder"},
        {"absolute", make_tar_gz({program, {"/tmp/pellora-escaped", "x"}}),
         "an absolute path: /tmp/pellora-escaped"},
        {"symlink", make_tar_gz({runtime, {"pellora-desktop", "", Kind::Symlink, 0777, "/bin/sh"}}),
         "a link: pellora-desktop"},
        {"symlink elsewhere",
         make_tar_gz({program, {"lib", "", Kind::Symlink, 0777, "../../outside"}}), "a link: lib"},
        {"hard link",
         make_tar_gz({program, {"travik-runtime", "", Kind::Hardlink, 0755, "/etc/passwd"}}),
         "a link: travik-runtime"},
        {"device", make_tar_gz({program, {"null", "", Kind::CharDevice, 0666}}),
         "a device or special file: null"},
        {"fifo", make_tar_gz({program, {"pipe", "", Kind::Fifo, 0666}}),
         "a device or special file: pipe"},
        {"nested file", make_tar_gz({program, {"lib/libx.so", "x"}}),
         "a file below a folder: lib/libx.so"},
        {"folder", make_tar_gz({program, {"lib/", "", Kind::Folder}}), "a folder: lib/"},
        {"no executable", make_tar_gz({runtime}), "holds no pellora-desktop"},
        {"twice", make_tar_gz({runtime, program, runtime}), "holds travik-runtime twice"},
        {"not an archive", "definitely not gzip", "not a gzip-compressed tar archive"},
        {"cut short", good.substr(0, good.size() / 2), "the update package "},
    };
    // Taken once, before the loop: the cases share one folder, so each refusal has to leave it as
    // it was for the next.
    const auto before = installed();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = install_archive(c.archive);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error(), HasSubstr(c.error));
        EXPECT_EQ(installed(), before);
    }
    // Where both dot-dot names would lead from the install folder: install/../escaped and
    // install/a/../../escaped each end at escaped beside it.
    EXPECT_FALSE(fs::exists(temp.path() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/pellora-escaped"));
}

// A folder where the package has a file stops the installation before anything is moved; once
// it is gone, the same package installs.
TEST_F(Install, AFolderInTheWayChangesNothing) {
    fs::remove(install / "travik-runtime");
    // The inner folder makes it non-empty, so the snapshot and the later removal deal with a
    // folder that has content.
    fs::create_directories(install / "travik-runtime" / "inside");
    // README stands before the blocked name. Replacing entry by entry would already have installed
    // it when the folder is met, and the comparison with before would fail.
    const auto archive =
        make_tar_gz({{"README", "read me"}, {"travik-runtime", "new"}, {"pellora-desktop", "new"}});
    const auto before = installed();
    const auto result = install_archive(archive);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cannot replace the folder travik-runtime with a file");
    EXPECT_EQ(installed(), before);

    // Needs remove_all, since remove fails on a folder that is not empty.
    fs::remove_all(install / "travik-runtime");
    ASSERT_TRUE(install_archive(archive));
    EXPECT_EQ(read_bytes(install / "travik-runtime"), "new");
    EXPECT_EQ(read_bytes(install / "pellora-desktop"), "new");
}

TEST_F(Install, AnInstallFolderThatIsNotThereFails) {
    // The package itself is valid, so the error has to come from the folder. Error 2 is ENOENT, no
    // such file or directory.
    const auto result =
        install_package({temp.path() / "missing", "pellora-desktop"},
                        pellora::testing::bytes_of(make_tar_gz({{"pellora-desktop", "x"}})));
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), HasSubstr("(os error 2)"));
}

} // namespace
} // namespace pellora::update
