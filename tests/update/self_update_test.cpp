// When the application asks the facility, against the loopback release store: the check lock,
// the staged update, the periodic and focus tasks with their standard-error lines, and the
// installation with its put-back. The store's request counts show what was downloaded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "async/runtime.hpp"
#include "support/result_matchers.hpp"
#include "update/self_update.hpp"
#include "update_support.hpp"

namespace pellora::update {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using pellora::testing::k_manifest_path;
using pellora::testing::MinisignKey;
using pellora::testing::package_path;
using pellora::testing::publish;
using pellora::testing::ReleaseStore;
using pellora::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Waits (10 s at most) until the predicate holds, for what another thread is doing.
template <class Predicate> bool eventually(Predicate predicate) {
    const auto deadline = Clock::now() + 10s;
    // The predicate is tried before the deadline is looked at, so a condition that already holds
    // returns true without sleeping.
    while (!predicate()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Ticks that the test gives one at a time; it sees each time the task asks for one.
class ManualTicks {
  public:
    ManualTicks() {
        // One call makes both ends of the channel, so the members are filled in the body rather
        // than in an initializer list.
        auto [sender, receiver] = async::unbounded_channel<int>();
        m_sender.emplace(std::move(sender));
        m_receiver = std::make_shared<async::Receiver<int>>(std::move(receiver));
    }

    // The ticker keeps a pointer to this object, so the ManualTicks must outlive the task that
    // uses it.
    std::function<async::Task<Ticker>(Clock::duration)> factory() {
        return [this](Clock::duration period) -> async::Task<Ticker> {
            m_period = period;
            co_return Ticker([this]() -> async::Task<void> {
                // Counting comes before waiting. When asked() reaches n, the task has finished
                // what it did after tick n - 1 and is about to wait for tick n, which lets a test
                // check results without a race.
                ++m_asked;
                co_await m_receiver->recv();
            });
        };
    }

    // The channel is unbounded, so a tick given before the task asks is kept for it.
    void give() { m_sender->send(1); }
    int asked() const { return m_asked.load(); }
    Clock::duration period() const { return m_period; }

  private:
    std::optional<async::Sender<int>> m_sender;
    std::shared_ptr<async::Receiver<int>> m_receiver;
    std::atomic<int> m_asked{0};
    // Not atomic: it is written before the first increment of m_asked, so a test may read it once
    // it has seen asked() reach 1.
    Clock::duration m_period{};
};

// The application as the tasks see it: a real facility and PendingUpdate, the page's events
// and the standard-error lines recorded, a restart that only counts.
class TestHost final : public UpdateHost {
  public:
    TestHost(bool enabled, UpdaterSettings settings)
        : m_pending(enabled), m_facility(std::move(settings)) {
        // The clock reads the member anew at each call, so a test moves time by assigning to now.
        schedule.now = [this] { return now.load(); };
    }

    PendingUpdate& pending() override { return m_pending; }

    Result<Updater> prepare_updater() override {
        {
            std::unique_lock lock(m_mutex);
            // The flag is raised before the wait, so a test can tell that the preparation has been
            // reached. Waiting gives up the mutex, which release_preparation needs; without a hold
            // the wait ends at once.
            preparing = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !hold_preparation; });
        }
        // An exception, not an error Result: this is how a test makes the installation job itself
        // break.
        if (panic_in_preparation)
            throw std::runtime_error("the installer broke down");
        return m_facility.prepare();
    }

    void emit(std::string event, nlohmann::json payload) override {
        const std::lock_guard lock(m_mutex);
        events.emplace_back(std::move(event), std::move(payload));
    }

    async::Task<void> restart(RestartPlan plan) override {
        {
            const std::lock_guard lock(m_mutex);
            // Just the executable's path is kept. The coroutine then returns, so the test process
            // goes on and can look at the outcome.
            restarted_into = std::move(plan.executable);
        }
        ++restarts;
        co_return;
    }

    void print_line(const std::string& line) override {
        const std::lock_guard lock(m_mutex);
        lines.push_back(line);
    }

    // Call this before starting the work to be held. An earlier preparation leaves the preparing
    // flag set, and without clearing it wait_until_preparing would return for that old one. The
    // hold lasts until release_preparation.
    void hold_next_preparation() {
        const std::lock_guard lock(m_mutex);
        hold_preparation = true;
        preparing = false;
    }
    void release_preparation() {
        const std::lock_guard lock(m_mutex);
        hold_preparation = false;
        m_changed.notify_all();
    }
    bool wait_until_preparing() {
        std::unique_lock lock(m_mutex);
        // The predicate also covers a preparation that began before this call; false means none
        // began within 10 s.
        return m_changed.wait_for(lock, 10s, [this] { return preparing; });
    }
    std::vector<std::string> printed() {
        // A copy is returned under the lock, so a test can examine it while a task goes on adding
        // lines.
        const std::lock_guard lock(m_mutex);
        return lines;
    }
    std::vector<std::pair<std::string, json>> emitted() {
        const std::lock_guard lock(m_mutex);
        return events;
    }

    // Tests jump it forward, for example to 5000 s, and compare it with last_check_time, so no
    // real time has to pass.
    std::atomic<Clock::time_point> now{Clock::time_point(1000s)};
    std::atomic<int> restarts{0};
    std::filesystem::path restarted_into;
    bool panic_in_preparation = false;

  private:
    bool hold_preparation = false;
    bool preparing = false;
    PendingUpdate m_pending;
    UpdateFacility m_facility;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, json>> events;
};

// The key pair is shared by the suite, while the store and the install folder are new for each
// test. Request counts therefore start at zero and one test's installation cannot show up in
// another.
class SelfUpdate : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        keys = new TempDir();
        key = new MinisignKey(keys->path() / "key");
    }
    static void TearDownTestSuite() {
        delete key;
        delete keys;
    }

    void SetUp() override {
        // The old contents differ from those in the package, so reading a file back shows whether
        // it was replaced.
        pellora::testing::write_bytes(install.path() / "pellora-desktop", "old program");
        pellora::testing::write_bytes(install.path() / "travik-runtime", "old runtime");
    }

    std::shared_ptr<TestHost> make_host(bool enabled = true) const {
        // The updater fills in {{target}} and {{arch}}, and the request then arrives at
        // k_manifest_path. With 0.1.8 as the current version, a published 0.2.0 is an update and a
        // published 0.1.8 is not.
        return std::make_shared<TestHost>(
            enabled, UpdaterSettings{.endpoint = store.url("/{{target}}/{{arch}}/latest.json"),
                                     .pubkey = key->public_key_base64(),
                                     .current_version = "0.1.8",
                                     .install = {install.path(), "pellora-desktop"}});
    }

    int manifest_hits() const { return store.hits(k_manifest_path); }
    int package_hits(const std::string& version = "0.2.0") const {
        return store.hits(package_path(version));
    }

    static TempDir* keys;
    static MinisignKey* key;
    ReleaseStore store;
    TempDir install;
    const std::string package = pellora::testing::make_tar_gz(
        {{"travik-runtime", "new runtime"}, {"pellora-desktop", "new program"}});
};
TempDir* SelfUpdate::keys = nullptr;
MinisignKey* SelfUpdate::key = nullptr;

ordered_json reply_of(const std::shared_ptr<TestHost>& host) {
    // An error becomes a JSON string starting with "error: ", while a successful reply is an
    // object. One comparison thus covers both outcomes without mixing them up.
    auto reply = async::block_on(check_for_update(host));
    return reply ? *reply : ordered_json("error: " + reply.error());
}

const ordered_json k_up_to_date = {{"status", "up_to_date"}};
// The list of pairs becomes an object, and ordered_json keeps status ahead of version, which the
// comparisons with dumped text rely on.
const ordered_json k_ready = {{"status", "ready"}, {"version", "0.2.0"}};

TEST_F(SelfUpdate, DisabledAsksNothingAndPrintsNothing) {
    // A newer release is there to be found, so zero manifest requests at the end show that the
    // disabled state stopped the check.
    publish(store, *key, "0.2.0", package);
    auto host = make_host(false);
    EXPECT_EQ(reply_of(host).dump(), R"({"status":"disabled"})");
    async::block_on(focus_update_check(host));
    EXPECT_ERROR(async::block_on(install_update(host)), "no downloaded update");
    EXPECT_EQ(pending_version(host->pending()), std::nullopt);
    EXPECT_EQ(last_check_time(host->pending()), std::nullopt);
    EXPECT_TRUE(host->printed().empty());
    EXPECT_EQ(manifest_hits(), 0);
}

TEST_F(SelfUpdate, UpToDateRecordsTheCheck) {
    auto host = make_host();
    // The store can say "nothing new" in two ways: status 204, or a manifest naming the version
    // already installed.
    for (const bool no_content : {true, false}) {
        if (no_content)
            store.answer_status(k_manifest_path, 204);
        else
            publish(store, *key, "0.1.8", package);
        // The two rounds use different times, so the record left by the first cannot satisfy the
        // second.
        host->now = Clock::time_point(no_content ? 2000s : 3000s);
        EXPECT_EQ(reply_of(host).dump(), R"({"status":"up_to_date"})");
        EXPECT_EQ(last_check_time(host->pending()), host->now.load());
    }
    EXPECT_EQ(pending_version(host->pending()), std::nullopt);
    EXPECT_TRUE(host->emitted().empty());
}

TEST_F(SelfUpdate, ReadyOnceThenAnsweredFromTheStagedUpdate) {
    publish(store, *key, "0.2.0", package);
    auto host = make_host();
    EXPECT_EQ(reply_of(host).dump(), R"({"status":"ready","version":"0.2.0"})");
    EXPECT_EQ(host->emitted(),
              (std::vector<std::pair<std::string, json>>{{"update-ready", "0.2.0"}}));
    EXPECT_EQ(pending_version(host->pending()), "0.2.0");
    {
        // The staged update is read under its mutex, and the block gives the mutex up before the
        // next check is asked for.
        const std::lock_guard lock(host->pending().staged_mutex);
        EXPECT_EQ(pellora::testing::text_of(host->pending().staged->package), package);
    }
    const auto first_check = last_check_time(host->pending());

    // Asked again, even with a newer release in the store: the staged update answers.
    publish(store, *key, "0.3.0", package);
    // The clock moves so that an unwanted new check would show as a changed last check time.
    host->now = Clock::time_point(5000s);
    EXPECT_EQ(reply_of(host), k_ready);
    // Index 2 is the ready outcome. Passing false is the way the tasks ask: they do not wait for a
    // running check.
    EXPECT_EQ(async::block_on(check_and_stage_update(host, false)).value().index(), 2u);
    EXPECT_EQ(manifest_hits(), 1);
    EXPECT_EQ(package_hits(), 1);
    EXPECT_EQ(last_check_time(host->pending()), first_check);
    EXPECT_EQ(host->emitted().size(), 1u);
    EXPECT_TRUE(host->printed().empty());
}

// While one check downloads: the command waits for it and answers with its version, and a task
// ends at once as UpToDate without recording or printing anything.
TEST_F(SelfUpdate, ChecksWhileAnotherDownloads) {
    publish(store, *key, "0.2.0", package);
    // Holding back the package's answer keeps the first check in the middle of its download, with
    // the check lock taken.
    store.hold(package_path("0.2.0"));
    auto host = make_host();
    auto running = async::spawn(check_and_stage_update(host, false));
    // Once the package is requested, the first check surely has the lock and is done with the
    // manifest. Starting the others earlier could let one of them become the downloading check.
    ASSERT_TRUE(store.wait_for_hits(package_path("0.2.0"), 1));
    // The time is already recorded here, while the download is still unfinished.
    const auto recorded = last_check_time(host->pending());
    ASSERT_TRUE(recorded);

    std::atomic<bool> answered = false;
    // The lambda captures nothing and takes the host as a parameter, because the lambda object is
    // gone after this statement while its coroutine runs on. Parameters live in the coroutine's
    // frame; answered is a reference, so the command has to be joined before this test returns.
    auto command =
        async::spawn([](std::shared_ptr<TestHost> host,
                        std::atomic<bool>& answered) -> async::Task<Result<ordered_json>> {
            auto reply = co_await check_for_update(host);
            answered = true;
            co_return reply;
        }(host, answered));

    // Had the turned-away task recorded its check, the time would now read 9000 s.
    host->now = Clock::time_point(9000s);
    const auto task = async::block_on(check_and_stage_update(host, false));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->index(), 1u) << "UpToDate while another check holds the lock";
    EXPECT_EQ(last_check_time(host->pending()), recorded);
    EXPECT_FALSE(answered) << "the command waits for the running check";

    store.open(package_path("0.2.0"));
    const auto first = async::block_on(running.join());
    // Two results are nested: the outer tells whether the spawned job ended properly, the inner
    // whether the check succeeded. The value is therefore reached with two dereferences.
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(std::get<Ready>(**first).version, "0.2.0");
    const auto reply = async::block_on(command.join());
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ(**reply, k_ready);

    // Three callers asked, yet there was one manifest request, one download and one event.
    EXPECT_EQ(manifest_hits(), 1);
    EXPECT_EQ(package_hits(), 1);
    EXPECT_EQ(host->emitted().size(), 1u);
    EXPECT_EQ(last_check_time(host->pending()), recorded);
    EXPECT_TRUE(host->printed().empty());
}

// A check the command waited for that found nothing: the command runs a check of its own.
TEST_F(SelfUpdate, AWaitingCommandChecksAgainWhenTheOtherFoundNothing) {
    store.answer_status(k_manifest_path, 204);
    // The manifest itself is held here, so the first check stays unfinished with its answer still
    // open.
    store.hold(k_manifest_path);
    auto host = make_host();
    auto running = async::spawn(check_and_stage_update(host, false));
    ASSERT_TRUE(store.wait_for_hits(k_manifest_path, 1));
    auto command = async::spawn(check_for_update(host));
    // It does not matter whether the command has reached the lock by now. It either waits and then
    // checks, or comes later and checks, so the store sees two manifest requests both ways.
    store.open(k_manifest_path);
    ASSERT_TRUE(async::block_on(running.join()));
    const auto reply = async::block_on(command.join());
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ(**reply, k_up_to_date);
    EXPECT_EQ(manifest_hits(), 2);
}

TEST_F(SelfUpdate, FailedDownloadsStageNothing) {
    auto host = make_host();
    publish(store, *key, "0.2.0", package);
    // The manifest still offers 0.2.0 and just the package is missing, so the failure comes after
    // the check has been recorded.
    store.answer_status(package_path("0.2.0"), 404);
    EXPECT_EQ(reply_of(host), "error: Download request failed with status: 404");
    EXPECT_EQ(last_check_time(host->pending()), host->now.load());

    // A package that does not match its signature.
    publish(store, *key, "0.2.0", package);
    // The published signature covers the package without "tail", so the download succeeds and the
    // verification fails.
    store.put(package_path("0.2.0"), package + "tail");
    EXPECT_EQ(reply_of(host), "error: the update package does not match its signature");

    // A manifest without a signature never reaches the download.
    store.put(k_manifest_path,
              json{{"version", "0.2.0"}, {"url", store.url(package_path("0.2.0"))}}.dump());
    EXPECT_EQ(reply_of(host), "error: the release manifest has no string `signature`");
    // The two requests are the 404 and the package with the wrong content; the manifest without a
    // signature added none.
    EXPECT_EQ(package_hits(), 2);

    EXPECT_EQ(pending_version(host->pending()), std::nullopt);
    EXPECT_TRUE(host->emitted().empty());
    EXPECT_TRUE(host->printed().empty()) << "a command answers; it prints nothing";
}

TEST_F(SelfUpdate, PeriodicChecksUntilAnUpdateIsStaged) {
    store.answer_status(k_manifest_path, 500);
    auto host = make_host();
    ManualTicks ticks;
    // The ticks have to be in place before the task is spawned, since the task takes its interval
    // from the schedule.
    host->schedule.start_interval = ticks.factory();
    auto task = async::spawn(periodic_update_check(host));

    // The first check fails at once; the interval's first tick is not a check.
    ASSERT_TRUE(eventually([&] { return ticks.asked() == 1; }));
    // 14400 s is four hours.
    EXPECT_EQ(ticks.period(), 14400s);
    ticks.give();
    // The second request for a tick shows that the task is past the first one, so the unchanged
    // manifest count below is final.
    ASSERT_TRUE(eventually([&] { return ticks.asked() == 2; }));
    EXPECT_EQ(manifest_hits(), 1);
    EXPECT_THAT(host->printed(),
                ElementsAre("update check failed: the release manifest request failed with "
                            "status: 500"));

    ticks.give();
    ASSERT_TRUE(eventually([&] { return ticks.asked() == 3; }));
    EXPECT_EQ(manifest_hits(), 2);
    EXPECT_EQ(host->printed().size(), 2u);
    // A failure at a tick has the prefix "periodic", which sets it apart from the failure of the
    // check made at the start.
    EXPECT_EQ(host->printed().back(),
              "periodic update check failed: the release manifest request failed with status: 500");

    publish(store, *key, "0.2.0", package);
    ticks.give();
    ASSERT_TRUE(eventually([&] { return ticks.asked() == 4; }));
    EXPECT_EQ(pending_version(host->pending()), "0.2.0");

    // At the next tick an update is staged: the task ends without asking the store.
    ticks.give();
    ASSERT_TRUE(async::block_on(task.join()));
    // The three requests are the check at the start and those at the second and third ticks; the
    // first and fourth ticks made none.
    EXPECT_EQ(manifest_hits(), 3);
    EXPECT_EQ(package_hits(), 1);
    EXPECT_EQ(host->printed().size(), 2u);
}

TEST_F(SelfUpdate, FocusCheckFailureIsOneLine) {
    // This host asks loopback port 9 instead of the store. The test relies on nothing listening
    // there, so the request fails without any HTTP status.
    auto host = std::make_shared<TestHost>(
        true, UpdaterSettings{.endpoint = "http://127.0.0.1:9/{{target}}/{{arch}}/latest.json",
                              .pubkey = key->public_key_base64(),
                              .current_version = "0.1.8",
                              .install = {install.path(), "pellora-desktop"}});
    async::block_on(focus_update_check(host));
    const auto lines = host->printed();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("focus update check failed: "));
    // What follows the prefix depends on the connection error, so the test asks just that there is
    // something.
    EXPECT_GT(lines[0].size(), std::string("focus update check failed: ").size());
    // A failed check still counts for the focus rule.
    EXPECT_EQ(last_check_time(host->pending()), host->now.load());
}

TEST_F(SelfUpdate, InstallPutsBackOnFailureAndRestartsOnSuccess) {
    publish(store, *key, "0.2.0", package);
    auto host = make_host();
    ASSERT_EQ(reply_of(host), k_ready);

    // A folder where the runtime goes makes the installation fail; the update is staged again.
    std::filesystem::remove(install.path() / "travik-runtime");
    std::filesystem::create_directory(install.path() / "travik-runtime");
    EXPECT_ERROR(async::block_on(install_update(host)),
                 "cannot replace the folder travik-runtime with a file");
    // Installing takes the update out of the staged place, so finding it here means that the
    // failure put it back.
    EXPECT_EQ(pending_version(host->pending()), "0.2.0");
    EXPECT_EQ(host->restarts.load(), 0);
    // The package also holds a new program, yet the old one is still there: this failure did not
    // leave a half-replaced installation.
    EXPECT_EQ(pellora::testing::read_bytes(install.path() / "pellora-desktop"), "old program");

    // Retried: the same package installs, without a second download, and the program restarts.
    // While the installation runs, nothing is staged.
    std::filesystem::remove(install.path() / "travik-runtime");
    // The hold has to be set before the installation is spawned, or the preparation could run
    // through before the test looks.
    host->hold_next_preparation();
    auto installing = async::spawn(install_update(host));
    ASSERT_TRUE(host->wait_until_preparing());
    // The update has been taken out before the preparation begins, so a second install request at
    // this point would find nothing to install.
    EXPECT_EQ(pending_version(host->pending()), std::nullopt);
    host->release_preparation();
    const auto installed = async::block_on(installing.join());
    // The message comes from whichever layer failed: the installation's own error if the job ended
    // properly, otherwise the job's error.
    ASSERT_TRUE(installed && *installed) << (installed ? installed->error() : installed.error());
    EXPECT_EQ(host->restarts.load(), 1);
    EXPECT_EQ(host->restarted_into, install.path() / "pellora-desktop");
    EXPECT_EQ(pellora::testing::read_bytes(install.path() / "pellora-desktop"), "new program");
    EXPECT_EQ(pellora::testing::read_bytes(install.path() / "travik-runtime"), "new runtime");
    // One download served both the failed attempt and the retry.
    EXPECT_EQ(package_hits(), 1);
    EXPECT_EQ(pending_version(host->pending()), std::nullopt);
    EXPECT_ERROR(async::block_on(install_update(host)), "no downloaded update");
}

// The installed executable cannot be started: the installation stays, the error is the answer
// and the restart is never asked for, so the windows stay.
TEST_F(SelfUpdate, ARestartThatCannotBePreparedIsAnsweredAndTearsNothingDown) {
    // The program's archive entry has mode 0644, without an execute bit, so its files can be
    // installed but the program cannot be started.
    publish(store, *key, "0.2.0",
            pellora::testing::make_tar_gz(
                {{"travik-runtime", "new runtime"}, {"pellora-desktop", "new program", {}, 0644}}));
    auto host = make_host();
    ASSERT_EQ(reply_of(host), k_ready);
    const auto result = async::block_on(install_update(host));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cannot start " + (install.path() / "pellora-desktop").string() +
                                  ": Permission denied (os error 13)");
    EXPECT_EQ(host->restarts.load(), 0);
    // The files are replaced before the restart is prepared, so the new program is in place
    // although the call answers with an error.
    EXPECT_EQ(pellora::testing::read_bytes(install.path() / "pellora-desktop"), "new program");
    // Unlike after a failed installation, the update is not staged again, because it is already
    // installed.
    EXPECT_EQ(pending_version(host->pending()), std::nullopt);
}

TEST_F(SelfUpdate, AnInstallationJobThatBreaksLosesTheUpdate) {
    publish(store, *key, "0.2.0", package);
    auto host = make_host();
    ASSERT_EQ(reply_of(host), k_ready);
    // Set after the check has staged its update, because the flag makes any preparation throw.
    host->panic_in_preparation = true;
    // The exception does not escape from block_on; it arrives as an error result, of which the
    // test asks just that its text is not empty.
    const auto result = async::block_on(install_update(host));
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().empty());
    // The update was taken out before the job broke, and this path does not put it back, in
    // contrast to an installation that returns an error.
    EXPECT_EQ(pending_version(host->pending()), std::nullopt);
    EXPECT_EQ(host->restarts.load(), 0);
}

} // namespace
} // namespace pellora::update
