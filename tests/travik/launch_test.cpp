/*
 * Launches a runtime daemon through `launch_runtime`, ends it through `shutdown_host`, and checks
 * from outside what happened. The fixture replaces the runtime with a shell wrapper around a
 * Python fake that a JSON scenario steers, so `scenario` must run before `launch`, and `shutdown`
 * then consumes the handle. Evidence comes from three places: the event log, the file with the
 * daemon's process id, and the run directories on disk. The log outlives a launch, so loops that
 * compare its whole contents remove it before each case. The tests at the end work without the
 * fixture, on the daemon's supervision, the runtime's path and the token claims.
 */
#include "travik/launch.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/stat.h>

#include "async/race.hpp"
#include "async/runtime.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "support/process_table.hpp"
#include "temp_dir.hpp"

namespace pellora::travik {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;

constexpr auto k_ms = [](int n) { return std::chrono::milliseconds(n); };

// Limits short enough for tests, long enough for a Python start on a busy machine.
LaunchTimings test_timings() {
    // Limits not set here, such as `doctor_limit`, keep their defaults; a test that depends on one
    // sets it itself.
    LaunchTimings timings;
    timings.ready_limit = std::chrono::seconds(10);
    timings.shutdown_request_limit = std::chrono::seconds(5);
    timings.shutdown_exit_limit = std::chrono::seconds(5);
    return timings;
}

// Our own child, ended and reaped: the id names no process any more.
bool reaped(std::uint32_t pid) {
    // Signal 0 delivers nothing and just looks the process up. The lookup still succeeds for a
    // zombie, so ESRCH shows that the process was waited for, not merely that it ended.
    return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

// A negative id addresses a whole process group, and ESRCH then means that no member is left.
// Callers pass the daemon's process id, which is also the group's id when the daemon leads its own
// group.
bool group_empty(std::uint32_t pgid) {
    return ::kill(-static_cast<pid_t>(pgid), 0) == -1 && errno == ESRCH;
}

// Gives each test its own temporary directory, services and claims. Tests adjust `services` or the
// timings before calling `launch`, which works on copies, so the same fixture can launch several
// times in a row.
class Launch : public ::testing::Test {
  protected:
    // Declared first because members are initialised in declaration order and the two paths below
    // are built from it.
    TempDir dir;
    // Holds one JSON object per line, each with an `event` member that names its kind; `events`
    // reads it back.
    fs::path log = dir.path() / "events.log";
    fs::path pid_file = dir.path() / "runtime.pid";
    PortalServices services;
    // These two values come back in the config the fake logs, where the first test compares them.
    TokenClaims claims{"user-ref-1", "account-ref-1"};

    void SetUp() override {
        services.account_base = "https://accounts.example";
        services.issuer = "https://accounts.example";
        // Neither `data` nor `portal-runs` is created here. The launch does that itself, so the
        // existence of `runs_dir` tells a test how far a failed launch got.
        services.runs_dir = dir.path() / "data" / "portal-runs";
        services.runtime_path = dir.path() / "travik-runtime";
    }

    // Writes the scenario and the runtime executable that runs the fake with it. The wrapper
    // notes its process id (which the fake keeps through exec) before the slow Python start, so
    // a daemon that is killed early is still known.
    void scenario(json settings) {
        // For `scenario({})` the settings are a null value, which `operator[]` turns into an
        // object, so the log path is present in every scenario.
        settings["log"] = log.string();
        // Without this an id from an earlier launch would stay readable, and `started_pid` could
        // not show that no daemon was started this time.
        fs::remove(pid_file);
        const auto file = dir.write("scenario.json", settings.dump());
        dir.write("travik-runtime",
                  "#!/bin/sh\necho $$ > '" + pid_file.string() +
                      "'\nexec env PYTHONIOENCODING=utf-8 python3 '" PELLORA_SOURCE_DIR
                      "/tests/fakes/travik_runtime.py' '" +
                      file.string() + "'\n",
                  true);
    }

    // Runs the launch to its end on the calling thread and returns the handle or the failure. The
    // default timings suit a start that should succeed; tests of a limit pass their own.
    std::expected<HostClient, LaunchFailure> launch(LaunchTimings timings = test_timings()) {
        // block_on needs a result type with a default value.
        auto run = [](PortalServices services, TokenClaims claims, LaunchTimings timings)
            -> async::Task<std::optional<std::expected<HostClient, LaunchFailure>>> {
            // The lambda captures nothing: its arguments live in the coroutine's frame, so they
            // stay valid across suspensions whatever becomes of the lambda object.
            co_return co_await launch_runtime(std::move(services), std::move(claims), timings);
        };
        // The outer optional always holds a value here, since the coroutine returns one in both
        // outcomes; failure is inside the `expected`.
        return std::move(*async::block_on(run(services, claims, timings)));
    }

    // Takes the handle by value, so the caller moves it in. Whatever a test checks afterwards,
    // such as the process id, run directory or token, must be copied out first.
    void shutdown(HostClient host, LaunchTimings timings = test_timings()) {
        async::block_on(shutdown_host(std::move(host), timings));
    }

    // Returns the events of one kind in the order they were logged. A missing log gives an empty
    // list, as the first read fails at once; a line that is not whole JSON throws and fails the
    // test.
    std::vector<json> events(std::string_view kind) const {
        std::vector<json> out;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);) {
            auto event = json::parse(line);
            if (event["event"] == kind)
                out.push_back(std::move(event));
        }
        return out;
    }
    // The process id of the last daemon started, 0 when none was.
    std::uint32_t started_pid() const {
        // The wrapper's redirection creates the file before `echo` fills it, so an empty file is
        // possible for a moment; it reads as 0, like a missing one.
        std::ifstream in(pid_file);
        std::uint32_t pid = 0;
        in >> pid;
        return pid;
    }
    // Keeps order and repeats, so a comparison with `ElementsAre` also shows that no command was
    // sent twice.
    std::vector<std::string> commands_received() const {
        std::vector<std::string> out;
        for (const auto& request : events("request"))
            out.push_back(request["command"].get<std::string>());
        return out;
    }
    bool runs_dir_empty() const {
        // For a missing directory `is_empty` sets the error code and returns false; the second
        // test then counts it as empty, which is right for a launch that failed before creating
        // it.
        std::error_code ec;
        return fs::is_empty(services.runs_dir, ec) || !fs::exists(services.runs_dir);
    }
};

// The 3000 lines of 100 characters come to more than 300,000 bytes, against 65,536 in a default
// Linux pipe. If nobody read them, the fake would block while writing. The capture starts before
// the launch and ends after the shutdown, so it covers the output of both.
TEST_F(Launch, GoodLaunchAndShutdownLeaveNothingBehind) {
    // Output after the ready line is larger than a pipe holds: the drain must keep reading.
    scenario({{"after_ready", std::vector<std::string>(3000, std::string(100, 'o'))}});
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto host = launch();
    ASSERT_TRUE(host.has_value());
    // Copied now because the shutdown below moves the handle away, while the checks after it still
    // need these values.
    const SecretString token = host->token;
    const fs::path run_dir = host->run_dir;
    const auto pid = host->pid.value_or(0);

    EXPECT_EQ(pid, started_pid());
    EXPECT_NE(host->port, 0);
    EXPECT_EQ(run_dir.parent_path(), services.runs_dir);
    // Eight hexadecimal digits are the four random bytes that `failing_source` further down
    // refuses by their length.
    EXPECT_THAT(run_dir.filename().string(), ::testing::MatchesRegex("[0-9a-f]{8}"));
    // 32 random bytes in base64 without padding: ten groups of 3 bytes give 40 characters, and the
    // 2 bytes left over give 3 more.
    EXPECT_EQ(token.size(), 43u);
    // The mask can be read only by setting it, so it is replaced by 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const auto& sub : {run_dir, run_dir / "state", run_dir / "profile"}) {
        struct stat st {};
        ASSERT_EQ(::stat(sub.c_str(), &st), 0) << sub;
        // The system takes the mask's bits off the mode a directory is created with. With a mask
        // of 0022 the expected mode stays 0700; with 0200 it would be 0500.
        EXPECT_EQ(st.st_mode & 0777, 0700 & ~mask) << sub;
    }
    // Nothing but the two directories is written into the run directory.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(run_dir))
        entries.push_back(entry.path().filename().string());
    EXPECT_THAT(entries, ::testing::UnorderedElementsAre("state", "profile"));

    const auto configs = events("config");
    ASSERT_EQ(configs.size(), 1u);
    const auto& config = configs.front();
    // The key list is in sorted order and includes `token`, whereas the values compared next leave
    // it out: the fake reports on the token through `token_form_ok`, which keeps the secret out of
    // the log.
    EXPECT_EQ(config["keys"], json({"expected_account_ref", "expected_issuer", "expected_user_ref",
                                    "profile_root", "state_root", "token"}));
    EXPECT_EQ(config["values"], (json{{"expected_account_ref", "account-ref-1"},
                                      {"expected_issuer", "https://accounts.example"},
                                      {"expected_user_ref", "user-ref-1"},
                                      {"profile_root", (run_dir / "profile").string()},
                                      {"state_root", (run_dir / "state").string()}}));
    EXPECT_EQ(config["compact"], true);
    EXPECT_EQ(config["line_feed_end"], true);
    EXPECT_EQ(config["token_form_ok"], true);
    EXPECT_EQ(config["stdin_closed_after_line"], true);

    shutdown(std::move(*host));
    // Taken after the shutdown, so that anything printed while the daemon was being stopped is
    // searched for the token as well.
    const auto out =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();

    EXPECT_THAT(commands_received(), ::testing::ElementsAre("doctor", "shutdown"));
    for (const auto& request : events("request")) {
        EXPECT_EQ(request["token_ok"], true);
        EXPECT_EQ(request["request_id_ok"], true);
    }
    EXPECT_TRUE(reaped(pid));
    EXPECT_TRUE(group_empty(pid));
    EXPECT_FALSE(fs::exists(run_dir));

    // The token appears neither in this process's output nor in anything the runtime kept.
    std::ifstream in(log);
    const std::string kept((std::istreambuf_iterator<char>(in)), {});
    // On failure `EXPECT_TRUE` prints just the expression, whereas a substring matcher would print
    // the searched text and the token with it.
    EXPECT_TRUE(out.find(token.view()) == std::string::npos);
    EXPECT_TRUE(kept.find(token.view()) == std::string::npos);
}

TEST_F(Launch, BlankLinesBeforeTheReadyLineAreSkipped) {
    // The last line holds white space outside ASCII. The wrapper sets Python's output encoding to
    // UTF-8, so these bytes do not depend on the locale of the test run.
    scenario({{"before_ready", {"", "   ", "\t \r", "\xe2\x80\x83\xc2\xa0"}}});
    auto host = launch();
    ASSERT_TRUE(host.has_value());
    shutdown(std::move(*host));
}

TEST_F(Launch, EveryRefusedReadyLineEndsTheLaunch) {
    const std::string schema = "\"schema\":\"travik-local-runtime-ready-v1\"";
    // The first line that is not blank decides: in "an earlier line decides" a good ready line
    // follows "starting..." and still comes too late. The port must be a number from 1 to 65535,
    // so 0 and 65536 are the nearest values outside.
    struct Case {
        const char* name;
        json ready;
        std::vector<std::string> before = {};
    } cases[] = {
        {"extra member",
         "{" + schema + ",\"ok\":true,\"runtime\":\"ready\",\"port\":{port},\"x\":1}"},
        {"missing member", "{" + schema + ",\"ok\":true,\"port\":{port}}"},
        {"port 0", "{" + schema + ",\"ok\":true,\"runtime\":\"ready\",\"port\":0}"},
        {"port past 16 bits", "{" + schema + ",\"ok\":true,\"runtime\":\"ready\",\"port\":65536}"},
        {"port as text", "{" + schema + ",\"ok\":true,\"runtime\":\"ready\",\"port\":\"{port}\"}"},
        {"runtime in other case",
         "{" + schema + ",\"ok\":true,\"runtime\":\"Ready\",\"port\":{port}}"},
        {"schema differs", "{\"schema\":\"travik-local-runtime-ready-v2\",\"ok\":true,"
                           "\"runtime\":\"ready\",\"port\":{port}}"},
        {"ok false", "{" + schema + ",\"ok\":false,\"runtime\":\"ready\",\"port\":{port}}"},
        {"ok as text", "{" + schema + ",\"ok\":\"true\",\"runtime\":\"ready\",\"port\":{port}}"},
        {"array form", "[\"travik-local-runtime-ready-v1\",true,\"ready\",{port}]"},
        {"not JSON", "ready on {port}"},
        {"byte-order mark first",
         "\xEF\xBB\xBF{" + schema + ",\"ok\":true,\"runtime\":\"ready\",\"port\":{port}}"},
        {"an earlier line decides", "good", {"starting..."}},
        {"early exit", "exit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The log must hold this case alone, or a request logged by an earlier one would break the
        // check for no commands.
        fs::remove(log);
        scenario({{"ready", c.ready}, {"before_ready", c.before}});
        auto host = launch();
        ASSERT_FALSE(host.has_value());
        EXPECT_EQ(host.error(), LaunchFailure::start_failed);
        EXPECT_TRUE(runs_dir_empty());
        // Checked first because 0 would make `kill` probe the test's own process group, and
        // `reaped` would then fail for a misleading reason.
        ASSERT_NE(started_pid(), 0u);
        EXPECT_TRUE(reaped(started_pid()));
        // After a refused ready line the daemon gets no request at all, not even a shutdown; it is
        // killed directly.
        EXPECT_TRUE(commands_received().empty());
    }
}

TEST_F(Launch, ASilentRuntimeIsKilledAtTheReadyLimit) {
    scenario({{"ready", nullptr}});
    auto timings = test_timings();
    // The wrapper writes its process id before Python starts, so the id is known even if this
    // limit passes while Python is still loading.
    timings.ready_limit = k_ms(1000);
    auto host = launch(timings);
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error(), LaunchFailure::start_failed);
    EXPECT_TRUE(runs_dir_empty());
    ASSERT_NE(started_pid(), 0u);
    EXPECT_TRUE(reaped(started_pid()));
}

TEST_F(Launch, DoctorReplyDecidesCompatibility) {
    // The contract version must be a string whose part before the first dot is exactly "1":
    // "1.7.3" passes, while "10.0" fails although it begins with the same digit. A well-formed
    // reply that does not fit means an incompatible executor; a reply that is not JSON means a
    // failed start.
    struct Case {
        json doctor;
        std::optional<LaunchFailure> failure;
    } cases[] = {
        {{{"ok", true}, {"host_contract_version", "1"}}, std::nullopt},
        {{{"ok", true}, {"host_contract_version", "1.7.3"}}, std::nullopt},
        {{{"ok", true}, {"host_contract_version", "10.0"}}, LaunchFailure::executor_incompatible},
        {{{"ok", true}, {"host_contract_version", "v1"}}, LaunchFailure::executor_incompatible},
        {{{"ok", true}, {"host_contract_version", ""}}, LaunchFailure::executor_incompatible},
        {{{"ok", true}, {"host_contract_version", 1}}, LaunchFailure::executor_incompatible},
        {{{"host_contract_version", "1"}}, LaunchFailure::executor_incompatible},
        {{{"ok", false}, {"host_contract_version", "1"}}, LaunchFailure::executor_incompatible},
        {{{"raw", "not json\n"}}, LaunchFailure::start_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doctor.dump());
        // Each case expects exactly one doctor and one shutdown request, so the requests of the
        // previous case must go.
        fs::remove(log);
        scenario({{"doctor", c.doctor}});
        auto host = launch();
        if (!c.failure) {
            ASSERT_TRUE(host.has_value());
            shutdown(std::move(*host));
        } else {
            ASSERT_FALSE(host.has_value());
            EXPECT_EQ(host.error(), *c.failure);
        }
        // Either way the daemon was stopped through the shutdown and its directory removed.
        EXPECT_THAT(commands_received(), ::testing::ElementsAre("doctor", "shutdown"));
        EXPECT_TRUE(reaped(started_pid()));
        EXPECT_TRUE(runs_dir_empty());
    }
}

// A daemon that takes the doctor request and never answers is a failed start, not a fill that
// stays starting for ever.
TEST_F(Launch, ADoctorRequestLeftUnansweredIsAFailedStart) {
    scenario({{"doctor", "hang"}});
    auto timings = test_timings();
    // Shortens the wait for the doctor's reply alone; the shutdown that follows still has the five
    // seconds from `test_timings`.
    timings.doctor_limit = k_ms(300);
    auto host = launch(timings);
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error(), LaunchFailure::start_failed);
    EXPECT_THAT(commands_received(), ::testing::ElementsAre("doctor", "shutdown"));
    EXPECT_TRUE(reaped(started_pid()));
    EXPECT_TRUE(runs_dir_empty());
}

TEST_F(Launch, ARuntimeThatWillNotStopIsKilledAfterTheLimits) {
    for (const char* mode : {"hang", "refuse"}) {
        SCOPED_TRACE(mode);
        fs::remove(log);
        scenario({{"shutdown", mode}});
        auto timings = test_timings();
        timings.shutdown_request_limit = k_ms(300);
        timings.shutdown_exit_limit = k_ms(300);
        auto host = launch(timings);
        ASSERT_TRUE(host.has_value());
        const auto pid = *host->pid;
        const auto run_dir = host->run_dir;
        // The short limits have to be passed again: `shutdown` is a separate call and would
        // otherwise use its default of five seconds for each of the two.
        shutdown(std::move(*host), timings);
        EXPECT_THAT(commands_received(), ::testing::ElementsAre("doctor", "shutdown"));
        EXPECT_TRUE(reaped(pid));
        EXPECT_FALSE(fs::exists(run_dir));
    }
}

TEST_F(Launch, ShutdownKillsWhatTheRuntimeLeftBehind) {
    // One process stays in the runtime's group; the other leaves it but names the run directory.
    scenario({{"grandchildren", {"group", "detached"}}});
    auto host = launch();
    ASSERT_TRUE(host.has_value());
    const auto run_dir = host->run_dir;
    // Read before the shutdown, because the process ids are needed to see that both processes ran
    // before it and not after it.
    const auto children = events("grandchild");
    ASSERT_EQ(children.size(), 2u);
    for (const auto& child : children)
        ASSERT_TRUE(pellora::testing::process_running(child["pid"].get<pid_t>()));
    shutdown(std::move(*host));
    // These are not children of the test, so it cannot reap them. `process_running` counts a
    // zombie as ended, which makes the result independent of when their new parent collects them.
    for (const auto& child : children)
        EXPECT_FALSE(pellora::testing::process_running(child["pid"].get<pid_t>())) << child["kind"];
    EXPECT_FALSE(fs::exists(run_dir));
}

TEST_F(Launch, ARuntimeThatEndsByItselfIsSeenAndCleanedUpWithoutARequest) {
    scenario({{"exit_after", 0.2}});
    auto host = launch();
    ASSERT_TRUE(host.has_value());
    async::block_on(wait_daemon_exit(*host));
    // The watch keeps its last value, so the exit can still be read after the wait is over.
    EXPECT_TRUE(host->exit_watch.get());
    EXPECT_TRUE(reaped(*host->pid));
    // A second wait on an ended daemon completes at once.
    async::block_on(wait_daemon_exit(*host));
    const auto run_dir = host->run_dir;
    shutdown(std::move(*host));
    // The shutdown sees that the daemon has already ended and sends it nothing, but still removes
    // the run directory.
    EXPECT_THAT(commands_received(), ::testing::ElementsAre("doctor"));
    EXPECT_FALSE(fs::exists(run_dir));
}

TEST_F(Launch, ReleasingTheHandleKillsTheDaemon) {
    scenario({});
    auto host = launch();
    ASSERT_TRUE(host.has_value());
    const auto pid = *host->pid;
    // A copy of the watch outlives the handle and is the only means left to learn of the exit once
    // the handle is gone.
    auto watch = host->exit_watch;
    const auto run_dir = host->run_dir;
    host = std::unexpected(LaunchFailure::start_failed); // the handle is released unused
    // Waiting comes before the check below, since the daemon's end is handled by another task. The
    // check passes right away because the process has been reaped by the time the watch turns
    // true.
    EXPECT_TRUE(async::block_on(watch.wait_for([](bool exited) { return exited; })));
    EXPECT_TRUE(reaped(pid));
    // Without a shutdown the directory stays for the next start-up purge.
    EXPECT_TRUE(fs::exists(run_dir));
}

TEST_F(Launch, ShutdownCopesWithAMissingRunDirectory) {
    scenario({});
    auto host = launch();
    ASSERT_TRUE(host.has_value());
    // Takes the directory away while the daemon is running; the shutdown must still stop the
    // process and not give up over the missing path.
    fs::remove_all(host->run_dir);
    const auto pid = *host->pid;
    shutdown(std::move(*host));
    EXPECT_TRUE(reaped(pid));
}

TEST_F(Launch, EachLaunchHasItsOwnDirectoryAndToken) {
    scenario({});
    auto first = launch();
    ASSERT_TRUE(first.has_value());
    const auto first_dir = first->run_dir;
    const SecretString first_token = first->token;
    shutdown(std::move(*first));
    EXPECT_FALSE(fs::exists(first_dir));
    auto second = launch();
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->run_dir, first_dir);
    // Compared through `==` inside `EXPECT_FALSE`, so a failure shows the expression and not the
    // two tokens.
    EXPECT_FALSE(second->token == first_token);
    shutdown(std::move(*second));
}

TEST_F(Launch, TheExecutableMustBeARegularFile) {
    scenario({});
    fs::create_directory(dir.path() / "a-directory");
    fs::create_symlink(services.runtime_path, dir.path() / "link");
    // A link to a regular file is accepted, so the check follows links. The link case has to stay
    // last: its launch creates `runs_dir`, which the two refused cases expect to be missing.
    struct Case {
        fs::path path;
        std::optional<LaunchFailure> failure;
    } cases[] = {
        {dir.path() / "missing", LaunchFailure::executor_missing},
        {dir.path() / "a-directory", LaunchFailure::executor_missing},
        {dir.path() / "link", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        services.runtime_path = c.path;
        auto host = launch();
        if (c.failure) {
            ASSERT_FALSE(host.has_value());
            EXPECT_EQ(host.error(), *c.failure);
            EXPECT_FALSE(fs::exists(services.runs_dir));
        } else {
            ASSERT_TRUE(host.has_value());
            shutdown(std::move(*host));
        }
    }
}

TEST_F(Launch, ABareNameIsTheFileInTheCurrentDirectory) {
    // The file that was checked is the file that runs: a bare name is neither looked up on PATH
    // nor taken from the run directory.
    scenario({});
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    services.runtime_path = "travik-runtime";
    auto host = launch();
    // The working directory belongs to the whole process. It is restored before the first
    // assertion, because a failing ASSERT returns from the test and would leave later tests in the
    // wrong directory.
    fs::current_path(previous);
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->pid.value_or(0), started_pid());
    shutdown(std::move(*host));
}

TEST_F(Launch, TaskCommandsReachTheRuntimeWithTheLaunchToken) {
    // Each command has a list of replies that are given in turn, the last one repeating: three
    // status requests against two replies yield "running", "completed", "completed".
    scenario({{"tasks",
               {{"task_start", {{{"ok", true}, {"result", {{"status", "human_required"}}}}}},
                {"task_status",
                 {{{"ok", true}, {"result", {{"status", "running"}}}},
                  {{"ok", true}, {"result", {{"status", "completed"}}}}}}}}});
    auto host = launch();
    ASSERT_TRUE(host.has_value());
    TaskStart start{"task-1",     "run-1",     json{{"c", 1}},       std::nullopt,
                    std::nullopt, {},          "host_supplied_only", "complete",
                    false,        std::nullopt};
    auto started = async::block_on(send_host_command(*host, start));
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)["result"]["status"], "human_required");
    std::vector<std::string> statuses;
    for (int i = 0; i < 3; ++i) {
        auto reply = async::block_on(send_host_command(*host, TaskStatus{"task-1"}));
        ASSERT_TRUE(reply);
        statuses.push_back((*reply)["result"]["status"]);
    }
    EXPECT_THAT(statuses, ::testing::ElementsAre("running", "completed", "completed"));

    // A request under another token is refused.
    auto refused = async::block_on(
        send_host_command(host->port, SecretString("not-the-token"), TaskStatus{"task-1"}));
    // The refusal arrives as an ordinary reply with `ok` false, so the call itself succeeds and
    // the caller has to look at that member.
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["ok"], false);
    shutdown(std::move(*host));
}

// A random source that fails for requests of one size: 4 bytes (the run directory name) or 32
// (the token).
std::size_t g_failing_length = 0;
// Has the signature of `getrandom` without its flags. A plain function carries no state of its
// own, so the length to refuse comes from the global above; requests of any other length get real
// random bytes.
long failing_source(void* buffer, std::size_t length) {
    if (length == g_failing_length) {
        errno = EIO;
        return -1;
    }
    return getrandom(buffer, length, 0);
}

TEST_F(Launch, AFailingRandomSourceEndsTheLaunchWithoutLeftovers) {
    scenario({});
    // The directory name is drawn before `runs_dir` is created and the token after it. The cases
    // must keep this order: the second leaves `runs_dir` behind, and the first expects it to be
    // missing.
    struct Case {
        const char* name;
        std::size_t failing_length;
        bool runs_dir_created;
    } cases[] = {
        {"run directory name", 4, false},
        {"token", 32, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_failing_length = c.failing_length;
        set_random_source_for_testing(&failing_source);
        auto host = launch();
        // Put back before the first assertion, since a failing ASSERT would leave the test with
        // the failing source still installed for those that follow.
        set_random_source_for_testing(nullptr);
        ASSERT_FALSE(host.has_value());
        EXPECT_EQ(host.error(), LaunchFailure::start_failed);
        EXPECT_EQ(fs::exists(services.runs_dir), c.runs_dir_created);
        EXPECT_TRUE(runs_dir_empty());
        EXPECT_EQ(started_pid(), 0u); // no daemon was started
    }
}

TEST(Supervisor, WithoutAPidfdTheEndOfTheProcessIsStillSeen) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop signal" : "ends by itself");
        SpawnOptions options;
        options.program = "/bin/sh";
        // `read` blocks until a line or the end of input arrives, so the shell lives exactly as
        // long as the test wants.
        options.args = {"-c", "read line"};
        options.stdin_mode = Stdio::Pipe;
        options.stdout_mode = options.stderr_mode = Stdio::Null;
        options.new_process_group = true;
        options.on_drop = OnDrop::KillGroup;
        auto child = spawn(options);
        ASSERT_TRUE(child) << child.error();
        const auto pid = static_cast<std::uint32_t>(child->pid());
        // Taken out before the child is moved to the supervisor, so the test holds the writing
        // end. In the stop case it stays open, and the shell can end only through the signal.
        UniqueFd input = std::move(child->stdin_pipe());
        auto [stop_sender, stop_receiver] = async::oneshot<StopSignal>();
        auto [exited_sender, exited] = async::watch<bool>(false);
        async::spawn_detached(detail::supervise_daemon(std::move(*child), std::move(stop_receiver),
                                                       std::move(exited_sender), false));
        if (stop)
            stop_sender.send(StopSignal{});
        else
            input.reset(); // the shell reads the end of its input and exits
        // The deadline only keeps a fault from hanging the test.
        auto outcome =
            async::block_on(async::race(exited.wait_for([](bool value) { return value; }),
                                        async::sleep_for(std::chrono::seconds(60))));
        // Index 0 is the exit seen by the watch, index 1 the deadline. Checking this first matters
        // because `std::get<0>` throws when the deadline has won.
        ASSERT_EQ(outcome.index(), 0u);
        EXPECT_TRUE(std::get<0>(outcome));
        EXPECT_TRUE(reaped(pid));
    }
}

TEST(RuntimePath, BesideTheExecutable) {
    // The runtime's name replaces the last part of the executable's path. A bare name has no
    // directory, and an unknown executable has no path, so both give the bare runtime name, which
    // a launch takes from the current directory.
    struct Case {
        std::optional<fs::path> executable;
        fs::path expected;
    } cases[] = {
        {fs::path("/opt/pellora/pellora"), "/opt/pellora/travik-runtime"},
        {fs::path("/pellora"), "/travik-runtime"},
        {fs::path("pellora"), "travik-runtime"},
        {std::nullopt, "travik-runtime"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable.value_or("(unknown)"));
        EXPECT_EQ(runtime_path_beside(c.executable), c.expected);
    }
    const auto own = runtime_path_of_this_process();
    EXPECT_TRUE(own.is_absolute());
    EXPECT_EQ(own.filename(), "travik-runtime");
}

TEST(TokenClaimsTest, ReadsTheTwoClaimsOfThePayloadSegment) {
    auto segment = [](std::string_view text) { return base64url_encode(as_bytes(text)); };
    const std::string both = segment(R"({"platform_user_ref":"u","platform_account_ref":"a"})");
    // These 52 bytes are 17 groups of 3 and one byte over, so their base64 form takes exactly the
    // two padding characters that the "padding" case appends.
    const std::string padded_source = R"({"platform_user_ref":"u1","platform_account_ref":""})";
    // The payload is the text after the first dot, up to the second dot or the end. Both claims
    // must be strings, though they may be empty. Nesting may reach 128 levels with the outer
    // object counted: 127 arrays inside it pass, 128 make 129 and fail.
    struct Case {
        const char* name;
        std::string token;
        std::optional<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {"three segments", "h." + both + ".sig", std::pair{"u", "a"}},
        {"two segments", "h." + both, std::pair{"u", "a"}},
        {"padding", "h." + segment(padded_source) + "==.s", std::pair{"u1", ""}},
        {"no dot", both, std::nullopt},
        {"empty segment", "h..s", std::nullopt},
        {"standard alphabet",
         "h." + base64_encode(as_bytes("{\"platform_user_ref\":\"?\?>\"}")) + ".s", std::nullopt},
        {"not JSON", "h." + segment("nope") + ".s", std::nullopt},
        {"not an object", "h." + segment("[1]") + ".s", std::nullopt},
        {"number claims", "h." + segment(R"({"platform_user_ref":1,"platform_account_ref":2})"),
         std::nullopt},
        {"account missing", "h." + segment(R"({"platform_user_ref":"u"})"), std::nullopt},
        {"byte-order mark first",
         "h." + segment("\xEF\xBB\xBF"
                        R"({"platform_user_ref":"u","platform_account_ref":"a"})"),
         std::nullopt},
        {"a member nested to the limit",
         "h." + segment(R"({"platform_user_ref":"u","platform_account_ref":"a","x":)" +
                        std::string(127, '[') + std::string(127, ']') + "}"),
         std::pair{"u", "a"}},
        {"a member nested past the limit",
         "h." + segment(R"({"platform_user_ref":"u","platform_account_ref":"a","x":)" +
                        std::string(128, '[') + std::string(128, ']') + "}"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto claims = read_token_claims(c.token);
        // Compares both ways, so a token wrongly accepted stops here, before the check below would
        // read an expected pair that does not exist.
        ASSERT_EQ(claims.has_value(), c.expected.has_value());
        if (claims) {
            EXPECT_EQ(claims->user_ref, c.expected->first);
            EXPECT_EQ(claims->account_ref, c.expected->second);
        }
    }
}

} // namespace
} // namespace pellora::travik
