// A private desktop for each test: a temporary directory with HOME, XDG_CONFIG_HOME and
// XDG_DATA_HOME pointed into it, restored afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pellora::testing {

// Sets or unsets environment variables for the lifetime of the object.
class EnvGuard {
  public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        // Entries are undone newest first, so a name that was set twice ends with its oldest saved
        // value. If HOME is set by the fixture and again by a test, the second entry holds the
        // fixture's path and the first the value from before the test.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        // The old value is copied into m_saved before the change, because setenv and unsetenv may
        // invalidate the pointer that getenv returned. A null pointer is stored as nullopt, which
        // keeps "unset" apart from "set to an empty text".
        const char* old = std::getenv(name.c_str());
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class DesktopFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/pellora-save-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Resolves symbolic links in the temporary path, so paths built from root compare equal to
        // resolved ones.
        root = std::filesystem::canonical(pattern);
        home = root / "home";
        config = root / "config";
        downloads = home / "Downloads";
        std::filesystem::create_directories(downloads);
        std::filesystem::create_directories(config);
        env.set("HOME", home.string());
        env.set("XDG_CONFIG_HOME", config.string());
        env.set("XDG_DATA_HOME", (root / "data").string());
        // The double quotes are part of the value, and $HOME is written literally for the reader
        // of the file to expand.
        name_downloads("\"$HOME/Downloads\"");
    }
    void TearDown() override {
        std::error_code ec;
        // Gives the owner access to root again in case a test took it away, as remove_all could
        // not empty it otherwise. The error_code overloads keep a failed cleanup from throwing.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(root, ec);
    }

    // Writes user-dirs.dirs with the given XDG_DOWNLOAD_DIR value.
    void name_downloads(const std::string& value) {
        write_file(config / "user-dirs.dirs",
                   "# written by the test\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=" +
                       value + "\n");
    }
    void name_no_downloads() { std::filesystem::remove(config / "user-dirs.dirs"); }

    std::filesystem::path root, home, config, downloads;
    EnvGuard env;
};

} // namespace pellora::testing
