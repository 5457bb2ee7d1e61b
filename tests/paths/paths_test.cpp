/*
 * Checks how the home, configuration, data and Downloads folders are found from environment
 * variables, the password database and user-dirs.dirs. Each test changes the fixture's environment
 * or writes the settings file, then compares the folder returned, or the error "unknown path". The
 * tables run their cases one after another in the same fixture, so each round must set or
 * overwrite everything the previous one left behind.
 */
#include "paths/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include "support/desktop_fixture.hpp"
#include "support/result_matchers.hpp"

namespace pellora::paths::testing {
namespace {

namespace fs = std::filesystem;
using namespace ::pellora::testing;
using paths::download_dir;

// The expected home depends on the account running the tests, so it is looked up rather than
// written down. No entry, or an empty directory in it, gives nothing, and the test then expects an
// error.
std::optional<fs::path> password_home() {
    struct passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0')
        return std::nullopt;
    // getpwuid may reuse its storage on the next call, so the text is copied into a path before
    // the code under test can do a lookup of its own.
    return fs::path(entry->pw_dir);
}

using PathsTest = DesktopFixture;

TEST_F(PathsTest, HomeComesFromHomeOrThePasswordDatabase) {
    EXPECT_EQ(paths::home_dir().value(), home);
    // An empty HOME counts the same as none at all: both fall back to the password database.
    for (const std::optional<std::string>& unusable :
         {std::optional<std::string>(""), std::optional<std::string>()}) {
        env.set("HOME", unusable);
        auto expected = password_home();
        auto found = paths::home_dir();
        if (expected)
            EXPECT_EQ(found.value(), *expected);
        else
            EXPECT_ERROR(found, "unknown path");
    }
}

// Both variables get the same value in each round, so a row shows the two functions applying one
// rule, each with its own default below home.
TEST_F(PathsTest, BaseDirectoriesTakeOnlyAbsoluteVariables) {
    struct Case {
        std::optional<std::string> value;
        fs::path config, data;
    };
    // An unusable value is no error. "relative/dir" is passed over just as an empty or unset
    // variable is, and gives ~/.config and ~/.local/share.
    const Case cases[] = {
        {"/srv/xdg", "/srv/xdg", "/srv/xdg"},
        {"relative/dir", home / ".config", home / ".local/share"},
        {"", home / ".config", home / ".local/share"},
        {std::nullopt, home / ".config", home / ".local/share"},
    };
    for (const auto& c : cases) {
        env.set("XDG_CONFIG_HOME", c.value);
        env.set("XDG_DATA_HOME", c.value);
        SCOPED_TRACE(c.value.value_or("(unset)"));
        EXPECT_EQ(paths::config_dir().value(), c.config);
        EXPECT_EQ(paths::data_dir().value(), c.data);
        EXPECT_EQ(paths::app_config_dir("app.norvale.pellora").value(),
                  c.config / "app.norvale.pellora");
        EXPECT_EQ(paths::app_data_dir("app.norvale.pellora").value(),
                  c.data / "app.norvale.pellora");
    }
}

TEST_F(PathsTest, DownloadsFolderFromUserDirs) {
    using namespace std::string_literals;
    struct Case {
        std::string file;
        std::optional<fs::path> expected; // nothing: "unknown path"
    };
    // A value counts only in double quotes, starting with "/" or "$HOME/", and with nothing after
    // the closing quote but blanks or a comment set off by a blank. The last usable line wins:
    // "/first" then "/second" gives "/second", but in the final row the second line is refused and
    // "/srv/dl" stays. Rows with a NUL need the s suffix, since a plain literal would be cut at
    // the NUL when it becomes a std::string.
    const Case cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n", "/srv/downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\" \\\\ \\$x\"\n", home / "My \"Files\" \\ $x"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"", home / "Herunterladen"},
        {"  XDG_DOWNLOAD_DIR = \"/srv/dl\"  # trailing comment\n", "/srv/dl"},
        {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
        {"XDG_DOWNLOAD_DIR=\"$HOME//Downloads\"\n", home / "Downloads"},
        {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME//\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOMEDIR/x\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/srv/unterminated\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\" junk\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/a\"b\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/a\"b\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/a\"#not a comment\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/a\" \t\r\n", "/a"},
        {"# XDG_DOWNLOAD_DIR=\"/srv/commented\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR_OLD=\"/srv/other\"\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", std::nullopt},
        {"", std::nullopt},
        // The system would see a path with a NUL only up to the NUL.
        {"XDG_DOWNLOAD_DIR=\"$HOME/Down\0loads\"\n"s, std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"/srv/dl\"\nXDG_DOWNLOAD_DIR=\"/a\0b\"\n"s, "/srv/dl"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(config / "user-dirs.dirs", c.file);
        auto found = download_dir();
        if (c.expected)
            EXPECT_EQ(found.value(), *c.expected);
        else
            EXPECT_ERROR(found, "unknown path");
    }
}

TEST_F(PathsTest, DownloadsUnknownWithoutTheSettingsFile) {
    name_no_downloads();
    EXPECT_ERROR(download_dir(), "unknown path");
}

TEST_F(PathsTest, DownloadsFileFollowsTheConfigDirectoryRule) {
    // A relative XDG_CONFIG_HOME is ignored, so the file is looked up in ~/.config.
    env.set("XDG_CONFIG_HOME", "relative");
    fs::create_directories(home / ".config");
    write_file(home / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
    // The name "Dl" can come only from the file just written; an answer of ~/Downloads by default
    // would fail here.
    EXPECT_EQ(download_dir().value(), home / "Dl");
}

} // namespace
} // namespace pellora::paths::testing
