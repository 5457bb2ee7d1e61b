// The application home's location, the two file-type guards, private directories and the
// atomic private write, against real files under a scratch directory.
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "device/app_home.hpp"
#include "device_test_support.hpp"
#include "support/file_size_limit.hpp"

namespace pellora::device {
namespace {

using namespace device::testing;
namespace fs = std::filesystem;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Runs the path, guard, private-directory and atomic-write functions on real files and compares
// complete results, error text included. Most tests walk a table of cases, with a trace that names
// the one that failed. The fixtures build on ScratchFixture, which gives each test its own root
// and points HOME there. The refusals of the two guards come back with the same wording from
// prepare_private_dir and from the atomic write, so a changed message shows up in several tests.
// The file-creation mask and the environment belong to the whole process, so they are changed
// through guard objects.
TEST(AppHome, FromTheEnvironment) {
    // Unset and empty are different inputs: an empty HOME gives the relative ".norvale.app" and
    // hides USERPROFILE, while an unset HOME lets USERPROFILE "/u" decide.
    const std::optional<std::string> unset;
    const struct {
        std::optional<std::string> app_home, home, user_profile;
        // NORVALE_APP_HOME is expected back as given, with nothing appended, unless it is empty or
        // not UTF-8; then HOME is used. HOME is held to no such rule: "/home/\xff" keeps its raw
        // byte in the result.
        Result<fs::path> expected;
    } cases[] = {
        {"/srv/app", "/home/ana", "/u", fs::path("/srv/app")},
        {"relative/app", "/home/ana", unset, fs::path("relative/app")},
        {"", "/home/ana", unset, fs::path("/home/ana/.norvale.app")},
        {"\xff\xfe", "/home/ana", unset, fs::path("/home/ana/.norvale.app")},
        {unset, "/home/ana/", unset, fs::path("/home/ana/.norvale.app")},
        {unset, "/", unset, fs::path("/.norvale.app")},
        {unset, "", "/u", fs::path(".norvale.app")},
        {unset, "/home/\xff", unset, fs::path("/home/\xff/.norvale.app")},
        {unset, unset, "/u", fs::path("/u/.norvale.app")},
        {"", unset, unset, fail("no home directory")},
        {unset, unset, unset, fail("no home directory")},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        // All three variables are set for each case, even if only to unset, so neither the
        // surrounding environment nor the case before can decide the answer.
        env.set("NORVALE_APP_HOME", c.app_home);
        env.set("HOME", c.home);
        env.set("USERPROFILE", c.user_profile);
        SCOPED_TRACE(c.app_home.value_or("(unset)") + " | " + c.home.value_or("(unset)") + " | " +
                     c.user_profile.value_or("(unset)"));
        EXPECT_EQ(app_home_dir(), c.expected);
    }
}

// Two calls in one process must see two values. The fixtures depend on this, since they point the
// variable at a new directory for each test, and a remembered first answer would send later tests
// to an old place.
TEST(AppHome, ReadAfreshOnEveryCall) {
    EnvGuard env;
    env.set("NORVALE_APP_HOME", "/first");
    EXPECT_EQ(app_home_dir(), fs::path("/first"));
    env.set("NORVALE_APP_HOME", "/second");
    EXPECT_EQ(app_home_dir(), fs::path("/second"));
}

// An empty base must not turn "x" into "/x", and an absolute second part replaces the base
// altogether.
TEST(JoinPath, Rules) {
    EXPECT_EQ(join_path_owned("/home/ana", "x"), fs::path("/home/ana/x"));
    EXPECT_EQ(join_path_owned("/home/ana/", "x"), fs::path("/home/ana/x"));
    EXPECT_EQ(join_path_owned("", "x"), fs::path("x"));
    EXPECT_EQ(join_path_owned("/home/ana", "/etc/x"), fs::path("/etc/x"));
}

class Guards : public ScratchFixture {};

// Both guards get the same paths, so the table shows where they differ: a missing path passes
// both, a directory passes only the first, a regular file only the second, and links, the fifo and
// the socket pass neither.
TEST_F(Guards, EveryKindOfPath) {
    write_file(root / "file", "x");
    fs::create_directory(root / "dir");
    fs::create_symlink(root / "file", root / "link-to-file");
    fs::create_symlink(root / "dir", root / "link-to-dir");
    // A check that followed links would find nothing here and take the path for a missing one,
    // which both guards accept. The expected refusal shows that the link itself is looked at.
    fs::create_symlink(root / "nowhere", root / "dangling");
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    const fs::path socket_path = root / "socket";
    // Binding is what creates the socket's file; nothing has to listen on it. The zeroed address
    // and the bounded print keep the path terminated within sun_path.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A name that is not UTF-8 is shown with a replacement character.
    fs::create_symlink(root / "file", root / "bad-\xff");

    // Builds the path as the messages show it. The "bad-\xff" case can't use it, because the raw
    // byte would stay in the string while the message has U+FFFD.
    const auto p = [&](const char* name) { return (root / name).string(); };
    const struct {
        const char* name;
        // An empty pair of braces is a success; the first column is for ensure_real_dir, the
        // second for ensure_regular_file.
        Result<> real_dir, regular_file;
    } cases[] = {
        {"missing", {}, {}},
        {"dir", {}, fail("refusing non-regular file: " + p("dir"))},
        {"file", fail("path is not a directory: " + p("file")), {}},
        {"link-to-file", fail("refusing symlink directory: " + p("link-to-file")),
         fail("refusing symlink: " + p("link-to-file"))},
        {"link-to-dir", fail("refusing symlink directory: " + p("link-to-dir")),
         fail("refusing symlink: " + p("link-to-dir"))},
        {"dangling", fail("refusing symlink directory: " + p("dangling")),
         fail("refusing symlink: " + p("dangling"))},
        {"fifo", fail("path is not a directory: " + p("fifo")),
         fail("refusing non-regular file: " + p("fifo"))},
        {"socket", fail("path is not a directory: " + p("socket")),
         fail("refusing non-regular file: " + p("socket"))},
        {"bad-\xff", fail("refusing symlink directory: " + root.string() + "/bad-\uFFFD"),
         fail("refusing symlink: " + root.string() + "/bad-\uFFFD")},
        // A look-up error other than a missing path is passed on.
        {"file/below", fail("Not a directory (os error 20)"),
         fail("Not a directory (os error 20)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ensure_real_dir(root / c.name), c.real_dir);
        EXPECT_EQ(ensure_regular_file(root / c.name), c.regular_file);
    }
    ::close(sock);
}

TEST_F(Guards, LinksBeforeTheLastComponentAreFollowed) {
    fs::create_directory(root / "dir");
    write_file(root / "dir" / "file", "x");
    fs::create_symlink(root / "dir", root / "link");
    // With "." as the last component, "link" is only a step on the way and is resolved. The same
    // link as the last component is refused in the table above.
    EXPECT_TRUE(ensure_real_dir(root / "link" / "."));
    EXPECT_TRUE(ensure_regular_file(root / "link" / "file"));
}

class PrivateDir : public ScratchFixture {};

TEST_F(PrivateDir, CreatedWithParentsAndMode0700UnderAnyMask) {
    // Mask 0277 is the telling one: a directory asked for with 0700 would come out as 0500, so the
    // expected 0700 can't come from the creation alone.
    for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        UmaskGuard umask(mask);
        // The name carries the mask in decimal (077 gives "parent-63"), so each round creates its
        // parent afresh instead of finding one made under another mask.
        const auto parent = root / ("parent-" + std::to_string(mask));
        const auto home = parent / "home";
        ASSERT_EQ(prepare_private_dir(home), Result<>());
        EXPECT_EQ(mode_of(home), 0700u);
        // Parents keep what the mask leaves of 0777.
        EXPECT_EQ(mode_of(parent), 0777u & ~mask);
        // An existing directory is tightened.
        ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
        // The directory exists by now, so creating it can't set its mode; 0755 has to be changed
        // to 0700 as a separate step.
        ASSERT_EQ(prepare_private_dir(home), Result<>());
        EXPECT_EQ(mode_of(home), 0700u);
    }
}

TEST_F(PrivateDir, RefusesLinksAndFiles) {
    fs::create_directory(root / "real");
    fs::create_symlink(root / "real", root / "link");
    write_file(root / "file", "x");
    ASSERT_EQ(::chmod((root / "real").c_str(), 0755), 0);
    EXPECT_EQ(prepare_private_dir(root / "link"),
              fail("refusing symlink directory: " + (root / "link").string()));
    // Changing a mode by path follows links, so a refusal that came too late would have left 0700
    // on the link's target.
    EXPECT_EQ(mode_of(root / "real"), 0755u);
    EXPECT_EQ(prepare_private_dir(root / "file"),
              fail("path is not a directory: " + (root / "file").string()));
    // A regular file in the way of a parent is the system's error.
    EXPECT_EQ(prepare_private_dir(root / "file" / "home"), fail("Not a directory (os error 20)"));
}

class AtomicWrite : public ScratchFixture {
  protected:
    // Passes the target's own name for the temporary, which is what temporaries() searches for.
    // Tests that need another name call the function directly.
    Result<> write(const fs::path& target, std::string_view content) {
        return write_private_file_atomic(target, target.filename().native(), as_bytes(content));
    }
    std::vector<std::string> temporaries(const fs::path& target) {
        return names_starting_with(target.parent_path(),
                                   "." + target.filename().native() + ".tmp.");
    }
};

TEST_F(AtomicWrite, Mode0600UnderAnyMaskAndNoTemporaryLeft) {
    // Under mask 0777 a file created with 0600 starts with no permission bits at all, so the final
    // 0600 needs the mode to be set explicitly.
    for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        UmaskGuard umask(mask);
        const auto target = root / ("target-" + std::to_string(mask));
        ASSERT_EQ(write(target, "first"), Result<>());
        EXPECT_EQ(read_file(target), "first");
        EXPECT_EQ(mode_of(target), 0600u);
        // Replacing a file of another mode leaves the new content with mode 0600.
        ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
        // The new content is much longer than "first", so a partial write would show, and the 0644
        // of the replaced file must not carry over.
        ASSERT_EQ(write(target, std::string(100000, 'z')), Result<>());
        EXPECT_EQ(read_file(target), std::string(100000, 'z'));
        EXPECT_EQ(mode_of(target), 0600u);
        EXPECT_THAT(temporaries(target), IsEmpty());
    }
}

TEST_F(AtomicWrite, TemporaryBesideTheTargetNamedAfterTheGivenName) {
    // The temporary is gone again when the write returns, so a directory listing can't show its
    // name; the kernel's event queue can. The watch has to exist before the first write, and the
    // non-blocking flag lets the reading loop end once the queue is empty.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Only creations are reported. Renaming the temporary onto the target counts as a move, so two
    // writes give exactly two names.
    ASSERT_GE(::inotify_add_watch(watch, root.c_str(), IN_CREATE), 0);
    ASSERT_EQ(write_private_file_atomic(root / "target", "given-name", as_bytes("x")), Result<>());
    ASSERT_EQ(write_private_file_atomic(root / "target", "given-name", as_bytes("y")), Result<>());

    std::vector<std::string> created;
    // The bytes are read in place as inotify_event, so the buffer needs that type's alignment.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            created.emplace_back(event->name);
            // Events vary in length: a 16-byte header and then a name padded with zero bytes. A
            // name of 52 characters here takes a 64-byte field, so the next event starts 80 bytes
            // further on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    ::close(watch);
    ASSERT_EQ(created.size(), 2u);
    // The suffix is a random UUID: the third group starts with the version digit 4 and the fourth
    // with one of 8, 9, a or b.
    for (const auto& name : created)
        EXPECT_THAT(name, MatchesRegex("\\.given-name\\.tmp\\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                       "[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    // Names must differ even for the same target and given name, or two writers at once would
    // share one temporary.
    EXPECT_NE(created[0], created[1]);
    EXPECT_EQ(read_file(root / "target"), "y");
}

TEST_F(AtomicWrite, RefusalsChangeNothing) {
    write_file(root / "destination", "kept");
    fs::create_symlink(root / "destination", root / "link");
    fs::create_directory(root / "dir");
    fs::create_directory(root / "real");
    fs::create_symlink(root / "real", root / "dir-link");
    write_file(root / "plain", "x");
    // The parent directory is checked as well as the target. A missing parent is not created,
    // unlike in prepare_private_dir, and a bare file name is refused instead of being taken as
    // relative to the working directory.
    const struct {
        fs::path target;
        Result<> expected;
    } cases[] = {
        {root / "link", fail("refusing symlink: " + (root / "link").string())},
        {root / "dir", fail("refusing non-regular file: " + (root / "dir").string())},
        {root / "dir-link" / "target",
         fail("refusing symlink directory: " + (root / "dir-link").string())},
        {root / "plain" / "target", fail("path is not a directory: " + (root / "plain").string())},
        {root / "missing" / "target", fail("No such file or directory (os error 2)")},
        {"target-without-directory", fail("path has no parent directory")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string());
        EXPECT_EQ(write(c.target, "new"), c.expected);
    }
    // Two ways of going wrong are told apart: a rename would have replaced the link itself, and
    // writing through it would have changed "destination".
    EXPECT_TRUE(fs::is_symlink(root / "link"));
    EXPECT_EQ(read_file(root / "destination"), "kept");
    EXPECT_FALSE(fs::exists(root / "missing"));
    EXPECT_FALSE(fs::exists("target-without-directory"));
    // Temporaries begin with a dot, so this finds one left by any of the cases. The second look
    // covers the directory that "dir-link" points to.
    EXPECT_THAT(names_starting_with(root, "."), IsEmpty());
    EXPECT_THAT(names_starting_with(root / "real", "."), IsEmpty());
}

TEST_F(AtomicWrite, FailedWriteKeepsTheOldContentAndRemovesTheTemporary) {
    const auto target = root / "target";
    ASSERT_EQ(write(target, "old content"), Result<>());
    {
        // 65536 bytes against a limit of 4096 make the write fail after the temporary exists, so
        // its removal is tested as well as the survival of the old content.
        pellora::testing::FileSizeLimit limit(4096);
        EXPECT_EQ(write(target, std::string(65536, 'n')), fail("File too large (os error 27)"));
    }
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_THAT(temporaries(target), IsEmpty());

    // A temporary that cannot be created at all: its name is too long for the file system.
    const auto long_target = root / std::string(240, 'l');
    // The short given name lets this first write succeed: 240 characters fit the usual limit of
    // 255. With the target's own name the temporary would need 1 + 240 + 5 + 36 = 282.
    ASSERT_EQ(write_private_file_atomic(long_target, "x", as_bytes("old")), Result<>());
    EXPECT_EQ(write(long_target, "new"), fail("File name too long (os error 36)"));
    EXPECT_EQ(read_file(long_target), "old");
    EXPECT_THAT(names_starting_with(root, "."), IsEmpty());
}

} // namespace
} // namespace pellora::device
