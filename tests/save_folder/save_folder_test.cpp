/*
 * Tests how the chosen save folder is stored, loaded, applied and changed. The settings bytes are
 * parsed into an optional path that SaveFolderState holds; a reply then names the folder in use,
 * which is Downloads whenever the choice is absent or not a directory. Choosing runs a picker,
 * checks and resolves its answer, and writes the record before the state takes the new folder.
 * Tests that need a stored choice write the file before they build the state, since that is when
 * it is read.
 */
#include "save_folder/save_folder.hpp"

#include <atomic>
#include <stdexcept>
#include <sys/stat.h>

#include "async/runtime.hpp"
#include "support/desktop_fixture.hpp"
#include "support/result_matchers.hpp"

namespace pellora::save::testing {
namespace {

namespace fs = std::filesystem;
using namespace ::pellora::testing;
using nlohmann::json;

// Accepted are an object with exactly one "folder" string at its top level and an array holding
// just one string. Other members are ignored, but a second "folder" is refused even when both have
// the same value.
TEST(StoredFolder, AcceptedAndRefusedForms) {
    struct Case {
        std::string bytes;
        std::optional<std::string> folder;
    };
    // The last two cases mark the nesting limit: 127 arrays inside the outer object make 128
    // levels and pass, one more makes 129 and is refused. A byte order mark and a form feed are
    // refused too, as neither is JSON whitespace, and so is the escape of a lone surrogate.
    const Case cases[] = {
        {R"({"folder":"/srv/out"})", "/srv/out"},
        {R"({"folder":"/srv/out","theme":"dark"})", "/srv/out"},
        {R"({"x":{"folder":"/nested"},"folder":"/srv/out"})", "/srv/out"},
        {R"(["/srv/out"])", "/srv/out"},
        {" \t\r\n{ \"folder\" : \"/srv/out\" }\n\n", "/srv/out"},
        {R"({"folder":"/srv/caf\u00e9 \"x\""})", "/srv/caf\xC3\xA9 \"x\""},
        {"", std::nullopt},
        {" \n\t ", std::nullopt},
        {R"({"folder":null})", std::nullopt},
        {R"({"folder":42})", std::nullopt},
        {R"({"folder":["/srv/out"]})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"other":"/srv/out"})", std::nullopt},
        {R"({"x":{"folder":"/nested"}})", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["/a","/b"])", std::nullopt},
        {R"([42])", std::nullopt},
        {R"([["/srv/out"]])", std::nullopt},
        {R"({"folder":"/a","folder":"/b"})", std::nullopt},
        {R"({"folder":"/a","folder":"/a"})", std::nullopt},
        {R"("/srv/out")", std::nullopt},
        {R"(17)", std::nullopt},
        {R"({"folder":"/srv/out"} x)", std::nullopt},
        {R"({"folder":"/srv/out"}{})", std::nullopt},
        {R"({"folder":"/srv/out")", std::nullopt},
        {"not json at all", std::nullopt},
        {"{\"folder\":\"/srv/\xFF\"}", std::nullopt},
        {R"({"folder":"/srv/\ud800"})", std::nullopt},
        {"\xEF\xBB\xBF{\"folder\":\"/srv/out\"}", std::nullopt},
        {"{\"folder\":\"/srv/out\"}\f", std::nullopt},
        {R"({"folder":"/srv/out","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
         "/srv/out"},
        {R"({"folder":"/srv/out","x":)" + std::string(128, '[') + std::string(128, ']') + "}",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto found = parse_stored_folder(c.bytes);
        if (c.folder)
            EXPECT_EQ(found, fs::path(*c.folder));
        else
            EXPECT_EQ(found, std::nullopt);
    }
}

// "/home/annex" starts with the text "/home/ann" but is a different component, so it is not
// shortened. A trailing slash on either side makes no difference. Bytes that are not UTF-8 turn
// into U+FFFD, so the result is for showing and cannot be turned back into the path.
TEST(DisplayPath, HomeIsComparedByComponents) {
    struct Case {
        std::string path;
        std::optional<std::string> home;
        std::string display;
    };
    const Case cases[] = {
        {"/home/ann", "/home/ann", "~"},
        {"/home/ann/", "/home/ann", "~"},
        {"/home/ann/Documents/Out", "/home/ann", "~/Documents/Out"},
        {"/home/ann/Out", "/home/ann/", "~/Out"},
        {"/home/annex/Out", "/home/ann", "/home/annex/Out"},
        {"/home", "/home/ann", "/home"},
        {"/srv/out", "/home/ann", "/srv/out"},
        {"/home/ann/Out", std::nullopt, "/home/ann/Out"},
        {"/home/ann/Caf\xE9", "/home/ann", "~/Caf\xEF\xBF\xBD"},
        {"/srv/\xFF", std::nullopt, "/srv/\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Stays empty when the case has no home, and then nothing is shortened.
        std::optional<fs::path> home;
        if (c.home)
            home = fs::path(*c.home);
        EXPECT_EQ(display_path(c.path, home), c.display);
    }
}

class SaveFolderTest : public DesktopFixture {
  protected:
    fs::path app_config() const { return config / "app.norvale.pellora"; }
    fs::path settings() const { return app_config() / "save-folder.json"; }
    // Takes raw bytes, so that a test can store the array form or escapes the program itself would
    // not write.
    void store(const std::string& bytes) {
        fs::create_directories(app_config());
        write_file(settings(), bytes);
    }
    // The expected reply. The ordered type keeps the members in the sequence given here, and a
    // `missing` that is left out becomes JSON null, not an absent member.
    nlohmann::ordered_json info(const fs::path& path, const std::string& display,
                                nlohmann::ordered_json missing = nullptr) {
        return {{"path", path.string()}, {"display", display}, {"missing", missing}};
    }
};

TEST_F(SaveFolderTest, NoSettingsFileAnswersTheDownloadsFolder) {
    SaveFolderState state(app_config());
    EXPECT_EQ(current_folder(state), std::nullopt);
    EXPECT_EQ(save_folder(state).value(), info(downloads, "~/Downloads"));
    // The record is written with its members in their own order, not sorted by key.
    EXPECT_EQ(save_folder(state).value().dump(),
              R"({"path":")" + downloads.string() + R"(","display":"~/Downloads","missing":null})");
    EXPECT_FALSE(fs::exists(app_config())) << "loading must not create the directory";
}

// The path exists but cannot be read as a file. Building the state has to succeed all the same and
// hold no choice.
TEST_F(SaveFolderTest, UnreadableSettingsFileMeansNoChoice) {
    fs::create_directories(settings()); // a directory where the file should be
    SaveFolderState state(app_config());
    EXPECT_EQ(current_folder(state), std::nullopt);
}

// One state goes through the whole sequence of absent, regular file and directory, so the chosen
// folder has to be examined anew for each reply. While it is unusable, the reply names Downloads
// as the folder and the choice as `missing`.
TEST_F(SaveFolderTest, MissingChosenFolderIsReportedAndUsedAgainOnceBack) {
    const fs::path out = root / "out";
    store(json{{"folder", out.string()}}.dump());
    SaveFolderState state(app_config());
    ASSERT_EQ(current_folder(state), out);

    EXPECT_EQ(save_folder(state).value(), info(downloads, "~/Downloads", out.string()));
    EXPECT_EQ(save_folder(state).value().dump(), R"({"path":")" + downloads.string() +
                                                     R"(","display":"~/Downloads","missing":")" +
                                                     out.string() + R"("})");
    // Something exists at the path now, but only a directory counts as present.
    write_file(out, "now a regular file");
    EXPECT_EQ(save_folder(state).value(), info(downloads, "~/Downloads", out.string()));
    fs::remove(out);
    fs::create_directory(out);
    EXPECT_EQ(save_folder(state).value(), info(out, out.string()));
    EXPECT_EQ(current_folder(state), out) << "a missing folder is never forgotten";
}

TEST_F(SaveFolderTest, AStoredFolderWithANulByteIsMissing) {
    // The part before the NUL exists; the stored folder as a whole cannot be examined.
    const fs::path out = root / "out";
    fs::create_directory(out);
    // In the raw literal the escape stays as six characters for the JSON parser, which turns it
    // into the NUL.
    store(R"({"folder":")" + out.string() + R"(\u0000gone"})");
    SaveFolderState state(app_config());
    // The length of 5 covers the NUL and the four letters; without it the text would end at the
    // NUL and add nothing.
    const fs::path stored(out.string() + std::string("\0gone", 5));
    ASSERT_EQ(current_folder(state), stored);
    EXPECT_EQ(save_folder(state).value(),
              info(downloads, "~/Downloads", out.string() + std::string("\0gone", 5)));
}

// The check follows the link, but the folder is returned as it was given and not as the link's
// target.
TEST_F(SaveFolderTest, LinkToADirectoryCountsAsExisting) {
    fs::create_directory(root / "target");
    fs::create_directory_symlink(root / "target", home / "link");
    auto effective = effective_folder(home / "link", downloads);
    EXPECT_EQ(effective.folder, home / "link");
    EXPECT_EQ(effective.missing, std::nullopt);
    EXPECT_EQ(effective_folder(std::nullopt, downloads).folder, downloads);
}

// The stored choice is the home folder, which exists, yet the reply fails: Downloads is determined
// in any case, even when the choice would be used. An entry that names the home folder itself
// counts as unknown.
TEST_F(SaveFolderTest, UnknownDownloadsFailsEvenWithAValidChoice) {
    store(json{{"folder", home.string()}}.dump());
    SaveFolderState state(app_config());
    name_downloads("\"$HOME/\"");
    EXPECT_ERROR(save_folder(state), "unknown path");
}

// The name mixes characters that JSON leaves alone with ones it must escape: the accented letter
// is stored as plain UTF-8, while quotes and the backslash each gain a backslash.
TEST_F(SaveFolderTest, PersistWritesTheCompactRecordAndReloads) {
    SaveFolderState state(app_config());
    const fs::path chosen = root / "caf\xC3\xA9 \"quoted\" \\ dir";
    ASSERT_TRUE(persist_save_folder(state, chosen).has_value());
    EXPECT_EQ(current_folder(state), chosen);
    EXPECT_EQ(read_file(settings()),
              "{\"folder\":\"" + root.string() + "/caf\xC3\xA9 \\\"quoted\\\" \\\\ dir\"}");
    struct stat st {};
    ASSERT_EQ(::stat(settings().c_str(), &st), 0);
    // Setting the mask is the only way to read it, and the second call restores it. The file must
    // end up with the mode of an ordinary new file; a temporary one made private to its owner and
    // then renamed would fail here.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    // Nothing but the settings file is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(app_config()), fs::directory_iterator()), 1);

    // A second state starts from the file alone, so this shows that the written record can be
    // parsed back.
    SaveFolderState reloaded(app_config());
    EXPECT_EQ(current_folder(reloaded), chosen);
}

TEST_F(SaveFolderTest, LeftoverTemporaryFilesDoNotBlockSaving) {
    // A run that ended between writing and renaming leaves a temporary file behind; a later run
    // may well have the same process id (as in a sandbox), so those names are already taken.
    fs::create_directories(app_config());
    std::vector<fs::path> leftovers;
    // Takes the numbers 0 to 31 under the current process id, so that a save which gives up at the
    // first name in use would fail.
    for (int i = 0; i < 32; ++i) {
        leftovers.push_back(app_config() / (".save-folder.json.tmp." + std::to_string(::getpid()) +
                                            "." + std::to_string(i)));
        write_file(leftovers.back(), "stale");
    }
    SaveFolderState state(app_config());
    ASSERT_TRUE(persist_save_folder(state, "/srv/new").has_value());
    EXPECT_EQ(read_file(settings()), R"({"folder":"/srv/new"})");
    // The old files may be neither reused nor cleaned up, so each still has its own content.
    for (const auto& leftover : leftovers)
        EXPECT_EQ(read_file(leftover), "stale");
}

// A failed save must leave both the memory and the file as they were. If the state took the new
// folder before the write, it would differ from what the next start reads.
TEST_F(SaveFolderTest, PersistFailuresLeaveTheChoiceUnchanged) {
    store(json{{"folder", "/srv/before"}}.dump());
    SaveFolderState state(app_config());

    // JSON text has to be UTF-8, so this path cannot be stored and is refused before the file is
    // touched.
    EXPECT_ERROR(persist_save_folder(state, "/srv/\xFF"), "path contains invalid UTF-8 characters");
    EXPECT_EQ(current_folder(state), fs::path("/srv/before"));
    EXPECT_EQ(read_file(settings()), R"({"folder":"/srv/before"})");

    // A settings directory that cannot be created: its parent is a regular file.
    write_file(root / "plain", "");
    SaveFolderState blocked(root / "plain" / "app");
    EXPECT_ERROR(persist_save_folder(blocked, "/srv/after"), "Not a directory (os error 20)");
    EXPECT_EQ(current_folder(blocked), std::nullopt);
}

// A picker stand-in that records how it was called.
struct FakePicker {
    std::optional<fs::path> answer;
    // Held by shared pointer because the picker is copied and handed over: each copy adds to the
    // same list, and the test can read it afterwards.
    std::shared_ptr<std::vector<std::pair<std::string, fs::path>>> calls =
        std::make_shared<std::vector<std::pair<std::string, fs::path>>>();
    FolderPickerAt picker() const {
        // Captures copies and not `this`, so the picker does not depend on the FakePicker staying
        // alive. A later change to `answer` has no effect on a picker already made.
        return [answer = answer, calls = calls](const std::string& title, const fs::path& start) {
            calls->emplace_back(title, start);
            return answer;
        };
    }
};

// The picked path contains both a "." and a link. The reply, the state and the file must all hold
// the resolved directory, so a link that is later pointed elsewhere does not move the save folder.
TEST_F(SaveFolderTest, ChoosingALinkStoresItsCanonicalTarget) {
    const fs::path target = root / "real out";
    fs::create_directory(target);
    fs::create_directory_symlink(target, home / "out-link");
    SaveFolderState state(app_config());
    FakePicker fake{home / "." / "out-link"};

    auto reply = async::block_on(choose_save_folder(state, "Pick a folder", fake.picker()));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply.value(), (info(target, target.string())));
    ASSERT_EQ(fake.calls->size(), 1u);
    EXPECT_EQ(fake.calls->front().first, "Pick a folder");
    // Nothing is chosen yet, so the picker opens in Downloads.
    EXPECT_EQ(fake.calls->front().second, downloads);
    EXPECT_EQ(current_folder(state), target);
    EXPECT_EQ(read_file(settings()), (json{{"folder", target.string()}}.dump()));

    // The next picker starts in the folder now in use.
    FakePicker again{std::nullopt};
    // This picker is cancelled; only the title and the start folder it was given matter here.
    async::block_on(choose_save_folder(state, "", again.picker()));
    EXPECT_EQ(again.calls->front().first, "");
    EXPECT_EQ(again.calls->front().second, target);
}

// A cancelled picker is no error: the reply is JSON null. The file keeps its array form, which
// shows that it was not rewritten, since a save would have produced an object.
TEST_F(SaveFolderTest, CancelledPickerChangesNothing) {
    store(R"(["/srv/kept"])");
    SaveFolderState state(app_config());
    FakePicker fake{std::nullopt};
    EXPECT_EQ(async::block_on(choose_save_folder(state, "t", fake.picker())).value(), nullptr);
    EXPECT_EQ(read_file(settings()), R"(["/srv/kept"])");
    EXPECT_EQ(current_folder(state), fs::path("/srv/kept"));
}

TEST_F(SaveFolderTest, RefusedSelections) {
    write_file(home / "file.txt", "x");
    struct Case {
        fs::path selection;
        std::string error;
    };
    // A URL is accepted only if it stands for a local path. Another scheme is refused, and so is a
    // file URL that names a different host.
    const Case cases[] = {
        {home / "file.txt", "the chosen path is not a folder"},
        {home / "absent", "No such file or directory (os error 2)"},
        {"sftp://host/srv/out", "URL is not a valid path"},
        {"file://otherhost/srv/out", "URL is not a valid path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection);
        // A new state for each case, which starts without a choice because no earlier case may
        // have written the file.
        SaveFolderState state(app_config());
        FakePicker fake{c.selection};
        EXPECT_ERROR(async::block_on(choose_save_folder(state, "t", fake.picker())), c.error);
        EXPECT_EQ(current_folder(state), std::nullopt);
        EXPECT_FALSE(fs::exists(settings()));
    }
}

TEST_F(SaveFolderTest, FileUrlSelectionIsALocalPath) {
    fs::create_directory(home / "Out Dir");
    SaveFolderState state(app_config());
    // The path type keeps the text as given, with both slashes after the colon, so the URL arrives
    // whole and its "%20" has to be decoded to find the folder.
    FakePicker fake{fs::path("file://" + home.string() + "/Out%20Dir")};
    auto reply = async::block_on(choose_save_folder(state, "t", fake.picker()));
    EXPECT_EQ(reply.value()["display"], "~/Out Dir");
}

// Downloads is determined before the picker is shown, so the user is not asked for a folder when
// the answer would be an error anyway.
TEST_F(SaveFolderTest, UnknownDownloadsShowsNoPicker) {
    name_no_downloads();
    SaveFolderState state(app_config());
    FakePicker fake{home};
    EXPECT_ERROR(async::block_on(choose_save_folder(state, "t", fake.picker())), "unknown path");
    EXPECT_TRUE(fake.calls->empty());
}

// The exception must not come out of `block_on`: it is turned into an error reply, and no choice
// is recorded.
TEST_F(SaveFolderTest, PickerFailureIsTheAnswer) {
    SaveFolderState state(app_config());
    FolderPicker throwing = [](const std::string&) -> std::optional<fs::path> {
        throw std::runtime_error("dialog broke");
    };
    auto reply = async::block_on(choose_save_folder(state, "t", throwing));
    EXPECT_EQ(reply, fail("task panicked"));
    EXPECT_EQ(current_folder(state), std::nullopt);
}

// This kind of picker receives no start folder. It may refer to `seen` because the call is
// finished before that variable goes out of scope.
TEST_F(SaveFolderTest, TitleOnlyPickerIsCalledWithTheTitle) {
    SaveFolderState state(app_config());
    std::string seen;
    FolderPicker picker = [&seen, this](const std::string& title) -> std::optional<fs::path> {
        seen = title;
        return home;
    };
    auto reply = async::block_on(choose_save_folder(state, "Save where?", picker));
    EXPECT_EQ(seen, "Save where?");
    // The chosen folder is the home folder itself, which is displayed as a bare "~".
    EXPECT_EQ(reply.value(), info(home, "~"));
}

} // namespace
} // namespace pellora::save::testing
