#include "save_folder/downloads.hpp"

#include <chrono>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "async/runtime.hpp"
#include "base/text.hpp"
#include "support/desktop_fixture.hpp"
#include "support/file_size_limit.hpp"
#include "support/process_table.hpp"
#include "support/result_matchers.hpp"

namespace pellora::save::testing {
namespace {

namespace fs = std::filesystem;
using namespace ::pellora::testing;

// Copies by range, so the length comes from the view: no terminating NUL is added and an empty
// text gives empty bytes.
Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Both slash and backslash separate components, and only the part after the last one counts, so
// "folder/" has an empty name and is refused instead of becoming "folder". Trimming comes before
// the dot check: " .. " is first cut to ".." and then refused.
TEST(SanitizeFileName, KeepsTheTrimmedLastComponent) {
    struct Case {
        std::string requested;
        std::optional<std::string> name;
    };
    // The wide-space case needs trimming by code point: U+3000 takes three bytes in UTF-8 and
    // U+00A0 takes two, which a trim of ASCII blanks would leave in the name.
    const Case cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../etc/passwd", "passwd"},
        {"a\\b.txt", "b.txt"},
        {"dir/sub\\..\\x.pdf", "x.pdf"},
        {"  spaced name.pdf \t", "spaced name.pdf"},
        {"\xE3\x80\x80wide.pdf\xC2\xA0", "wide.pdf"}, // ideographic and no-break spaces
        {"REPORT.PDF", "REPORT.PDF"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {".", std::nullopt},
        {"..", std::nullopt},
        {" .. ", std::nullopt},
        {"folder/", std::nullopt},
        {"folder\\", std::nullopt},
        {"a/..", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(sanitize_file_name(c.requested), c.name);
    }
}

// A dot at index 0 does not start an extension, so ".env" is all stem. In "..hidden" the last dot
// is at index 1, which leaves the stem "." and the extension ".hidden", hence ". (1).hidden".
TEST(UniqueFileNames, SplitsAtTheLastDotThatIsNotTheFirst) {
    struct Case {
        std::string name, stem, extension, first_numbered;
    };
    const Case cases[] = {
        {"report.pdf", "report", ".pdf", "report (1).pdf"},
        {"archive.tar.gz", "archive.tar", ".gz", "archive.tar (1).gz"},
        {".env", ".env", "", ".env (1)"},
        {"README", "README", "", "README (1)"},
        {"notes.", "notes", ".", "notes (1)."},
        {"..hidden", ".", ".hidden", ". (1).hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto names = unique_file_names("/srv/out", c.name);
        EXPECT_EQ(names.stem(), c.stem);
        EXPECT_EQ(names.extension(), c.extension);
        // `next` moves the sequence on with each call: the first gives the plain name, the second
        // the one numbered 1. These two checks depend on their order.
        EXPECT_EQ(names.next(), fs::path("/srv/out") / c.name);
        EXPECT_EQ(names.next(), fs::path("/srv/out") / c.first_numbered);
    }
}

// The plain name and the numbers 1 to 999 make a thousand. Index 0 is the plain name, so index 2
// holds "report (2).pdf".
TEST(UniqueFileNames, OffersExactlyAThousandCandidates) {
    auto names = unique_file_names("/srv/out", "report.pdf");
    std::vector<fs::path> all;
    while (auto next = names.next())
        all.push_back(*next);
    // Fatal on a mismatch, since the index and `back` below need a filled list.
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all[2], fs::path("/srv/out/report (2).pdf"));
    EXPECT_EQ(all.back(), fs::path("/srv/out/report (999).pdf"));
    // A set drops duplicates, so equal sizes mean that no candidate came twice.
    EXPECT_EQ(std::set<fs::path>(all.begin(), all.end()).size(), all.size());
}

class DownloadsTest : public DesktopFixture {
  protected:
    fs::path app_config() const { return config / "app.norvale.pellora"; }
    fs::path out() const { return root / "out"; }
    // Writes the settings record directly, without going through the code that persists a choice.
    // It does not create the folder itself; a test that wants the choice to take effect makes it
    // too.
    void choose(const fs::path& folder) {
        fs::create_directories(app_config());
        write_file(app_config() / "save-folder.json",
                   nlohmann::json{{"folder", folder.string()}}.dump());
    }
    // Runs the coroutine to its end before returning, so `state`, which is passed by reference,
    // only has to outlive this call.
    Result<std::string> download(SaveFolderState& state, std::string_view body,
                                 HeaderList headers) {
        return async::block_on(save_download(state, bytes_of(body), std::move(headers)));
    }
};

// The lowest free candidate wins on each call. Once "report (1).pdf" is removed, the next write
// takes that gap, and the one after it finds the plain name, 1 and 2 taken and lands on 3.
TEST_F(DownloadsTest, NamesNeverReplaceAnExistingFile) {
    fs::create_directory(out());
    auto write = [&](std::string_view content) {
        return write_unique_file(out(), "report.pdf", pellora::as_bytes(content)).value();
    };
    EXPECT_EQ(write("first"), out() / "report.pdf");
    EXPECT_EQ(write("second"), out() / "report (1).pdf");
    EXPECT_EQ(write("third"), out() / "report (2).pdf");
    EXPECT_EQ(read_file(out() / "report.pdf"), "first");
    EXPECT_EQ(read_file(out() / "report (1).pdf"), "second");

    fs::remove(out() / "report (1).pdf");
    EXPECT_EQ(write("again"), out() / "report (1).pdf") << "the search starts at the plain name";
    // An empty body still claims a name and leaves a file of zero bytes.
    EXPECT_EQ(write(""), out() / "report (3).pdf");
    EXPECT_EQ(fs::file_size(out() / "report (3).pdf"), 0u);

    struct stat st {};
    ASSERT_EQ(::stat((out() / "report.pdf").c_str(), &st), 0);
    // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
    // of 022 the expected mode is 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// The directory takes the plain name and the link takes number 1, so the file gets number 2. An
// existence check that follows links would call the dangling one free, and opening it for writing
// could create its target.
TEST_F(DownloadsTest, DirectoriesAndDanglingLinksAreTaken) {
    fs::create_directories(out() / "scan.pdf");
    fs::create_symlink(root / "nowhere", out() / "scan (1).pdf");
    auto written = write_unique_file(out(), "scan.pdf", pellora::as_bytes("pdf"));
    EXPECT_EQ(written.value(), out() / "scan (2).pdf");
    EXPECT_FALSE(fs::exists(root / "nowhere")) << "a link must never be written through";
}

// With all candidates in place the write has to give up with its own error and not go on to number
// 1000.
TEST_F(DownloadsTest, AllThousandNamesTaken) {
    fs::create_directory(out());
    auto names = unique_file_names(out(), "a.txt");
    while (auto next = names.next())
        write_file(*next, "");
    EXPECT_ERROR(write_unique_file(out(), "a.txt", pellora::as_bytes("x")),
                 "too many files with this name");
    EXPECT_FALSE(fs::exists(out() / "a (1000).txt"));
}

// Only a taken name moves the search to the next candidate. Other errors come back at once, and a
// missing folder is reported, not created.
TEST_F(DownloadsTest, WriteErrorsStopTheSearch) {
    EXPECT_ERROR(write_unique_file(root / "absent", "a.txt", pellora::as_bytes("x")),
                 "No such file or directory (os error 2)");
    fs::create_directory(out());
    // The explicit length keeps the NUL inside the name; built from the bare literal, the string
    // would end after "a".
    EXPECT_ERROR(write_unique_file(out(), std::string("a\0b", 3), pellora::as_bytes("x")),
                 "file name contained an unexpected NUL byte");
    // Root passes the permission bits, so the write would succeed there. For other users, read and
    // execute allow looking into the folder but not creating an entry in it.
    if (::geteuid() != 0) {
        fs::permissions(out(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_ERROR(write_unique_file(out(), "a.txt", pellora::as_bytes("x")),
                     "Permission denied (os error 13)");
    }
}

TEST_F(DownloadsTest, FailedWriteRemovesTheFileItCreated) {
    SaveFolderState state(app_config());
    // 1 MiB is sixteen times the 64 KiB limit set below, so the write fails part way, when the
    // file already exists and has to be removed again.
    const std::string whole(1 << 20, 'r');
    // The reply as one text, so that a failure shows which kind of answer came.
    auto save = [&] {
        auto reply = download(state, whole, {{"x-filename", "report.pdf"}});
        return reply ? *reply : "error: " + reply.error();
    };
    const auto plain = downloads / "report.pdf";
    {
        // The limit applies only within this block; the same save right after it must store the
        // whole body.
        FileSizeLimit limit(64 << 10);
        EXPECT_EQ(save(), "error: File too large (os error 27)");
        EXPECT_FALSE(fs::exists(plain));
    }
    EXPECT_EQ(save(), plain.string());
    // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of text.
    EXPECT_TRUE(read_file(plain) == whole);
    {
        // Only the numbered file this call created goes; the whole one under the plain name
        // stays.
        FileSizeLimit limit(64 << 10);
        EXPECT_EQ(save(), "error: File too large (os error 27)");
    }
    EXPECT_TRUE(read_file(plain) == whole);
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1)
        << "no report (1).pdf is left";
}

// Decoding has to come before the cut to the last component: "..%2F..%2Fescape.txt" holds no slash
// until it is decoded, and only then can it be reduced to "escape.txt".
TEST_F(DownloadsTest, SaveDownloadDecodesAndReducesTheName) {
    SaveFolderState state(app_config());
    struct Case {
        HeaderList headers;
        std::string written; // a file name in Downloads, or the error text
        bool ok;
    };
    // A plus sign and an incomplete escape stay as written, and the undecodable byte FF becomes
    // U+FFFD. Raw non-ASCII bytes, newlines and DEL make the header count as missing, while a tab
    // passes. The expected text after "\xBD" is a separate literal because the "b" that follows
    // would otherwise be read as another hex digit.
    const Case cases[] = {
        {{{"x-filename", "Scan%20%C3%A9t%C3%A9.pdf"}}, "Scan \xC3\xA9t\xC3\xA9.pdf", true},
        {{{"X-Filename", "plain+name.txt"}}, "plain+name.txt", true},
        {{{"x-filename", "100%.txt"}}, "100%.txt", true},
        {{{"x-filename", "../../etc/passwd"}}, "passwd", true},
        {{{"x-filename", "..%2F..%2Fescape.txt"}}, "escape.txt", true},
        {{{"x-filename", "a\\b.txt"}}, "b.txt", true},
        {{{"x-filename", "tab\tname.txt"}}, "tab\tname.txt", true},
        {{{"x-filename", "bad%FFbyte.txt"}},
         "bad\xEF\xBF\xBD"
         "byte.txt",
         true},
        {{{"x-filename", "caf\xC3\xA9.txt"}}, "missing x-filename", false},
        {{{"x-filename", "line\nbreak"}}, "missing x-filename", false},
        {{{"x-filename", "del\x7F"}}, "missing x-filename", false},
        {{{"content-type", "application/pdf"}}, "missing x-filename", false},
        {{}, "missing x-filename", false},
        {{{"x-filename", ""}}, "invalid file name", false},
        {{{"x-filename", "%20%20"}}, "invalid file name", false},
        {{{"x-filename", "dir%2F..%2F.."}}, "invalid file name", false},
        {{{"x-filename", "nul%00byte.txt"}}, "file name contained an unexpected NUL byte", false},
    };
    // The cases share one Downloads folder, so each successful one needs a name of its own; a
    // repeated name would get a number and miss the expected path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        auto reply = download(state, "body", c.headers);
        if (c.ok) {
            EXPECT_EQ(reply.value(), (downloads / c.written).string());
            EXPECT_EQ(read_file(downloads / c.written), "body");
        } else {
            EXPECT_ERROR(reply, c.written);
        }
    }
    EXPECT_FALSE(fs::exists(root / "escape.txt"));
    // A name cut off at its NUL would have left this file behind.
    EXPECT_FALSE(fs::exists(downloads / "nul"));
}

// One state serves all four saves, which shows that the folder is examined at each save and not
// just when the settings are loaded.
TEST_F(DownloadsTest, SaveDownloadFollowsTheFolderRules) {
    fs::create_directory(out());
    choose(out());
    SaveFolderState state(app_config());
    const HeaderList headers{{"x-filename", "doc.pdf"}};
    EXPECT_EQ(download(state, "1", headers).value(), (out() / "doc.pdf").string());

    // The choice is still recorded but its folder is gone, so Downloads is used. It holds no
    // "doc.pdf" yet, hence no number.
    fs::remove_all(out());
    EXPECT_EQ(download(state, "2", headers).value(), (downloads / "doc.pdf").string());

    fs::remove_all(downloads);
    EXPECT_ERROR(download(state, "3", headers), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(downloads)) << "the folder is not created";

    name_no_downloads();
    EXPECT_ERROR(download(state, "4", headers), "unknown path");
}

TEST_F(DownloadsTest, ConcurrentDownloadsOfOneNameEachGetAFile) {
    SaveFolderState state(app_config());
    constexpr int count = 8;
    // The lambda is a coroutine that reaches its captures through the closure object. That
    // temporary lives until the end of this full expression, thus until `block_on` has returned; a
    // coroutine kept for later would outlive it.
    auto all = async::block_on([&]() -> async::Task<std::vector<Result<std::string>>> {
        std::vector<async::JoinHandle<Result<std::string>>> handles;
        // All the saves are started before the first one is joined, so that they can compete for
        // the same name.
        for (int i = 0; i < count; ++i)
            handles.push_back(async::spawn(save_download(
                state, bytes_of("content " + std::to_string(i)), {{"x-filename", "same.bin"}})));
        std::vector<Result<std::string>> replies;
        for (auto& handle : handles)
            replies.push_back((co_await handle.join()).value());
        co_return replies;
    }());
    std::set<std::string> paths, contents;
    for (const auto& reply : all) {
        ASSERT_TRUE(reply.has_value()) << reply.error();
        paths.insert(*reply);
        contents.insert(read_file(*reply));
    }
    // Eight paths show that no name was given out twice, eight contents that no file was
    // overwritten, and eight directory entries that nothing else was left there.
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(contents.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), count);
}

// The requested path is resolved first and the result is compared with the folders. A link in the
// home folder that leads to "out/doc.pdf" is therefore accepted, while a link inside "out" that
// leads elsewhere is refused.
TEST_F(DownloadsTest, SavedTargetChecks) {
    fs::create_directories(out() / "sub");
    fs::create_directory(root / "out2");
    write_file(out() / "doc.pdf", "x");
    write_file(downloads / "old.pdf", "x");
    write_file(root / "outside.txt", "x");
    // "out2" begins with the text "out", so this file is only refused if folders are compared by
    // whole components.
    write_file(root / "out2" / "sibling.pdf", "x");
    fs::create_symlink(root / "outside.txt", out() / "escape.txt");
    fs::create_symlink(out() / "doc.pdf", home / "link-in.pdf");

    // The folder that does not exist stands before `out()`, so the accepted cases there show that
    // it is passed over and does not end the search.
    const std::vector<fs::path> folders{downloads, root / "gone", out()};
    struct Case {
        std::string requested;
        Result<fs::path> expected;
    };
    const Case cases[] = {
        {(out() / "doc.pdf").string(), out() / "doc.pdf"},
        {(out() / "sub" / ".." / "doc.pdf").string(), out() / "doc.pdf"},
        {(downloads / "old.pdf").string(), downloads / "old.pdf"},
        {(home / "link-in.pdf").string(), out() / "doc.pdf"},
        {"", fail("path is required")},
        {(out() / "absent.pdf").string(), fail("No such file or directory (os error 2)")},
        {(out() / "sub").string(), fail("target is not a regular file")},
        {out().string(), fail("target is not a regular file")},
        {(out() / "escape.txt").string(), fail("path is outside the save folder")},
        {(root / "outside.txt").string(), fail("path is outside the save folder")},
        {(root / "out2" / "sibling.pdf").string(), fail("path is outside the save folder")},
        {(out() / "doc.pdf").string() + std::string(1, '\0'),
         fail("file name contained an unexpected NUL byte")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(check_saved_target(folders, c.requested), c.expected);
    }
}

// Puts a stand-in xdg-open first on PATH that records its pid and arguments.
class OpenerTest : public DownloadsTest {
  protected:
    void SetUp() override {
        DownloadsTest::SetUp();
        bin = root / "bin";
        record = root / "opened";
        fs::create_directory(bin);
        // The record holds the pid, the number of arguments and then one line for each argument.
        // It is written under a temporary name and renamed, so a test that waits for the file to
        // appear cannot read half of it.
        write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$#\" \"$@\" > \"" +
                                         record.string() + ".tmp\"\nmv \"" + record.string() +
                                         ".tmp\" \"" + record.string() + "\"\n");
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        env.set("PATH", bin.string() + ":/usr/bin:/bin");
    }

    // The recorded lines once the stand-in has run; empty if it never ran.
    std::vector<std::string> wait_for_record() {
        // Polls up to 1000 times at 10 ms, about ten seconds, and goes on as soon as the record is
        // there.
        for (int i = 0; i < 1000 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<std::string> lines;
        std::istringstream in(read_file(record));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    fs::path bin, record;
};

TEST_F(OpenerTest, OpenStartsTheOpenerOnTheCanonicalFile) {
    write_file(downloads / "a b.pdf", "x");
    // This directory has to exist, because ".." can only be resolved through a component that is
    // there.
    fs::create_directory(downloads / "x");
    SaveFolderState state(app_config());
    auto reply =
        async::block_on(open_saved_file(state, (downloads / "x" / ".." / "a b.pdf").string()));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    auto lines = wait_for_record();
    ASSERT_EQ(lines.size(), 3u);
    // One argument although the name has a space: the path reached the opener whole, without being
    // split by a shell.
    EXPECT_EQ(lines[1], "1");
    EXPECT_EQ(lines[2], (downloads / "a b.pdf").string());
    EXPECT_TRUE(reaped(lines[0]));
}

// The opener is given the folder that contains the file, not the file itself.
TEST_F(OpenerTest, RevealStartsTheOpenerOnTheFolder) {
    fs::create_directory(out());
    write_file(out() / "doc.pdf", "x");
    choose(out());
    SaveFolderState state(app_config());
    ASSERT_TRUE(async::block_on(reveal_in_folder(state, (out() / "doc.pdf").string())));
    auto lines = wait_for_record();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], out().string());
    EXPECT_TRUE(reaped(lines[0]));
}

// Downloads stays an accepted place next to the chosen folder, so files saved before the choice
// can still be opened.
TEST_F(OpenerTest, FileInDownloadsStaysOpenableWhileAnotherFolderIsChosen) {
    fs::create_directory(out());
    choose(out());
    write_file(downloads / "earlier.pdf", "x");
    SaveFolderState state(app_config());
    ASSERT_TRUE(async::block_on(open_saved_file(state, (downloads / "earlier.pdf").string())));
    EXPECT_EQ(wait_for_record().size(), 3u);
}

TEST_F(OpenerTest, RefusedTargetStartsNothing) {
    fs::create_directory(downloads / "folder");
    SaveFolderState state(app_config());
    EXPECT_ERROR(async::block_on(open_saved_file(state, (downloads / "folder").string())),
                 "target is not a regular file");
    EXPECT_ERROR(async::block_on(reveal_in_folder(state, "")), "path is required");
    // The fixture change comes last because the two checks above need a known Downloads folder.
    // The target after it does not exist either, so "unknown path" shows that the folders are
    // determined before the target is examined.
    name_no_downloads();
    EXPECT_ERROR(async::block_on(open_saved_file(state, (downloads / "x").string())),
                 "unknown path");
    EXPECT_FALSE(fs::exists(record));
}

// The file exists, so the error cannot come from checking the target: PATH names just a directory
// that was never created, and starting the opener is what fails.
TEST_F(OpenerTest, MissingOpenerIsAStartError) {
    write_file(downloads / "doc.pdf", "x");
    env.set("PATH", (root / "empty-bin").string());
    SaveFolderState state(app_config());
    const auto file = (downloads / "doc.pdf").string();
    EXPECT_ERROR(async::block_on(open_saved_file(state, file)),
                 "No such file or directory (os error 2)");
    EXPECT_ERROR(async::block_on(reveal_in_folder(state, file)),
                 "No such file or directory (os error 2)");
}

} // namespace
} // namespace pellora::save::testing
