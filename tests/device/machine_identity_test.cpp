// The machine identity: the identifier sources in order, the hash, the fallback identifier in
// the application home (also shared by several processes), the cache, and the host-name label.
#include <fcntl.h>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "base/process.hpp"
#include "base/random.hpp"
#include "device/machine_identity.hpp"
#include "device_test_support.hpp"

namespace pellora::device {
namespace {

using namespace device::testing;
namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Runs the identity code against files in a scratch directory and compares the whole outcome:
// hash, raw identifier, label, file contents and permission bits. The fixture's compute() takes a
// new cache per call, so that a repeated call has to go back to the files, while the tests about
// caching keep one cache across calls. The environment, the panic handler and the random source
// belong to the whole process, so a test that replaces one must put it back before later steps
// rely on it. The last test starts separate processes to check that they settle on one fallback
// identifier.
std::string error_of(const Result<MachineIdentity>& result) {
    return result ? "(no error)" : result.error();
}

// The shape of a random (version 4) UUID: the third group begins with 4 and the fourth with 8, 9,
// a or b. MatchesRegex compares the whole string, so a test reading the file adds the final
// newline itself.
constexpr const char* k_uuid_pattern =
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

TEST(MachineId, HashOfTheNormalisedIdentifier) {
    // SHA-256 of "vq-machine-id-v1:linux:abcdef0123".
    const std::string expected = "279fb4f84f9968ca405db98fa121beefcbb5a1ff3eb0b42dfe73e2d0ecf044eb";
    // Surrounding white space is dropped and capitals are made small before hashing, so "
    // ABCDEF0123\n" also becomes "abcdef0123". The expected hash is a literal, so a change to the
    // prefix or to this normalisation shows up here.
    for (const char* identifier : {"abcdef0123", " ABCDEF0123\n", "AbCdEf0123", "\t abcdef0123"})
        EXPECT_EQ(machine_id_from(identifier), expected) << identifier;
    // Only ASCII capitals are made small.
    EXPECT_NE(machine_id_from("\u00c9"), machine_id_from("\u00e9"));
}

TEST(HostLabel, Rules) {
    const std::string sixty(60, 'h');
    // 61 characters with a space as the 56th. Cutting to 56 leaves that space at the end, and it
    // must go too, which leaves 55 letters.
    const std::string space_at_56 = std::string(55, 'a') + " bbbbb";
    const std::pair<std::string, std::string> cases[] = {
        {"desk.local", "desk (Linux)"},
        {"desk.LOCAL", "desk (Linux)"},
        {"WORK.Local", "WORK (Linux)"},
        {".local", ".local (Linux)"},
        {"x.local", "x (Linux)"},
        {"a.local.local", "a.local (Linux)"},
        {"my-host.local", "my-host (Linux)"},
        {"a\U0001F600\U0001F600b", "a b (Linux)"},
        {"Ana\u2019s  laptop\t", "Ana's laptop (Linux)"},
        {"\u2018quoted\u2019", "'quoted' (Linux)"},
        {"\u00c4\u00d6\u00dc", "unknown (Linux)"},
        {"\u00fc.local", "unknown (Linux)"},
        {"", "unknown (Linux)"},
        {" \t\n", "unknown (Linux)"},
        {"  host  ", "host (Linux)"},
        {"\x01host\x02", "host (Linux)"},
        {"a\x7f"
         "b",
         "a b (Linux)"},
        {"host\uFFFD", "host (Linux)"},
        {sixty, std::string(56, 'h') + " (Linux)"},
        {space_at_56, std::string(55, 'a') + " (Linux)"},
        {sixty + ".local", std::string(56, 'h') + " (Linux)"},
    };
    for (const auto& [host, label] : cases) {
        EXPECT_EQ(label_from_host_name(host), label) << host;
        // At most 56 characters of name and the 8 of " (Linux)" make 64.
        EXPECT_LE(label_from_host_name(host).size(), 64u);
    }
}

// The real host name differs between machines, so only the suffix and a non-empty name before it
// can be checked.
TEST(HostLabel, FromThisMachine) {
    const auto label = label_from_host_name(find_host_name());
    EXPECT_THAT(label, EndsWith(" (Linux)"));
    EXPECT_GT(label.size(), std::string_view(" (Linux)").size());
}

class Identity : public ScratchFixture {
  protected:
    void SetUp() override {
        // Must come first: it creates root, and it unsets NORVALE_APP_HOME, which would undo the
        // setting made below.
        ScratchFixture::SetUp();
        // Only a path at this point. The directory is not created, so tests can check whether, and
        // with which mode, the code under test creates it.
        home = root / "app-home";
        env.set("NORVALE_APP_HOME", home.string());
        fallback = home / "machine-id-fallback";
        lock = home / ".machine-id-fallback.lock";
    }
    // Machine-id files that do not exist, so the fallback is used.
    std::vector<fs::path> no_files() const { return {root / "no-etc-id", root / "no-dbus-id"}; }
    // The new cache makes the call read the files again; with a shared one, a second call would
    // return the first answer whatever the files hold.
    Result<MachineIdentity> compute(const std::vector<fs::path>& files) {
        MachineIdentityCache fresh;
        return compute_machine_identity(fresh, files);
    }

    fs::path home, fallback, lock;
};

TEST_F(Identity, MachineIdFilesInOrder) {
    write_file(root / "etc", " ABCDEF0123\n");
    write_file(root / "dbus", "dbus-id\n");
    write_file(root / "empty", "");
    write_file(root / "blank", " \n\t");
    // These two bytes can't occur in UTF-8, so the file has content but no usable text.
    write_file(root / "not-utf8", "\xff\xfe\n");
    const struct {
        std::vector<fs::path> files;
        std::string hardware_uuid;
    } cases[] = {
        {{root / "etc", root / "dbus"}, "ABCDEF0123"},
        {{root / "empty", root / "dbus"}, "dbus-id"},
        {{root / "blank", root / "dbus"}, "dbus-id"},
        {{root / "not-utf8", root / "dbus"}, "dbus-id"},
        {{root / "missing", root / "dbus"}, "dbus-id"},
        // A directory cannot be read as a file and is skipped too.
        {{root, root / "etc"}, "ABCDEF0123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files[0].string());
        const auto identity = compute(c.files);
        ASSERT_TRUE(identity) << identity.error();
        // The raw identifier is trimmed but keeps its capitals: " ABCDEF0123\n" gives
        // "ABCDEF0123". Only the hash works on the small-letter form.
        EXPECT_EQ(identity->hardware_uuid.view(), c.hardware_uuid);
        EXPECT_EQ(identity->machine_id, machine_id_from(c.hardware_uuid));
        EXPECT_THAT(identity->label, EndsWith(" (Linux)"));
        EXPECT_EQ(identity->client_kind, "desktop");
    }
    EXPECT_FALSE(fs::exists(home)) << "a usable machine-id file needs no application home";
    write_file(root / "lower", "abcdef0123");
    EXPECT_EQ(compute({root / "lower"})->machine_id, compute({root / "etc"})->machine_id);
}

TEST_F(Identity, FallbackCreatedOncePrivately) {
    // With no mask, the modes below must come from the code itself. A usual mask could hide a file
    // or directory created with too many permissions.
    UmaskGuard umask(0);
    const auto first = compute(no_files());
    ASSERT_TRUE(first) << first.error();
    const std::string content = read_file(fallback);
    // 36 characters of UUID and a newline.
    EXPECT_EQ(content.size(), 37u);
    EXPECT_THAT(content, MatchesRegex(std::string(k_uuid_pattern) + "\n"));
    EXPECT_EQ(first->hardware_uuid.view(), content.substr(0, 36));
    EXPECT_EQ(mode_of(fallback), 0600u);
    EXPECT_EQ(mode_of(home), 0700u);
    EXPECT_EQ(mode_of(lock), 0600u);
    EXPECT_EQ(fs::file_size(lock), 0u);
    // The temporary names used while creating the fallback must not stay behind.
    EXPECT_THAT(names_starting_with(home, ".machine-id-fallback.tmp."), IsEmpty());

    // A new cache, so the same hash can only come from reading the stored file.
    const auto again = compute(no_files());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->machine_id, first->machine_id);
    EXPECT_EQ(read_file(fallback), content);
}

TEST_F(Identity, FallbackFileAsFound) {
    // The fallback has to be in place before the first computation, which would otherwise create
    // the home itself.
    fs::create_directories(home);
    const struct {
        std::string content;
        std::optional<std::string> kept; // nothing: replaced by a new UUID
    } cases[] = {
        {"  my-id  \n", "my-id"},   {"hand-written identifier", "hand-written identifier"},
        {"", std::nullopt},         {" \n \t", std::nullopt},
        {"\xff\xfe", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(fallback, c.content);
        const auto identity = compute(no_files());
        ASSERT_TRUE(identity) << identity.error();
        if (c.kept) {
            EXPECT_EQ(identity->hardware_uuid.view(), *c.kept);
            // A usable file is left exactly as found: "  my-id  \n" yields "my-id", yet the spaces
            // stay in the file.
            EXPECT_EQ(read_file(fallback), c.content);
        } else {
            EXPECT_THAT(std::string(identity->hardware_uuid.view()), MatchesRegex(k_uuid_pattern));
            EXPECT_EQ(read_file(fallback), std::string(identity->hardware_uuid.view()) + "\n");
        }
    }
}

TEST_F(Identity, RefusedPathsInTheHome) {
    write_file(root / "elsewhere", "linked-id\n");
    const struct {
        const char* what;
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"fallback is a link", [&] { fs::create_symlink(root / "elsewhere", fallback); },
         "refusing symlink: " + fallback.string()},
        {"fallback is a directory", [&] { fs::create_directory(fallback); },
         "refusing non-regular file: " + fallback.string()},
        {"lock is a link", [&] { fs::create_symlink(root / "elsewhere", lock); },
         "refusing symlink: " + lock.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the link or directory left by the case before. Removing a link this way does not
        // touch its target.
        fs::remove_all(home);
        fs::create_directories(home);
        c.arrange();
        EXPECT_EQ(error_of(compute(no_files())), c.error);
        // The link's target holds a usable identifier, so a refusal with the content unchanged
        // shows that the link was neither read nor written through.
        EXPECT_EQ(read_file(root / "elsewhere"), "linked-id\n");
    }
    EXPECT_TRUE(fs::is_symlink(lock));

    fs::remove_all(home);
    write_file(home, "a file");
    EXPECT_EQ(error_of(compute(no_files())), "path is not a directory: " + home.string());
    fs::remove(home);
    // The link leads to a real, writable directory, so it is refused for being a link and not for
    // its target.
    fs::create_symlink(root, home);
    EXPECT_EQ(error_of(compute(no_files())), "refusing symlink directory: " + home.string());
}

TEST_F(Identity, CachedOnceAndFailuresAreNotCached) {
    MachineIdentityCache cache;
    // USERPROFILE is already unset by the base fixture, so after these two lines no variable names
    // a home for the fallback.
    env.set("NORVALE_APP_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    const auto files = no_files();
    EXPECT_EQ(error_of(compute_machine_identity(cache, files)), "no home directory");

    write_file(root / "etc", "first-id");
    const std::vector<fs::path> etc{root / "etc"};
    const auto first = compute_machine_identity(cache, etc);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->hardware_uuid.view(), "first-id");

    // Later changes of the files are not seen by this cache.
    write_file(root / "etc", "second-id");
    EXPECT_EQ(compute_machine_identity(cache, etc)->hardware_uuid.view(), "first-id");
    // With the file gone and still no home directory, a new computation could only fail, so the
    // success below comes from the cache.
    fs::remove(root / "etc");
    const auto after = compute_machine_identity(cache, etc);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->machine_id, first->machine_id);
    EXPECT_EQ(after->label, first->label);
}

void ignore_panic(const PanicInfo&) {}
// Fails as a system call does, with -1 and errno set, so no random bytes are ever delivered.
long failing_random(void*, std::size_t) {
    errno = EIO;
    return -1;
}

TEST_F(Identity, RandomSourceFailurePoisonsTheCache) {
    MachineIdentityCache cache;
    set_panic_handler(&ignore_panic);
    // no_files() forces a new UUID, which needs random bytes; with a readable machine-id file the
    // failing source would not be reached.
    set_random_source_for_testing(&failing_random);
    {
        PanicBoundary boundary;
        EXPECT_THROW((void)compute_machine_identity(cache, no_files()), PanicUnwind);
    }
    // Restored before the last check, which has to create a fallback and so needs random bytes
    // again.
    set_random_source_for_testing(nullptr);
    set_panic_handler(nullptr);
    EXPECT_FALSE(fs::exists(fallback));
    // For good, even with a usable machine-id file and a working random source.
    write_file(root / "etc", "some-id");
    EXPECT_EQ(error_of(compute_machine_identity(cache, std::vector<fs::path>{root / "etc"})),
              "machine identity lock poisoned");
    // The file lock was released with the abandoned computation.
    EXPECT_TRUE(compute(no_files()));
}

TEST(IdentityAnswer, ExactlyThePublicFields) {
    MachineIdentity identity;
    identity.hardware_uuid = SecretString("raw-hardware-id");
    identity.machine_id = machine_id_from("raw-hardware-id");
    identity.label = "desk (Linux)";
    const auto answer = identity_answer(identity);
    // Compares the complete text, so an additional field or another key order fails as well.
    EXPECT_EQ(answer.dump(), "{\"machineId\":\"" + identity.machine_id +
                                 "\",\"label\":\"desk (Linux)\",\"clientKind\":\"desktop\"}");
    EXPECT_EQ(answer.dump().find("raw-hardware-id"), std::string::npos);
}

// Another instance of the program, released by closing its standard input.
struct Instance {
    Child child;
    std::string output;
};

// Returns while the child is still waiting for its input to end. The caller must close
// stdin_pipe() before finish(), or the child waits for that and finish() waits for the child's
// output.
Instance start_instance(const fs::path& app_home, const std::vector<fs::path>& files) {
    SpawnOptions options{.program = PELLORA_IDENTITY_CHILD,
                         .set_env = {{"NORVALE_APP_HOME", app_home.string()}},
                         .stdin_mode = Stdio::Pipe,
                         .stdout_mode = Stdio::Pipe,
                         .on_drop = OnDrop::KillGroup};
    for (const auto& file : files)
        options.args.push_back(file.string());
    auto child = spawn(options);
    EXPECT_TRUE(child) << child.error();
    return Instance{std::move(*child), {}};
}

void finish(Instance& instance) {
    char buffer[256];
    // Reads to the end of the output before waiting, so the child can't be held up by a full pipe.
    // An error text arrives here too, as the child prints it to standard output.
    for (ssize_t got;
         (got = ::read(instance.child.stdout_pipe().get(), buffer, sizeof buffer)) > 0;)
        instance.output.append(buffer, static_cast<std::size_t>(got));
    EXPECT_TRUE(instance.child.wait().success()) << instance.output;
}

TEST_F(Identity, InstancesSharingTheHomeAgree) {
    // One after the other: the second reuses what the first created.
    auto first = start_instance(home, no_files());
    first.child.stdin_pipe().reset();
    finish(first);
    const std::string content = read_file(fallback);
    auto second = start_instance(home, no_files());
    second.child.stdin_pipe().reset();
    finish(second);
    EXPECT_EQ(second.output, first.output);
    EXPECT_EQ(read_file(fallback), content);
    // The content ends in a newline, which machine_id_from trims; the newline added here is the
    // one the child prints.
    EXPECT_EQ(first.output, machine_id_from(content) + "\n");

    // At the same moment, in a new home: still one identifier.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // A new home for each round, so the four instances compete to create the file instead of
        // finding it.
        const auto shared_home = root / ("shared-" + std::to_string(round));
        std::vector<Instance> instances;
        for (int i = 0; i < 4; ++i)
            instances.push_back(start_instance(shared_home, no_files()));
        // Releasing them in a loop of its own is what makes them overlap. Closing and finishing in
        // one loop would run them one after the other.
        for (auto& instance : instances)
            instance.child.stdin_pipe().reset();
        for (auto& instance : instances)
            finish(instance);
        const std::string created = read_file(shared_home / "machine-id-fallback");
        for (const auto& instance : instances)
            EXPECT_EQ(instance.output, machine_id_from(created) + "\n");
    }
}

} // namespace
} // namespace pellora::device
