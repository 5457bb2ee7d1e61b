// What the device tests share: a private scratch directory with the environment pointed into
// it, the file-creation mask set for a scope, and small file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/desktop_fixture.hpp"

namespace pellora::device::testing {

using pellora::testing::EnvGuard;
using pellora::testing::read_file;
using pellora::testing::write_file;

// A scratch directory for one test, removed afterwards, with HOME inside it and
// NORVALE_APP_HOME and USERPROFILE unset.
class ScratchFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pellora-device-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = std::filesystem::canonical(pattern);
        env.set("HOME", root.string());
        env.set("NORVALE_APP_HOME", std::nullopt);
        env.set("USERPROFILE", std::nullopt);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    std::filesystem::path root;
    EnvGuard env;
};

// Sets the process's file-creation mask for the lifetime of the object.
class UmaskGuard {
  public:
    explicit UmaskGuard(mode_t mask) : m_previous(::umask(mask)) {}
    ~UmaskGuard() { ::umask(m_previous); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

  private:
    mode_t m_previous;
};

// The permission bits of a path, not following a final symbolic link.
inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return 0xFFFF;
    return info.st_mode & 07777;
}

// The names in a directory that begin with a prefix.
inline std::vector<std::string> names_starting_with(const std::filesystem::path& directory,
                                                    const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().filename().native().starts_with(prefix))
            names.push_back(entry.path().filename().native());
    return names;
}

} // namespace pellora::device::testing
