#include "travik/stale.hpp"

#include <csignal>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "base/process.hpp"
#include "temp_dir.hpp"

namespace pellora::travik {
namespace {

using ::testing::ElementsAreArray;
using testing::TempDir;

constexpr std::string_view k_dir = "/data/portal-runs/0a1b2c3d";

TEST(StaleMatch, PicksLinesThatNameThePath) {
    struct Case {
        const char* name;
        std::string output;
        bool found;
        std::vector<pid_t> to_kill;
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
        {"several",
         "1 init\n 2 a /data/portal-runs/0a1b2c3d\n3 b /data/portal-runs/0a1b2c3d/x\n",
         true,
         {2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto match = match_stale_processes(c.output, k_dir, 1000);
        EXPECT_EQ(match.found, c.found);
        EXPECT_THAT(match.to_kill, ElementsAreArray(c.to_kill));
    }
}

// A stand-in process lister that counts its runs and prints the given text.
struct FakeLister {
    TempDir dir;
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
        settings.sleep = [this](std::chrono::milliseconds pause) {
            EXPECT_EQ(pause, std::chrono::milliseconds(100));
            ++pauses;
        };
    }
    int runs() const {
        std::ifstream in(counter);
        int lines = 0;
        for (std::string line; std::getline(in, line);)
            ++lines;
        return lines;
    }
};

TEST(StaleScan, PassesEndWhenNothingMatchesOrAfterTheLast) {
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
    kill_stale_runtimes("", child->pid());
    EXPECT_EQ(child->wait().signal, SIGKILL);
}

TEST(OrphanScan, EndsWhatWorksInsideTheRunsUnlessAnInstanceOwnsIt) {
    TempDir dir;
    const auto runs_dir = dir.path() / "portal-runs";
    std::filesystem::create_directories(runs_dir / "0a1b2c3d");
    // A program that nothing runs: the process below descends from no instance of it.
    const auto other_application = dir.write("other-application", "", true);
    struct Case {
        const char* name;
        std::filesystem::path cwd;
        std::filesystem::path application;
        bool ended;
    } cases[] = {
        {"inside a run, no instance above it", runs_dir / "0a1b2c3d", other_application, true},
        {"the directory of runs itself", runs_dir, other_application, true},
        {"its parent, this process, is an instance", runs_dir / "0a1b2c3d", k_this_application,
         false},
        {"no application to compare with", runs_dir / "0a1b2c3d", "/nonexistent/application",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpawnOptions options;
        options.program = "sleep";
        options.args = {"600"};
        options.working_directory = c.cwd.string();
        options.stdin_mode = Stdio::Null;
        options.new_process_group = true;
        options.on_drop = OnDrop::KillGroup;
        auto child = spawn(options);
        ASSERT_TRUE(child) << child.error();
        kill_orphaned_runtimes(runs_dir, {}, c.application);
        auto status = child->try_wait();
        for (int i = 0; i < 1000 && c.ended && !status; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            status = child->try_wait();
        }
        EXPECT_EQ(status.has_value(), c.ended);
        if (status) {
            EXPECT_EQ(status->signal, SIGKILL);
        }
    }
}

} // namespace
} // namespace pellora::travik
