#include "travik/stale.hpp"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "base/process.hpp"
#include "support/child_wait.hpp"
#include "temp_dir.hpp"

namespace pellora::travik {
namespace {

using pellora::testing::ended_soon;
using ::testing::ElementsAreArray;
using testing::TempDir;

constexpr std::string_view k_dir = "/data/portal-runs/0a1b2c3d";

TEST(StaleMatch, PicksLinesThatNameThePath) {
    struct Case {
        const char* name;
        std::string output;
        bool found;
        std::vector<pid_t> to_kill;
        std::vector<std::string> spared = {};
    } cases[] = {
        {"leading blanks and further text",
         "   4242 /opt/travik --root /data/portal-runs/0a1b2c3d/state\n",
         true,
         {4242}},
        {"plus sign", "+77 x /data/portal-runs/0a1b2c3d\n", true, {77}},
        {"carriage return line end", "5 /data/portal-runs/0a1b2c3d\r\n", true, {5}},
        {"last line without line feed", "6 run /data/portal-runs/0a1b2c3d", true, {6}},
        {"our own process", "1000 /data/portal-runs/0a1b2c3d\n", false, {}},
        {"other path", "4242 /data/portal-runs/ffffffff\n", false, {}},
        {"minus sign", "-4242 /data/portal-runs/0a1b2c3d\n", false, {}},
        {"not a number", "abc /data/portal-runs/0a1b2c3d\n", false, {}},
        {"too large for 32 bits", "4294967296 /data/portal-runs/0a1b2c3d\n", false, {}},
        {"no blank", "4242\n", false, {}},
        {"tab instead of blank", "4242\t/data/portal-runs/0a1b2c3d\n", false, {}},
        {"listed but beyond signal range", "4294967295 /data/portal-runs/0a1b2c3d\n", true, {}},
        {"id 0 names no process", "0 x /data/portal-runs/0a1b2c3d\n", true, {}},
        {"a live run whose name begins with the path's",
         "9 browser --user-data-dir=/data/portal-runs/0a1b2c3d5/profile\n",
         false,
         {},
         {"/data/portal-runs/0a1b2c3d5"}},
        {"several",
         "1 init\n 2 a /data/portal-runs/0a1b2c3d\n3 b /data/portal-runs/0a1b2c3d/x\n",
         true,
         {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto match = match_stale_processes(c.output, k_dir, 1000, c.spared);
        EXPECT_EQ(match.found, c.found);
        EXPECT_THAT(match.to_kill, ElementsAreArray(c.to_kill));
    }
}

// A stand-in process lister that counts its runs and prints the given text.
struct FakeLister {
    TempDir dir;
    // Built from dir, so it has to be declared after it: members are initialised in declaration
    // order.
    std::filesystem::path counter = dir.path() / "runs";
    StaleScanSettings settings;
    int pauses = 0;

    explicit FakeLister(std::string_view output) {
        const auto listing = dir.write("listing", output);
        settings.ps_program = dir.write("ps",
                                        "#!/bin/sh\necho run >> '" + counter.string() + "'\ncat '" +
                                            listing.string() + "'\n",
                                        true)
                                  .string();
        settings.ps_args = {};
        // The lambda holds this, so a FakeLister must stay where it was built while its settings
        // are in use. Counting instead of sleeping spares the 20-pass case 20 x 100 ms = 2 s.
        settings.sleep = [this](std::chrono::milliseconds pause) {
            EXPECT_EQ(pause, std::chrono::milliseconds(100));
            ++pauses;
        };
    }
    int runs() const {
        // Before the first run there is no counter file; reading then fails at once and the count
        // is 0.
        std::ifstream in(counter);
        int lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        return lines;
    }
};

TEST(StaleScan, PassesEndWhenNothingMatchesOrAfterTheLast) {
    // The scan takes no own id as an argument, so the listing has to name the real one of the test
    // process.
    const std::string self = std::to_string(::getpid());
    struct Case {
        const char* name;
        std::string listing;
        std::string path;
        int runs;
        int pauses; // one after every pass that found a process, the last pass included
    } cases[] = {
        {"a process that never goes away", "4294967295 x /tmp/stale-target\n", "/tmp/stale-target",
         20, 20},
        {"nothing matches", "12 other\n", "/tmp/stale-target", 1, 0},
        {"only this process names it", self + " test /tmp/stale-target\n", "/tmp/stale-target", 1,
         0},
        {"an empty path does not scan", "4294967295 x /tmp/stale-target\n", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLister lister(c.listing);
        kill_stale_runtimes(c.path, std::nullopt, lister.settings);
        EXPECT_EQ(lister.runs(), c.runs);
        EXPECT_EQ(lister.pauses, c.pauses);
    }
}

TEST(StaleScan, MissingListerEndsTheScan) {
    StaleScanSettings settings;
    settings.ps_program = "/nonexistent/ps";
    kill_stale_runtimes("/tmp/stale-target", std::nullopt, settings); // returns, nothing else
}

TEST(StaleScan, KillsAProcessWhoseCommandLineNamesTheDirectory) {
    TempDir dir;
    const auto run_dir = dir.path() / "portal-runs" / "0a1b2c3d";
    SpawnOptions options;
    options.program = "/bin/sh";
    // The argument after the script becomes $0, which puts the directory into the shell's command
    // line. The loop keeps the shell itself running; given a single command, some shells replace
    // themselves with it, and the directory would be gone from the listing.
    options.args = {"-c", "while :; do sleep 1; done", run_dir.string()};
    options.stdin_mode = options.stdout_mode = options.stderr_mode = Stdio::Null;
    options.on_drop = OnDrop::KillGroup;
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error();

    // The parent directory of all runs names the process too.
    kill_stale_runtimes(dir.path() / "portal-runs", std::nullopt);
    const auto status = child->wait();
    EXPECT_EQ(status.signal, SIGKILL);
}

TEST(StaleScan, KillsTheProcessGroup) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "sleep 30 & wait"};
    options.stdin_mode = options.stdout_mode = options.stderr_mode = Stdio::Null;
    options.new_process_group = true;
    options.on_drop = OnDrop::KillGroup;
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error();
    // An empty path does not scan, so the kill can only come from the id.
    kill_stale_runtimes("", child->pid());
    EXPECT_EQ(child->wait().signal, SIGKILL);
}

TEST(OrphanScan, EndsWhatWorksInsideTheRunAndNothingBesideIt) {
    TempDir dir;
    const auto runs_dir = dir.path() / "portal-runs";
    const auto run_dir = runs_dir / "0a1b2c3d";
    std::filesystem::create_directories(run_dir / "state");
    std::filesystem::create_directories(runs_dir / "0a1b2c3d9");
    struct Case {
        const char* name;
        std::filesystem::path cwd;
        bool ended;
    } cases[] = {
        {"the run itself", run_dir, true},
        {"below it", run_dir / "state", true},
        {"a run whose name begins the same", runs_dir / "0a1b2c3d9", false},
        {"the directory of runs", runs_dir, false},
    };
    const UniqueFd run(::open(run_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(run);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = spawn(SpawnOptions{
            .program = "sleep",
            .args = {"600"},
            .working_directory = c.cwd.string(),
            .stdin_mode = Stdio::Null,
            .new_process_group = true,
            .on_drop = OnDrop::KillGroup,
        });
        ASSERT_TRUE(child) << child.error();
        kill_orphaned_runtimes(run.get());
        const auto status = c.ended ? ended_soon(*child) : child->try_wait();
        EXPECT_EQ(status.has_value(), c.ended);
        if (status) {
            EXPECT_EQ(status->signal, SIGKILL);
        }
    }
}

// The stand-in (see inside_run.cpp) leads a process group and works inside a left-over run; its
// group holds the scanner and the scanner's parent, which works there too, while the leader is
// no ancestor of theirs. The scan may end the leader alone: never the group, never the parent.
TEST(OrphanScan, SparesThisProcessItsAncestorsAndItsGroup) {
    TempDir dir;
    const auto run_dir = dir.path() / "portal-runs" / "0a1b2c3d";
    std::filesystem::create_directories(run_dir);
    auto leader = spawn(SpawnOptions{
        .program = PELLORA_INSIDE_RUN,
        .working_directory = run_dir.string(),
        .stdin_mode = Stdio::Null,
        .stdout_mode = Stdio::Pipe,
        .new_process_group = true,
        .on_drop = OnDrop::KillGroup,
    });
    ASSERT_TRUE(leader) << leader.error();
    // Read until every process of the group has let go of the pipe.
    std::string said;
    pollfd out{leader->stdout_pipe().get(), POLLIN, 0};
    char chunk[256];
    while (::poll(&out, 1, 30'000) == 1) {
        const ssize_t got = ::read(out.fd, chunk, sizeof chunk);
        if (got <= 0)
            break;
        said.append(chunk, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(said, "scanned\nparent alive\n");
    const auto status = ended_soon(*leader);
    ASSERT_TRUE(status) << "the leader works in the run and is no ancestor of the scanner";
    EXPECT_EQ(status->signal, SIGKILL);
}

} // namespace
} // namespace pellora::travik
