// The portal state as setup builds it, and the start-up purge of an earlier process's runs: a
// stale process whose command line names an old run directory is killed and the directory of all
// runs removed before the first fill goes on.
#include "portal/setup.hpp"

#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "async/runtime.hpp"
#include "base/process.hpp"
#include "support/desktop_fixture.hpp"

namespace pellora::portal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

} // namespace
} // namespace pellora::portal
