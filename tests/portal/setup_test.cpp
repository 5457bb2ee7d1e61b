// The portal state as setup builds it, and the start-up purge of an earlier process's runs: a
// stale process whose command line names an old run directory, and the daemon of a run whose
// application process was killed, are ended and the directory of all runs removed before the
// first fill goes on.
#include "portal/setup.hpp"

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "async/runtime.hpp"
#include "base/process.hpp"
#include "support/desktop_fixture.hpp"
#include "support/process_table.hpp"

namespace pellora::portal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellora::testing::process_running;

TEST(PortalServicesRecord, BasesRunsDirAndIssuer) {
    const auto services = travik::make_portal_services(
        "https://lumero.example", "https://accounts.example", "/opt/pellora/travik-runtime",
        "/home/u/.local/share/app.norvale.pellora");
    EXPECT_EQ(services.lumero_base, "https://lumero.example");
    EXPECT_EQ(services.account_base, "https://accounts.example");
    EXPECT_EQ(services.issuer, "https://accounts.example");
    EXPECT_EQ(services.runtime_path, "/opt/pellora/travik-runtime");
    EXPECT_EQ(services.runs_dir, "/home/u/.local/share/app.norvale.pellora/portal-runs");
}

class StartupPurge : public pellora::testing::DesktopFixture {
  protected:
    void SetUp() override {
        DesktopFixture::SetUp();
        data_dir = root / "data" / "app.norvale.pellora";
        runs_dir = data_dir / "portal-runs";
    }
    std::shared_ptr<PortalState> build() {
        return make_portal_state(travik::make_portal_services(
            "https://l.invalid", "https://a.invalid", root / "bin" / "travik-runtime", data_dir));
    }
    bool slot_holds_a_job(StartupPurgeSlot& slot) {
        auto guard = slot.mutex.try_lock();
        EXPECT_TRUE(guard) << "nothing else holds the slot";
        return slot.job.has_value();
    }
    // What the first fill does before it launches a runtime.
    void wait_as_the_first_fill(PortalState& state) {
        async::block_on(wait_for_startup_purge(*state.purge_slot));
    }

    fs::path data_dir, runs_dir;
};

TEST_F(StartupPurge, NoRunsDirectoryStartsNoJob) {
    auto state = build();
    EXPECT_EQ(state->services->runs_dir, runs_dir);
    EXPECT_FALSE(slot_holds_a_job(*state->purge_slot));
    EXPECT_TRUE(state->registry.fills.empty());
    wait_as_the_first_fill(*state); // returns at once
}

TEST_F(StartupPurge, AStaleRuntimeIsKilledAndTheRunsRemovedBeforeTheFirstFill) {
    const auto old_run = runs_dir / "0a1b2c3d";
    fs::create_directories(old_run / "profile");
    pellora::testing::write_file(old_run / "profile" / "state.json", "{}");
    // A process left behind by an earlier run, naming its run directory on its command line.
    auto stale = spawn(SpawnOptions{
        .program = "python3",
        .args = {"-c", "import sys, time; print('up', flush=True); time.sleep(600)", "--root",
                 old_run.string()},
        .stdin_mode = Stdio::Null,
        .stdout_mode = Stdio::Pipe,
        .on_drop = OnDrop::KillGroup,
    });
    ASSERT_TRUE(stale) << stale.error();
    // Left behind by an earlier process, it has long finished starting: wait until it runs.
    std::string up;
    for (char c = 0; c != '\n';) {
        ASSERT_EQ(::read(stale->stdout_pipe().get(), &c, 1), 1) << "the process ended early";
        up.push_back(c);
    }
    ASSERT_EQ(up, "up\n");
    // A bystander that names another directory stays alive.
    auto bystander = spawn(SpawnOptions{
        .program = "python3",
        .args = {"-c", "import time; time.sleep(600)", (root / "elsewhere").string()},
        .stdin_mode = Stdio::Null,
        .on_drop = OnDrop::KillGroup,
    });
    ASSERT_TRUE(bystander) << bystander.error();

    auto state = build();
    EXPECT_TRUE(slot_holds_a_job(*state->purge_slot));
    wait_as_the_first_fill(*state);

    EXPECT_FALSE(fs::exists(fs::symlink_status(runs_dir)));
    std::optional<ExitStatus> ended;
    for (int i = 0; i < 1000 && !ended; ++i) {
        ended = stale->try_wait();
        if (!ended)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(ended) << "the stale process is gone";
    EXPECT_EQ(ended->signal, SIGKILL);
    EXPECT_FALSE(bystander->try_wait()) << "only processes naming the runs are killed";
    EXPECT_FALSE(slot_holds_a_job(*state->purge_slot)) << "later fills find the slot empty";
}

TEST_F(StartupPurge, ARunsDirectoryThatIsALinkIsRemovedButNotItsTarget) {
    const auto target = root / "target";
    fs::create_directories(target / "keep");
    fs::create_directories(data_dir);
    fs::create_directory_symlink(target, runs_dir);
    auto state = build();
    wait_as_the_first_fill(*state);
    EXPECT_FALSE(fs::exists(fs::symlink_status(runs_dir)));
    EXPECT_TRUE(fs::is_directory(target / "keep"));
}

TEST_F(StartupPurge, ADanglingLinkStartsNoJob) {
    fs::create_directories(data_dir);
    fs::create_directory_symlink(root / "gone", runs_dir);
    auto state = build();
    EXPECT_FALSE(slot_holds_a_job(*state->purge_slot));
    EXPECT_TRUE(fs::is_symlink(runs_dir));
}

TEST_F(StartupPurge, ASlotThatIsHeldGetsNoHandleAndTheJobStillRuns) {
    fs::create_directories(runs_dir / "old");
    StartupPurgeSlot slot;
    {
        auto held = slot.mutex.try_lock();
        ASSERT_TRUE(held);
        start_startup_purge(slot, runs_dir);
    }
    EXPECT_FALSE(slot.job);
    // The job runs on unobserved; wait for its end by its effect.
    for (int i = 0; i < 600 && fs::exists(runs_dir); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(runs_dir));
}

// Killed processes that are not the test's children are reaped by someone else, if at all.
bool ends_soon(pid_t pid) {
    for (int i = 0; i < 1000 && process_running(pid); ++i)
        std::this_thread::sleep_for(10ms);
    return !process_running(pid);
}

// The runtime of a run: a wrapper that starts two processes of its own, a member of its process
// group working outside the run directory and a worker inside it, notes their ids in a file named
// by its own id, and becomes the fake runtime, with a command line that names no directory.
constexpr std::string_view k_runtime_wrapper = R"(#!/bin/sh
(cd / && exec sleep 600) </dev/null >/dev/null 2>&1 &
echo $! > "$RUN_NOTES/$$"
sleep 600 </dev/null >/dev/null 2>&1 &
echo $! >> "$RUN_NOTES/$$"
exec python3 ')" PELLORA_SOURCE_DIR R"(/tests/fakes/travik_runtime.py'
)";

// A run as an application process owns it: the stand-in application launches the runtime in
// root/bin as a fill does and starts a task in it. Whatever is still running is killed when the
// run is released.
class OwnedRun {
  public:
    OwnedRun(const fs::path& root, const fs::path& data_dir) {
        auto started = spawn(SpawnOptions{
            .program = PELLORA_STALE_OWNER,
            .set_env = {{"STALE_OWNER_RUNTIME", (root / "bin" / "travik-runtime").string()},
                        {"STALE_OWNER_DATA", data_dir.string()},
                        {"RUN_NOTES", (root / "notes").string()},
                        {"TRAVIK_FAKE_SCENARIO", (root / "scenario.json").string()}},
            .stdin_mode = Stdio::Null,
            .stdout_mode = Stdio::Pipe,
            .on_drop = OnDrop::KillGroup,
        });
        if (!started) {
            ADD_FAILURE() << started.error();
            return;
        }
        m_owner = std::move(*started);
        std::string line;
        for (char c = 0; c != '\n';) {
            if (::read(m_owner.stdout_pipe().get(), &c, 1) != 1) {
                ADD_FAILURE() << "the application ended before its task was started";
                return;
            }
            line.push_back(c);
        }
        runtime_pid = std::stoi(line);
        std::ifstream(root / "notes" / std::to_string(runtime_pid)) >> member_pid >> worker_pid;
        EXPECT_GT(worker_pid, 0) << "the runtime noted its own processes";
    }
    ~OwnedRun() {
        if (runtime_pid > 0)
            ::kill(-runtime_pid, SIGKILL);
    }

    // As a crash would: the runtime is left, and its parent is now init or a subreaper.
    void kill_application() {
        m_owner.kill();
        EXPECT_EQ(m_owner.wait().signal, SIGKILL);
    }
    bool application_running() { return !m_owner.reaped() && !m_owner.try_wait(); }

    pid_t runtime_pid = 0;
    pid_t member_pid = 0;
    pid_t worker_pid = 0;

  private:
    Child m_owner;
};

TEST_F(StartupPurge, TheRunOfAKilledApplicationEndsWithItsGroupAndOthersAreLeft) {
    fs::create_directories(root / "notes");
    fs::create_directories(root / "bin");
    pellora::testing::write_file(
        root / "scenario.json",
        R"({"tasks":{"task_start":[{"ok":true,"result":{"status":"human_required"}}]}})");
    const auto runtime = root / "bin" / "travik-runtime";
    pellora::testing::write_file(runtime, std::string(k_runtime_wrapper));
    fs::permissions(runtime, fs::perms::owner_all);

    OwnedRun crashed(root, data_dir);
    OwnedRun live(root, data_dir);
    ASSERT_GT(crashed.runtime_pid, 0);
    ASSERT_GT(live.runtime_pid, 0);
    // Working in folders whose names only begin like the directory of runs.
    std::vector<Child> bystanders;
    for (const char* name : {"portal-runs-old", "portal-runs2"}) {
        fs::create_directories(data_dir / name);
        auto bystander = spawn(SpawnOptions{
            .program = "sleep",
            .args = {"600"},
            .working_directory = (data_dir / name).string(),
            .stdin_mode = Stdio::Null,
            .new_process_group = true,
            .on_drop = OnDrop::KillGroup,
        });
        ASSERT_TRUE(bystander) << bystander.error();
        bystanders.push_back(std::move(*bystander));
    }

    crashed.kill_application();
    ASSERT_TRUE(process_running(crashed.runtime_pid)) << "the runtime outlives its application";

    // The stand-in is the application whose live instances own their runs.
    purge_run_dir(runs_dir, {}, PELLORA_STALE_OWNER);

    EXPECT_FALSE(fs::exists(fs::symlink_status(runs_dir)));
    EXPECT_TRUE(ends_soon(crashed.runtime_pid)) << "the runtime of the killed application";
    EXPECT_TRUE(ends_soon(crashed.member_pid)) << "the rest of its process group";
    EXPECT_TRUE(ends_soon(crashed.worker_pid));
    EXPECT_TRUE(live.application_running());
    EXPECT_TRUE(process_running(live.runtime_pid))
        << "a runtime whose application still runs is left";
    EXPECT_TRUE(process_running(live.member_pid));
    EXPECT_TRUE(process_running(live.worker_pid)) << "and so are the processes of that runtime";
    for (auto& bystander : bystanders)
        EXPECT_FALSE(bystander.try_wait()) << "a similar name is not inside the runs";
}

} // namespace
} // namespace pellora::portal
