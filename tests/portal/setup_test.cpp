// The portal state as setup builds it, and the start-up purge: a stale process whose command
// line names an old run directory, and the processes of a run whose application process was
// killed, are ended and their runs removed before the first fill goes on, while the run of an
// application still running is left whole.
#include "portal/setup.hpp"

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "async/runtime.hpp"
#include "base/process.hpp"
#include "support/child_wait.hpp"
#include "support/desktop_fixture.hpp"
#include "support/process_table.hpp"

namespace pellora::portal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellora::testing::ended_soon;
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
    const auto ended = ended_soon(*stale);
    ASSERT_TRUE(ended) << "the stale process is gone";
    EXPECT_EQ(ended->signal, SIGKILL);
    EXPECT_FALSE(bystander->try_wait()) << "only processes naming the runs are killed";
    EXPECT_FALSE(slot_holds_a_job(*state->purge_slot)) << "later fills find the slot empty";
}

// A left-over run reached through a linked folder above the directory of runs (a linked home)
// is ended as any other. A directory of runs that is itself a link is removed, and nothing that
// works where it leads is touched.
TEST_F(StartupPurge, LinksAboveTheRunsAreFollowedButARunsLinkIsNot) {
    struct Case {
        const char* name;
        bool runs_is_link; // else a folder above the data directory is
        bool ended;
    } cases[] = {
        {"a linked home", false, true},
        {"a linked directory of runs", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto base = root / c.name;
        const auto real = base / "real";
        fs::create_directories(real);
        fs::path runs, run;
        if (c.runs_is_link) {
            fs::create_directories(base / "data");
            fs::create_directory_symlink(real, base / "data" / "portal-runs");
            runs = base / "data" / "portal-runs";
        } else {
            fs::create_directory_symlink(real, base / "home");
            runs = base / "home" / "data" / "portal-runs";
        }
        run = runs / "0a1b2c3d";
        fs::create_directories(run / "profile");
        pellora::testing::write_file(run / "profile" / "state.json", "{}");
        auto worker = spawn(SpawnOptions{
            .program = "sleep",
            .args = {"600"},
            .working_directory = run.string(),
            .stdin_mode = Stdio::Null,
            .new_process_group = true,
            .on_drop = OnDrop::KillGroup,
        });
        ASSERT_TRUE(worker) << worker.error();

        purge_run_dir(runs);

        EXPECT_FALSE(fs::exists(fs::symlink_status(runs))) << "the directory of runs goes";
        if (c.ended) {
            const auto ended = ended_soon(*worker);
            ASSERT_TRUE(ended) << "a process working inside the left-over run";
            EXPECT_EQ(ended->signal, SIGKILL);
        } else {
            EXPECT_FALSE(worker->try_wait()) << "a process working where the link leads";
            EXPECT_TRUE(fs::exists(real / "0a1b2c3d" / "profile" / "state.json"));
        }
    }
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

// The runtime of a run: a wrapper that starts three processes of its own, notes their ids in a
// file named by its own id, and becomes the fake runtime, with a command line that names no
// directory. The three: a member of its process group working outside the run directory, a
// worker inside it, and a helper started the way a browser is, whose shell ends at once, so that
// it is reparented while it keeps the group, works inside the run and names it on its command
// line.
constexpr std::string_view k_runtime_wrapper = R"(#!/bin/sh
notes="$RUN_NOTES/$$"
(cd / && exec sleep 600) </dev/null >/dev/null 2>&1 &
echo $! > "$notes"
sleep 600 </dev/null >/dev/null 2>&1 &
echo $! >> "$notes"
(python3 -c 'import time; time.sleep(600)' "$(pwd)/profile" </dev/null >/dev/null 2>&1 &
 echo $! >> "$notes")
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
        std::ifstream(root / "notes" / std::to_string(runtime_pid)) >> member_pid >> worker_pid >>
            helper_pid;
        EXPECT_GT(helper_pid, 0) << "the runtime noted its own processes";
        for (const auto& entry : fs::directory_iterator(data_dir / "portal-runs")) {
            if (fs::exists(entry.path() / "state") && process_running_in(runtime_pid, entry.path()))
                run_dir = entry.path();
        }
        EXPECT_FALSE(run_dir.empty()) << "the run directory of the runtime";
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
    std::vector<pid_t> processes() const {
        return {runtime_pid, member_pid, worker_pid, helper_pid};
    }

    pid_t runtime_pid = 0;
    pid_t member_pid = 0;
    pid_t worker_pid = 0;
    pid_t helper_pid = 0;
    fs::path run_dir;

  private:
    static bool process_running_in(pid_t pid, const fs::path& dir) {
        std::error_code ec;
        return fs::equivalent(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec), dir,
                              ec);
    }

    Child m_owner;
};

class StartupPurgeOfRuns : public StartupPurge {
  protected:
    void SetUp() override {
        StartupPurge::SetUp();
        fs::create_directories(root / "notes");
        fs::create_directories(root / "bin");
        pellora::testing::write_file(
            root / "scenario.json",
            R"({"tasks":{"task_start":[{"ok":true,"result":{"status":"human_required"}}]}})");
        const auto runtime = root / "bin" / "travik-runtime";
        pellora::testing::write_file(runtime, std::string(k_runtime_wrapper));
        fs::permissions(runtime, fs::perms::owner_all);
    }
};

// A second start leaves the run of a first instance whole, whatever its processes are; once
// that instance has been killed, the next start ends them all and removes every file.
TEST_F(StartupPurgeOfRuns, ALiveRunIsLeftWholeAndEndedOnceItsApplicationIsKilled) {
    OwnedRun first(root, data_dir);
    OwnedRun crashed(root, data_dir);
    ASSERT_FALSE(first.run_dir.empty());
    ASSERT_FALSE(crashed.run_dir.empty());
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

    // The start of a second instance.
    purge_run_dir(runs_dir);

    EXPECT_TRUE(first.application_running());
    for (pid_t pid : first.processes())
        EXPECT_TRUE(process_running(pid)) << pid << " of the live run is left";
    EXPECT_TRUE(fs::is_directory(first.run_dir / "state"));
    EXPECT_TRUE(fs::is_directory(first.run_dir / "profile"));
    for (pid_t pid : crashed.processes())
        EXPECT_TRUE(ends_soon(pid)) << pid << " of the run whose application was killed";
    EXPECT_FALSE(fs::exists(crashed.run_dir));

    // The first instance is killed too; the next start ends its run as well.
    first.kill_application();
    ASSERT_TRUE(process_running(first.runtime_pid));
    purge_run_dir(runs_dir);

    for (pid_t pid : first.processes())
        EXPECT_TRUE(ends_soon(pid)) << pid << " of the run, the reparented helper included";
    EXPECT_FALSE(fs::exists(fs::symlink_status(runs_dir)));
    for (auto& bystander : bystanders)
        EXPECT_FALSE(bystander.try_wait()) << "a similar name is not inside the runs";
}

} // namespace
} // namespace pellora::portal
