// The binding reference against real files in a private data directory, and against other
// processes asking for the same user id at the same moment.
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "portal/binding/binding.hpp"
#include "support/desktop_fixture.hpp"

namespace pellora::portal {
namespace {

namespace fs = std::filesystem;
using pellora::testing::read_file;
using pellora::testing::write_file;
using ::testing::MatchesRegex;

// The prefix is 23 characters, so a match is 23 + 64 = 87 characters long, the size checked below.
// MatchesRegex compares the whole string, so a trailing line end, an upper-case digit or a 65th
// digit fails the match.
const char* const k_reference_pattern = "travik_account_binding:[0-9a-f]{64}";
const std::string k_valid =
    "travik_account_binding:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The names are the first 16 bytes of the SHA-256 digest, written as 32 lower-case hex digits.
// "User-1" and "user-1" show that the id's case counts, the path-like id that separators do not
// reach the name, and the three-byte id that a NUL byte does not end it.
TEST(BindingFileName, IsTheFirstHalfOfTheDigestOfTheIdBytes) {
    const struct {
        std::string user_id;
        const char* name;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb924"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223"},
        {"User-1", "72e7a0d15b2efd5aa47b550f3c67b400"},
        {"user-1", "c6c289e49e9c05b2145860387b73bcb1"},
        {"../../etc/passwd", "375ddf3d9872c81d22a2c290960da5be"},
        {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16f"},
        {"Zo\xC3\xAB", "c6a12698582fc1104ea24107a2d72681"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(binding_file_name(c.user_id), c.name) << c.user_id;
}

// Paths are worked out from the fixture's root on each call, so a test can delete the folder or
// put something else in its place and the helpers still point to the same spot.
class BindingTest : public pellora::testing::DesktopFixture {
  protected:
    // The application data directory; it and its parent do not exist until a call creates them.
    fs::path data() const { return root / "data" / "app.norvale.binding-test"; }
    fs::path folder() const { return data() / "travik-binding"; }
    fs::path file_of(std::string_view user_id) const {
        return folder() / binding_file_name(user_id);
    }

    Result<std::string> call(std::string_view user_id) {
        return read_or_create_binding_ref(data(), user_id);
    }

    // Lists bare names, so a test can compare the folder's whole content and notice a stray
    // temporary file. The folder must exist: the iterator's constructor throws otherwise.
    std::set<std::string> folder_names() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder()))
            names.insert(entry.path().filename().string());
        return names;
    }

    // A function that returns a value cannot use ASSERT, so a failed stat is recorded and a zeroed
    // struct is returned. The test then goes on with inode 0 and mode 0.
    static struct stat stat_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st;
    }
};

TEST_F(BindingTest, FirstCallStoresANewReferenceThatLaterCallsReturn) {
    const auto first = call("ann@example.com");
    ASSERT_TRUE(first) << first.error();
    EXPECT_THAT(*first, MatchesRegex(k_reference_pattern));
    EXPECT_EQ(first->size(), 87u);

    const auto file = file_of("ann@example.com");
    EXPECT_EQ(read_file(file), *first) << "exactly the reference, no line end";
    // The mask 07777 drops the file type bits and keeps the permission bits along with setuid,
    // setgid and sticky. 0600 therefore demands read and write for the owner and nothing besides.
    EXPECT_EQ(stat_of(file).st_mode & 07777, 0600u);
    EXPECT_EQ(folder_names(), std::set<std::string>{file.filename().string()})
        << "no temporary file is left behind";

    // Reading the same text back would not show whether the file was written again. A file put in
    // place by a rename has another inode, so an unchanged inode shows that the second call left
    // the first file standing.
    const auto inode = stat_of(file).st_ino;
    const auto second = call("ann@example.com");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(stat_of(file).st_ino, inode);

    const auto other = call("bob@example.com");
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(*other, *first);
}

TEST_F(BindingTest, ValidFilesAreKeptAndEverythingElseIsReplaced) {
    // The loop also changes the letters a to f inside the prefix, so this sample breaks the
    // lower-case rule both in the prefix and in the digits.
    std::string upper = k_valid;
    for (auto& c : upper)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    // 23 is the length of the prefix with its colon, so this is the 64 digits alone. The samples
    // below join them to altered prefixes or damage one position, for example a blank in place of
    // digit 32.
    const std::string hex = k_valid.substr(23);
    const struct {
        std::string content;
        bool kept;
    } cases[] = {
        {k_valid, true},
        {k_valid + "\n", true},
        {"  \t" + k_valid + " \r\n", true},
        // NO-BREAK SPACE before, EM SPACE and LINE SEPARATOR after: Unicode white space.
        {"\xC2\xA0" + k_valid + "\xE2\x80\x83\xE2\x80\xA8", true},
        {upper, false},
        {"travik_account_Binding:" + hex, false},
        {"travik_account_binding=" + hex, false},
        {k_valid.substr(0, 86), false},
        {k_valid + "0", false},
        {"travik_account_binding:" + hex.substr(0, 31) + " " + hex.substr(32), false},
        {k_valid + "\n" + k_valid, false},
        {"", false},
        {"\n", false},
        // Bytes that are not UTF-8 are damage like any other.
        {k_valid + "\xFF", false},
    };
    // The folder is emptied before each sample, so the file under test is the single entry and the
    // count at the end of the loop shows a leftover temporary file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        fs::remove_all(folder());
        fs::create_directories(folder());
        const auto file = file_of("carol");
        write_file(file, c.content);
        // Taken before the call, since the comparison needs the inode of the file as the test
        // wrote it.
        const auto inode = stat_of(file).st_ino;

        const auto reference = call("carol");
        ASSERT_TRUE(reference) << reference.error();
        if (c.kept) {
            EXPECT_EQ(*reference, k_valid);
            EXPECT_EQ(read_file(file), c.content) << "a valid file is not rewritten";
            EXPECT_EQ(stat_of(file).st_ino, inode);
        } else {
            EXPECT_THAT(*reference, MatchesRegex(k_reference_pattern));
            // A damaged file must lead to a new random reference. Getting k_valid back would mean
            // that the code repaired the text or cut the valid part out of it.
            EXPECT_NE(*reference, k_valid);
            EXPECT_EQ(read_file(file), *reference);
            EXPECT_EQ(stat_of(file).st_mode & 07777, 0600u);
            // The second call must accept what the first one stored. Without this check, a
            // replacement that itself fails validation would go unnoticed and give the user a new
            // reference on each call.
            EXPECT_EQ(call("carol"), *reference) << "the replacement is kept";
        }
        EXPECT_EQ(folder_names().size(), 1u);
    }
}

TEST_F(BindingTest, WhatStandsInTheWayIsReportedWithItsSystemError) {
    // A directory in the file's place cannot be read, taken over or replaced.
    fs::create_directories(file_of("dan"));
    EXPECT_EQ(call("dan"), fail("Is a directory (os error 21)"));
    EXPECT_TRUE(fs::is_directory(file_of("dan")));
    // The failed attempt must also clean up after itself: the directory standing in the way is
    // still the folder's one entry.
    EXPECT_EQ(folder_names(), std::set<std::string>{binding_file_name("dan")});

    // A plain file where the binding folder belongs.
    fs::remove_all(folder());
    // The data directory still exists from the first half of the test, so the plain file can be
    // put exactly where the folder would go.
    write_file(folder(), "not a folder");
    EXPECT_EQ(call("dan"), fail("Not a directory (os error 20)"));
    EXPECT_EQ(read_file(folder()), "not a folder");
}

TEST_F(BindingTest, EveryIdNamesOneFileInsideTheFolder) {
    // The ids cover what would go wrong if an id were used as a path: an empty name, a climb out
    // of the folder, an absolute path, an embedded NUL, and 10000 characters, far beyond the 255
    // bytes that common Linux file systems allow for a name.
    const std::vector<std::string> ids = {"",
                                          "Erin",
                                          "erin",
                                          "../../outside",
                                          "/etc/passwd",
                                          std::string("nul\0byte", 8),
                                          std::string(10000, 'x')};
    std::set<std::string> references, names;
    for (const auto& id : ids) {
        const auto reference = call(id);
        ASSERT_TRUE(reference) << id.substr(0, 20) << ": " << reference.error();
        references.insert(*reference);
        names.insert(binding_file_name(id));
    }
    // Sets drop duplicates, so a count equal to the number of ids proves that no two ids shared a
    // reference.
    EXPECT_EQ(references.size(), ids.size()) << "ids that differ only in case differ";
    EXPECT_EQ(folder_names(), names);
    // Looks one level above the folder, where a name that escaped it could have landed.
    std::set<std::string> in_data;
    for (const auto& entry : fs::directory_iterator(data()))
        in_data.insert(entry.path().filename().string());
    EXPECT_EQ(in_data, std::set<std::string>{"travik-binding"});
}

// Several processes of the application asking for one user id at once all get the reference
// that ends up in the file, never an empty or half-written one.
TEST_F(BindingTest, ProcessesAskingAtOnceGetOneReference) {
    constexpr int k_rounds = 20;
    constexpr int k_processes = 4;
    for (int round = 0; round < k_rounds; ++round) {
        // A new id in each round makes the processes race to create the file. With one id for the
        // whole test, the later rounds would just read what round 0 stored. Round 0 also races on
        // creating the directories.
        const std::string user_id = "racer-" + std::to_string(round);
        std::vector<Child> children;
        for (int i = 0; i < k_processes; ++i) {
            SpawnOptions options;
            options.program = PELLORA_BINDING_CHILD;
            options.args = {data().string(), user_id};
            // Standard input has to be a pipe because the child blocks on reading it until the
            // other end is closed. That holds the early children back until the last one has been
            // spawned.
            options.stdin_mode = Stdio::Pipe;
            options.stdout_mode = Stdio::Pipe;
            options.on_drop = OnDrop::KillGroup;
            auto child = spawn(options);
            ASSERT_TRUE(child) << child.error();
            children.push_back(std::move(*child));
        }
        // Closing their standard input lets them all go at once.
        for (auto& child : children)
            child.stdin_pipe().reset();
        // Equal lines collapse into one element, so four processes that agree leave a set of size
        // 1.
        std::set<std::string> answers;
        for (auto& child : children) {
            std::string out;
            char buffer[256];
            // Reads until end of file, since one read may return part of the line. An interrupted
            // read is repeated; another error fails the assertion below instead of looping for
            // ever.
            for (ssize_t n; (n = ::read(child.stdout_pipe().get(), buffer, sizeof buffer)) != 0;) {
                if (n < 0 && errno == EINTR)
                    continue;
                ASSERT_GT(n, 0);
                out.append(buffer, static_cast<std::size_t>(n));
            }
            EXPECT_TRUE(child.wait().success()) << out;
            answers.insert(out);
        }
        SCOPED_TRACE(user_id);
        ASSERT_EQ(answers.size(), 1u) << ::testing::PrintToString(answers);
        EXPECT_THAT(*answers.begin(), MatchesRegex(std::string(k_reference_pattern) + "\n"));
        // The child prints a line end after the reference but the file holds none, so one is added
        // before comparing.
        EXPECT_EQ(read_file(file_of(user_id)) + "\n", *answers.begin());
    }
    EXPECT_EQ(folder_names().size(), static_cast<std::size_t>(k_rounds))
        << "no temporary file is left behind";
}

TEST_F(BindingTest, CommandUsesTheApplicationDataDirectory) {
    const auto reference = async::block_on(travik_binding_ref("app.norvale.binding-test", "fay"));
    ASSERT_TRUE(reference) << reference.error();
    EXPECT_EQ(read_file(file_of("fay")), *reference);
}

TEST_F(BindingTest, FailingRandomSourceFailsTheCommandAndStoresNothing) {
    set_random_source_for_testing([](void*, std::size_t) -> long {
        errno = EIO;
        return -1;
    });
    const auto reference = async::block_on(travik_binding_ref("app.norvale.binding-test", "gus"));
    // Reset straight after the call and before the checks, so that the failing source is not left
    // in place for later tests.
    set_random_source_for_testing(nullptr);
    // The failure inside the task reaches the caller as an ordinary error with this text; it does
    // not end the process.
    EXPECT_EQ(reference, fail("task panicked"));
    EXPECT_FALSE(fs::exists(file_of("gus")));
}

} // namespace
} // namespace pellora::portal
