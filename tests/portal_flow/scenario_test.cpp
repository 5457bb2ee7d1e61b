// Whole fills, driven as the web user interface drives them: portal_start, then portal_status
// polled and portal_answer given, against the fake Travik runtime (a real child process on a
// loopback port) and the fake maker services (a real loopback HTTP server), each following a
// script. After every fill: no runtime process is left, no run directory, the final status is
// the expected one, and no secret appears in anything the application wrote or sent back.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "async/runtime.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "portal/fill.hpp"
#include "portal/flow/run_fill.hpp"
#include "portal/setup.hpp"
#include "runtime_fake.hpp"
#include "save_folder/save_folder.hpp"
#include "services_fake.hpp"
#include "support/desktop_fixture.hpp"
#include "support/standin_app.hpp"

namespace pellora::portal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::RuntimeFake;
using testing::ServicesFake;
using testing::sha256_digest;

// --- the fill's fixed data ------------------------------------------------------------------

std::string ref(char c) {
    // Repeats one character 64 times after the prefix, so ref('a') is "input:" followed by 64 a's.
    // Refs made from different letters are different, and the rows tell inputs apart by that
    // alone.
    return "input:" + std::string(64, c);
}
// These refs are the keys of the secrets object that the runtime receives, so the four must
// differ. With two equal refs, one value would overwrite the other, and the three-entry comparison
// in the first row could not hold.
const std::string k_user_ref = ref('a');
const std::string k_password_ref = ref('b');
const std::string k_code_ref = ref('c');
const std::string k_fact_ref = ref('d');
const std::string k_lumero_token = "lumero-access-token-7Qz";

// Builds a token of three parts joined by dots, with the claims as base64url JSON in the middle.
// Each call gives the same text, which lets run() call it once for the start request and again for
// the leak search.
std::string travik_token() {
    const std::string claims = R"({"platform_user_ref":"user-1","platform_account_ref":"acct-1"})";
    return "eyJhbGciOiJub25lIn0." + base64url_encode(as_bytes(claims)) + ".signature-9Xk";
}

// The login released by default. A rejected-login row gets past the wait once the services release
// k_changed_password instead. Both passwords belong to the texts that run() searches for in all
// collected output, so neither may occur in a row's harmless data.
const char* const k_password = "Portal-Passw0rd!";
const char* const k_changed_password = "Changed-Passw0rd?";
// The time in the payload's binding. A final status shows it while the web result reply brings no
// time of its own; when that reply holds k_later_as_of, the later one is shown. The two must
// differ for the rows to tell these cases apart.
const char* const k_as_of = "2026-12-01T10:00:00Z";
const char* const k_later_as_of = "2026-12-02T08:30:00Z";

// Builds the reply to a web_payload call. The step word is "fill" or "create" and decides which
// path the fill takes. A receipt id of "rcpt-1" comes back later as support_ref or
// payload_receipt_id in the status.
json payload(const char* step = "fill", bool with_login = true) {
    json p = {{"receipt_id", "rcpt-1"},
              {"request", {{"kind", "fill-request"}, {"n", 1}}},
              {"local_inputs", {{k_fact_ref, "1990-01-01"}}},
              {"binding", {{"as_of", k_as_of}}},
              {"step", step}};
    // Maps the names used by released() to refs: the released "username" reaches the runtime under
    // k_user_ref and the "password" under k_password_ref. Without this object the fill is expected
    // to make no release call at all.
    if (with_login)
        p["login_refs"] = {{"username", k_user_ref}, {"password", k_password_ref}};
    return p;
}

// A row that expects more than one task gives each a different id, so that its check can tell from
// the task_start request which of the issued tasks reached the runtime.
json issued(const char* task = "task-1") {
    return {{"task_id", task}, {"run_id", "run-1"}, {"capsule", {{"c", 1}}}};
}

// One answer of the release route. Passing k_changed_password is how a row lets the login differ
// from one that was rejected before.
json released(const char* password = k_password) {
    return {{"username", "portal-user"}, {"password", password}};
}

// A scripted HTTP failure: error(409, "not_ready") gives status 409 with the body {"error":
// {"code": "not_ready"}}. The code sits two levels down in the body, next to no other field.
json error(int status, const char* code) {
    return {{"status", status}, {"body", {{"error", {{"code", code}}}}}};
}

// The runtime's form of a readback. The status object shows the same data under other names and
// with a count in place of the list: fields_written 3 becomes written 3, and the empty mismatches
// array becomes 0.
json readback() {
    return {{"status", "ok"},
            {"fields_written", 3},
            {"fields_compared", 3},
            {"mismatches", json::array()}};
}

// The first row compares the body of the task_results call with this whole object, so the fill
// must pass it on unchanged and add nothing to it.
json server_identity() {
    return {{"final_state_ref", "fs-1"},
            {"parent_revision_ref", "pr-1"},
            {"projection_hash", "ph-1"},
            {"terminal_receipt_ref", "tr-1"},
            {"updated_at", "2026-12-01T11:00:00Z"}};
}

// Wraps a result in the runtime's envelope. The identity goes beside "result", not inside it.
// Failed and cancelled replies in the rows carry none, and those rows expect no task_results call
// for them.
json reply(json result, bool with_identity = false) {
    json r = {{"ok", true}, {"result", std::move(result)}};
    if (with_identity)
        r["server_identity"] = server_identity();
    return r;
}

// A completed result with identity. The case number is a string on purpose of the check: as a
// number, "0012345" would lose its two leading zeros on the way to the web_result body.
json completed() {
    return reply({{"status", "completed"},
                  {"task_ref", "task-ref-1"},
                  {"run_ref", "run-ref-1"},
                  {"readback", readback()},
                  {"portal_case_number", "0012345"}},
                 true);
}

json cancelled() {
    return reply({{"status", "cancelled"}});
}

// A need for a code. With an epoch, the hints gain passcode_epoch, and the status is expected to
// offer a resend; std::nullopt leaves it out and can_resend is false. For example, passcode(2,
// {{"resent", true}}) has the hints resent true and passcode_epoch 2.
json passcode(std::optional<int> epoch, json hints = json::object()) {
    if (epoch)
        hints["passcode_epoch"] = *epoch;
    // The explicit json::array around the single need matters: "needs" has to be a list even when
    // it holds one object, and a plain braced list of pairs would turn into an object.
    return reply({{"status", "human_required"},
                  {"needs", json::array({{{"phase", "passcode"},
                                          {"fact_ref", k_code_ref},
                                          {"label", "Code"},
                                          {"hints", hints}}})}});
}

// One exchange of the fake runtime's conversation: the command it expects and what it answers.
// Rows that need more, such as a hold or an exit after the reply, write the object out by hand and
// add those keys.
json step(const char* command, json answer) {
    return {{"command", command}, {"reply", std::move(answer)}};
}

// The services of a plain fill: the payload, the task, the login, both reports.
json fill_services(json release = json::array({released()})) {
    // Each route has a list of answers in call order. A list may be shorter than the number of
    // calls a row expects: rows with a relaunch list one payload here and still expect two
    // web_payload calls. Rows override a route by assigning a new list to its key.
    return {{"web_payload", json::array({payload()})},
            {"tasks", json::array({issued()})},
            {"release", std::move(release)},
            {"task_results", json::array({json::object()})},
            {"web_result", json::array({{{"as_of", k_later_as_of}}})}};
}

// --- the driver -----------------------------------------------------------------------------

// One step of a scenario, as the web user interface would take it.
struct Step {
    // The enumerators share their names with the builder functions below, which is why those
    // functions write Step:: in front of them. A new kind needs a case in the switch of
    // FillScenario::run as well as a builder.
    enum Kind {
        await_status,   // poll portal_status until the state word and the fields match
        answer,         // portal_answer with the value
        await_calls,    // wait until the services got `count` calls of a route
        close_answers,  // the fill's answer channel closes (its registry entry is released)
        refresh_tokens, // portal_status with fresh tokens for the fill
        let_runtime_go, // the fake runtime's held reply is released (its flag file appears)
        runtime_gone,   // every runtime process started so far has ended, its group with it
    } kind;
    // What it holds depends on the kind: the expected fields for await_status, the answer for
    // answer, the tokens for refresh_tokens, and null for the rest. The route and count below
    // matter to await_calls alone.
    json value;
    std::string route;
    int count = 0;
};

// Puts the state word among the expected fields, so that one json_contains call checks both.
// await_status("needs_code", {{"retry", true}}) waits for {"retry": true, "state": "needs_code"}
// and ignores other fields; a field expected as null must still be present.
Step await_status(const char* state, json fields = json::object()) {
    fields["state"] = state;
    return {Step::await_status, std::move(fields)};
}
Step answer(json value) {
    return {Step::answer, std::move(value)};
}
// The count is a total since the start of the fill, not since the previous step:
// await_calls("release", 2) is met by the first login's release plus one more.
Step await_calls(const char* route, int count) {
    return {Step::await_calls, nullptr, route, count};
}
Step close_answers() {
    return {Step::close_answers, nullptr};
}
Step let_runtime_go() {
    return {Step::let_runtime_go, nullptr};
}
Step refresh_tokens(json tokens) {
    return {Step::refresh_tokens, std::move(tokens)};
}
Step runtime_gone() {
    return {Step::runtime_gone, nullptr};
}

// Rows are built with designated initialisers, which C++ requires in declaration order, so the
// place of a field here fixes its place in each row. A field that a row leaves out takes the
// default given here or an empty value.
struct Row {
    std::string name;
    // Either one "conversation", which each launch plays from its beginning, or "launches" with
    // one entry for each daemon started. RuntimeFake::write adds the paths of the log, token file
    // and launch counter to it.
    json runtime;  // the fake runtime's scenario
    json services; // the fake services' scenario
    json options = {{"show_browser", false}, {"page_pdf", nullptr}, {"create", "ask"}};
    std::vector<Step> steps;
    // Checked as a subset: fields not listed here are ignored, nested objects are compared the
    // same way, and arrays must match exactly. The commands and calls below are compared whole, so
    // an extra, missing or reordered entry fails the row.
    json final;                        // what the final status object must hold
    std::vector<std::string> commands; // runtime requests in order, polls left out
    std::vector<std::string> calls;    // service routes in order
    std::vector<std::string> secrets;  // further texts that must appear nowhere
    // An hour is far beyond the 30 s waits in run(), so by default no periodic poll comes between
    // the scripted exchanges. Rows about polling set 20 ms. A task_status sent to retry a refused
    // reply does not depend on this period.
    std::chrono::milliseconds poll = 1h;
    // How long a shutdown waits for the daemon's end before it is killed.
    std::chrono::milliseconds shutdown_exit_limit = 5s;
    bool runtime_installed = true;
    std::vector<std::string> existing_downloads; // files already in the save folder
    // The page PDF the fill keeps: its name in the save folder and its pages.
    std::optional<std::pair<std::string, int>> page_pdf;
    // When set, this text is sent instead of travik_token(); the row that uses it passes a text
    // without dots, from which no claims can be read.
    std::optional<std::string> travik; // another Travik token than the usual one
    bool stale_runs = false;           // runs of an earlier start are left in the runs directory
    // Started through the command table, as the shipped program does (its own timings).
    bool shipped_dispatcher = false;
    // Further checks on what the fakes recorded.
    std::function<void(const RuntimeFake&, const ServicesFake&)> check;
};

class FillScenario : public pellora::testing::DesktopFixture {
  protected:
    // Starts capturing stderr before the application does anything, because run() searches that
    // text for secrets. GoogleTest allows one stderr capture at a time, so each capture must be
    // ended by GetCapturedStderr before the next one begins.
    void SetUp() override {
        DesktopFixture::SetUp();
        work = root / "work";
        fs::create_directories(work);
        // Names the directory without creating it. It comes into being when a fill needs it or
        // when a row plants stale runs, which is why the check at the end of run() accepts a
        // missing directory too.
        runs_dir = root / "data" / "app.norvale.pellora" / "portal-runs";
        ::testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // Ends the capture that is open at this point, either the one from SetUp or the one that
        // run() began again after its leak search, and prints its text so that it is not lost from
        // the test's output.
        const std::string err = ::testing::internal::GetCapturedStderr();
        std::cerr << err;
        DesktopFixture::TearDown();
    }

    // Sets up the fakes, starts the fill, takes the row's steps, waits for a finished status and
    // then compares everything recorded. It uses fatal assertions, so a step that fails ends it at
    // once and the checks after the steps are skipped.
    void run(const Row& row);

    // Runs a command through the command table and returns its reply as JSON. It is for commands
    // that reply before invoke_handler returns, since the responder writes into a local by
    // reference; run() starts the fill through a shared promise instead.
    json dispatch(const char* command, json arguments, std::string* error = nullptr) {
        shell::Invoke call{
            .command = command, .payload = std::move(arguments), .window_label = "main"};
        std::optional<shell::Reply> got;
        call.responder = shell::Responder([&got](shell::Reply reply) { got = std::move(reply); });
        EXPECT_TRUE(app::invoke_handler(*app, call)) << command;
        // Gives null both for no reply and for an error reply. The error text is set just for an
        // error reply, so a caller that finds it empty knows that no refusal was received.
        if (!got || !*got) {
            if (error && got)
                *error = got->error();
            return nullptr;
        }
        // Turns the reply into nlohmann::json by writing and parsing its text. std::get<0>
        // requires the reply to hold the first alternative, the JSON one, and throws for another.
        const json out = json::parse(std::get<0>(**got).dump());
        // Keeps every successful reply, the status polls included, for the search for secrets at
        // the end of run(). Replies that bypass this function have to be added by hand, as
        // current_status does.
        seen_output += out.dump();
        return out;
    }

    fs::path work;
    fs::path runs_dir;
    std::shared_ptr<pellora::testing::StandinApp> app =
        std::make_shared<pellora::testing::StandinApp>();
    std::string seen_output;
};

// The order at the top matters: the fake services must be running before the configuration is
// filled in, because their base address is used for all three service addresses, and the runtime
// script must exist before the fill can start it.
void FillScenario::run(const Row& row) {
    SCOPED_TRACE(row.name);
    RuntimeFake runtime(work);
    runtime.write(row.runtime);
    ServicesFake services(row.services);

    PortalServices config;
    config.lumero_base = services.base();
    config.account_base = services.base();
    config.issuer = services.base();
    // A row without a runtime points to a name in the work directory that nothing here creates,
    // although the fake's own executable has been written all the same.
    config.runtime_path = row.runtime_installed ? runtime.executable() : work / "no-runtime";
    config.runs_dir = runs_dir;
    // Leaves a file two levels deep in a run directory of an earlier start. The check that the
    // runs directory ends empty then proves that old runs are purged along with this fill's own.
    if (row.stale_runs) {
        fs::create_directories(runs_dir / "0badc0de" / "state");
        pellora::testing::write_file(runs_dir / "0badc0de" / "state" / "left.txt", "left over");
    }
    // Kept in a local as well as handed to the application, because the close_answers step reaches
    // into the registry of this same state.
    auto portal = make_portal_state(std::move(config));
    app->state().manage(portal);
    // The local PortalServices named config hides the fixture's member of that name, so the path
    // needs this->config. Without the save folder state the kept page PDF would have no managed
    // folder settings behind it.
    app->state().manage(
        std::make_shared<save::SaveFolderState>(this->config / "app.norvale.pellora"));

    // Timings for a fill started directly. They are used in the else branch below and do not reach
    // the shipped dispatcher, so poll and shutdown_exit_limit have no effect in a row that sets
    // shipped_dispatcher.
    FillSettings settings;
    settings.launch.ready_limit = 20s;
    settings.launch.shutdown_request_limit = 5s;
    settings.launch.shutdown_exit_limit = row.shutdown_exit_limit;
    settings.flow.poll_period = row.poll;

    // Gives earlier files a known content, so that the end of run() can tell an untouched file
    // from a replaced one. With "Case.pdf" here, a page PDF wanted under that name must be kept as
    // "Case (1).pdf".
    for (const auto& name : row.existing_downloads)
        pellora::testing::write_file(downloads / name, "earlier");

    // The same request serves both ways of starting. Its taskId "t-1" is the web application's
    // task and turns up in the body of the release call; it is not the id "task-1" that issued()
    // gives and that the runtime receives.
    shell::Invoke start{.command = "portal_start",
                        .payload = json{{"applicationId", "app-1"},
                                        {"taskId", "t-1"},
                                        {"tokens",
                                         {{"lumero", k_lumero_token},
                                          {"travik", row.travik.value_or(travik_token())}}},
                                        {"options", row.options}},
                        .window_label = "main"};
    std::string handle;
    if (row.shipped_dispatcher) {
        // Shared between this scope and the responder, so the promise outlives the call however
        // long the command holds on to the responder, even if an assertion below returns early.
        auto promise = std::make_shared<std::promise<shell::Reply>>();
        auto future = promise->get_future();
        start.responder = shell::Responder(
            [promise](shell::Reply reply) { promise->set_value(std::move(reply)); });
        ASSERT_TRUE(app::invoke_handler(*app, start));
        // Gives up the test's own copy of the call with its responder. If the command side then
        // drops the responder without answering, the promise goes with its last owner and the
        // future becomes ready at once, rather than after 30 s.
        start = {};
        ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
        auto started = future.get();
        ASSERT_TRUE(started) << started.error();
        handle = json::parse(std::get<0>(*started).dump()).get<std::string>();
    } else {
        // Starts the fill with the settings above and blocks until the start command has answered.
        // The answer is the handle, a JSON string that the later portal_status and portal_answer
        // calls name; the fill itself goes on after it.
        auto body = app::portal_start_with(fill_task_starter(settings), app, std::move(start));
        auto started = async::block_on(std::move(body));
        ASSERT_TRUE(started) << started.error();
        handle = json::parse(std::get<0>(*started).dump()).get<std::string>();
    }

    // Set by the close_answers step. Once the registry entry is erased, the handle no longer leads
    // to the fill, so its status has to be read from the object itself.
    std::shared_ptr<FillHandle> kept;
    // A function and not one fixed time, so each wait gets its own 30 s from the moment it begins,
    // however long the earlier steps took.
    const auto deadline_of = [] { return std::chrono::steady_clock::now() + 30s; };
    // Reads the status in one of two ways and gives the same kind of object for both: through
    // portal_status while the fill is registered, and from the kept handle after close_answers.
    // Both paths add what they read to seen_output.
    auto current_status = [&]() -> json {
        if (kept) {
            const json out =
                json::parse(write_fill_status(kept->fill_status(), kept->page_pdf()).dump());
            seen_output += out.dump();
            return out;
        }
        return dispatch("portal_status", {{"handle", handle}});
    };

    for (const auto& step : row.steps) {
        switch (step.kind) {
        case Step::await_status: {
            const auto deadline = deadline_of();
            json status;
            std::string where;
            // Samples the status about every 5 ms, so a shorter state can be missed; rows wait for
            // states that an answer or a file must end. A status that already matches passes at
            // once, so after an answer a row must wait for a changed field or for a service call.
            while (std::chrono::steady_clock::now() < deadline) {
                status = current_status();
                where.clear();
                if (testing::json_contains(status, step.value, where))
                    break;
                std::this_thread::sleep_for(5ms);
            }
            // Checks once more after the loop, because the loop ends both on a match and at the
            // deadline. The last status and the path of the first difference go into the message.
            ASSERT_TRUE(testing::json_contains(status, step.value, where))
                << "waiting for " << step.value.dump() << ", last " << status.dump() << where;
            break;
        }
        case Step::answer: {
            std::string failure;
            dispatch("portal_answer", {{"handle", handle}, {"answer", step.value}}, &failure);
            // Expects the command to accept the answer, not the fill to act on it. Rows send
            // unsuitable answers, such as a code during a review, which pass here and show their
            // lack of effect in the list of runtime commands.
            ASSERT_EQ(failure, "");
            break;
        }
        case Step::await_calls: {
            const auto deadline = deadline_of();
            // Ends at the deadline without a failure of its own; the assertion after it decides.
            // It asks for at least the count, since the fill may have made a further call between
            // the loop and the check.
            while (services.calls(step.route) < step.count &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            ASSERT_GE(services.calls(step.route), step.count) << step.route;
            break;
        }
        case Step::refresh_tokens:
            // dispatch gives null for a refused call, so this asserts that the tokens were
            // accepted. It must come before the relogin answer in a row, or the release that
            // follows could still go out with the old token.
            ASSERT_NE(dispatch("portal_status", {{"handle", handle}, {"tokens", step.value}}),
                      nullptr);
            break;
        case Step::let_runtime_go:
            // The file name must match the "go" that rows give as ready_after_file or
            // hold_for_file. Nothing in run() removes it, so one row cannot use it to hold a
            // second time.
            pellora::testing::write_file(work / "go", "go");
            break;
        case Step::runtime_gone:
            // Checks without waiting: a process that is about to end already fails here. That is
            // the point after await_status("needs_login"), since that status must not appear while
            // the old daemon lives.
            for (int pid : runtime.pids()) {
                EXPECT_FALSE(pellora::testing::process_running(pid))
                    << "runtime " << pid << " still runs";
                // Signal 0 is not delivered, it only tests whether a target exists, and a negative
                // pid addresses a whole process group. ESRCH therefore means that no member is
                // left, children included. It relies on the runtime leading a group whose id is
                // its own pid.
                EXPECT_TRUE(::kill(-pid, 0) == -1 && errno == ESRCH)
                    << "the process group of runtime " << pid << " is still there";
            }
            break;
        case Step::close_answers: {
            // The fill runs alongside the test and uses the same registry, hence the lock. The
            // handle is copied out before the erase, which destroys the entry; in the other order
            // the iterator would be invalid and the status out of reach.
            std::lock_guard lock(portal->registry.mutex);
            auto entry = portal->registry.fills.find(handle);
            ASSERT_NE(entry, portal->registry.fills.end());
            kept = entry->second.fill_handle;
            portal->registry.fills.erase(entry);
            break;
        }
        }
    }

    // The final status, once the fill has one.
    json final;
    // Waits for one of the finished states and stops at the first. After 30 s it goes on with the
    // last status read, so a fill that hangs fails at the comparison below, with that status in
    // the message.
    const auto deadline = deadline_of();
    while (std::chrono::steady_clock::now() < deadline) {
        final = current_status();
        // Waiting states such as needs_login, needs_code or review are absent on purpose: a row
        // that ends in one has forgotten an answer and must run into the deadline. A new finished
        // state of the fill has to be added here.
        static const std::vector<std::string> k_finished = {
            "done",      "mismatch",           "failed",
            "cancelled", "create_unconfirmed", "create_needs_confirmation"};
        if (std::find(k_finished.begin(), k_finished.end(), final.value("state", "")) !=
            k_finished.end())
            break;
        std::this_thread::sleep_for(5ms);
    }
    std::string where;
    EXPECT_TRUE(testing::json_contains(final, row.final, where)) << final.dump() << where;
    // With a PDF expected, the status must give its full path and page count, and the file must be
    // there. Otherwise the field must be null; since final is not const, the lookup also gives
    // null when the key is absent.
    if (row.page_pdf) {
        const fs::path kept_pdf = downloads / row.page_pdf->first;
        EXPECT_EQ(final["page_pdf"],
                  (json{{"path", kept_pdf.string()}, {"pages", row.page_pdf->second}}));
        EXPECT_TRUE(fs::is_regular_file(kept_pdf));
    } else {
        EXPECT_EQ(final["page_pdf"], nullptr);
    }
    for (const auto& name : row.existing_downloads)
        EXPECT_EQ(pellora::testing::read_file(downloads / name), "earlier") << "replaced " << name;

    // A finished status is shown only once the daemon is gone and cleaned up after.
    for (int pid : runtime.pids())
        EXPECT_FALSE(pellora::testing::process_running(pid)) << "runtime " << pid << " still runs";
    std::error_code ec;
    // The check for existence comes first because is_empty reports an error for a missing
    // directory, and the error code keeps that from being thrown. A missing directory and an empty
    // one are both accepted.
    EXPECT_TRUE(!fs::exists(runs_dir) || fs::is_empty(runs_dir, ec)) << "a run directory is left";

    // Entries carry the launch number from 1, as in "2:doctor". RuntimeFake::commands leaves out
    // task_status, so polls and status retries never show in a row's list even where its
    // conversation scripts one.
    EXPECT_EQ(runtime.commands(), row.commands);
    // Once the task has ended, the fill takes no more answers.
    std::string refused;
    // The registry entry can outlast the finished status for a moment, and a cancel sent then is
    // still accepted. So it repeats the answer until one is refused and then requires the exact
    // text for an unknown handle.
    const auto answers_deadline = deadline_of();
    while (refused.empty() && std::chrono::steady_clock::now() < answers_deadline) {
        dispatch("portal_answer", {{"handle", handle}, {"answer", {{"kind", "cancel"}}}}, &refused);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(refused, "unknown portal fill");
    // Compared after the fill has stopped taking answers, so a report that is sent late in its
    // life is already in the list.
    EXPECT_EQ(services.routes(), row.calls);
    // The runtime notes for each request whether it carried the token of its own launch. After a
    // relaunch this fails if a request still uses the token of the earlier daemon.
    for (const auto& request : runtime.events("request"))
        EXPECT_TRUE(request["token_ok"].get<bool>()) << request.dump();
    if (row.check)
        row.check(runtime, services);

    // No secret in anything that left the application or came back to the page.
    std::vector<std::string> secrets = {k_lumero_token, travik_token(), k_password,
                                        k_changed_password, "portal-user"};
    // The tokens differ from launch to launch and are not known in advance, so they are read from
    // the file in which the fake runtime kept them, apart from the log that is searched.
    for (const auto& token : runtime.tokens())
        secrets.push_back(token);
    secrets.insert(secrets.end(), row.secrets.begin(), row.secrets.end());
    // Joins the runtime's log, the services' record without the authorization headers, all replies
    // to the page and the captured stderr. The fakes record digests where a secret is expected, so
    // a plain secret found here was written or sent in the open. Reading stderr ends its capture,
    // which is why a new one starts for TearDown.
    const std::string outputs = pellora::testing::read_file(runtime.log()) +
                                services.without_authorization() + seen_output +
                                ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    for (const auto& secret : secrets)
        EXPECT_EQ(outputs.find(secret), std::string::npos) << "a secret leaked";
}

// --- the scenarios --------------------------------------------------------------------------

std::vector<Row> scenarios() {
    // The position in this list becomes the number at the front of the test's name, so a row added
    // in the middle renumbers those after it.
    std::vector<Row> rows;

    // The base case that the other rows vary. "Case.pdf" is already in the save folder, so the
    // two-page PDF must be kept as "Case (1).pdf". The runtime's identity goes out in task_results
    // before web_result, whose reply supplies the later as_of.
    rows.push_back({
        .name = "a plain fill completes; the page PDF gets a numbered name",
        .runtime = {{"conversation",
                     json::array(
                         {{{"command", "task_start"}, {"reply", completed()}, {"page_pdf", 2}}})}},
        .services = fill_services(),
        .options = {{"show_browser", false}, {"page_pdf", "Case.pdf"}, {"create", "ask"}},
        .final = {{"state", "done"},
                  {"readback",
                   {{"status", "ok"},
                    {"written", 3},
                    {"compared", 3},
                    {"mismatches", 0},
                    {"kept_refs", json::array()},
                    {"left_refs", json::array()}}},
                  {"as_of", k_later_as_of},
                  {"payload_receipt_id", "rcpt-1"}},
        .commands = {"1:doctor", "1:task_start", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "task_results", "web_result"},
        .existing_downloads = {"Case.pdf"},
        .page_pdf = std::pair<std::string, int>("Case (1).pdf", 2),
        .check =
            [](const RuntimeFake& runtime, const ServicesFake& services) {
                const auto start = runtime.requests("task_start").at(0);
                EXPECT_EQ(start["after_fill"], "complete");
                EXPECT_EQ(start["credential_custody"], "host_supplied_only");
                // Three values from two sources: the date of birth comes from the payload's
                // local_inputs, the username and password from the release call. Each is keyed by
                // its ref, and the log holds digests, so the comparison does not need the plain
                // values there.
                EXPECT_EQ(start["secrets"], (json{{k_fact_ref, sha256_digest("1990-01-01")},
                                                  {k_user_ref, sha256_digest("portal-user")},
                                                  {k_password_ref, sha256_digest(k_password)}}));
                const auto web = services.bodies("web_result").at(0);
                EXPECT_EQ(web["status"], "completed");
                EXPECT_EQ(web["portal_case_number"], "0012345");
                EXPECT_EQ(services.bodies("task_results").at(0), server_identity());
            },
    });

    // The runtime stops for a code, the status shows it, and the answer becomes a task_resume. A
    // passcode has a null question in the status, unlike a security question, even though the need
    // carries the label "Code".
    rows.push_back({
        .name = "a passcode answered with a code",
        .runtime = {{"conversation", json::array({step("task_start", passcode(1)),
                                                  step("task_resume", completed())})}},
        .services = fill_services(),
        .steps = {await_status("needs_code", {{"phase", "passcode"},
                                              {"question", nullptr},
                                              {"can_resend", true},
                                              {"retry", false}}),
                  answer({{"kind", "code"}, {"value", "482913"}})},
        .final = {{"state", "done"}, {"as_of", k_later_as_of}},
        .commands = {"1:doctor", "1:task_start", "1:task_resume", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "task_results", "web_result"},
        .secrets = {"482913"},
        .check =
            [](const RuntimeFake& runtime, const ServicesFake&) {
                // The resume carries the code alone. The login and the facts went out with
                // task_start and must not be sent a second time, which the comparison with a
                // one-entry object proves.
                EXPECT_EQ(runtime.requests("task_resume").at(0)["secrets"],
                          (json{{k_code_ref, sha256_digest("482913")}}));
            },
    });

    // The second stop has epoch 2 and the hint resent, and the status must then show retry as
    // true. Waiting for that field keeps the second answer from being given while the first stop
    // is still shown.
    rows.push_back({
        .name = "a passcode sent again, then answered",
        .runtime = {{"conversation",
                     json::array({step("task_start", passcode(1)),
                                  step("task_resume", passcode(2, {{"resent", true}})),
                                  step("task_resume", completed())})}},
        .services = fill_services(),
        .steps = {await_status("needs_code", {{"can_resend", true}, {"retry", false}}),
                  answer({{"kind", "resend"}}),
                  await_status("needs_code", {{"can_resend", true}, {"retry", true}}),
                  answer({{"kind", "code"}, {"value", "551100"}})},
        .final = {{"state", "done"}},
        .commands = {"1:doctor", "1:task_start", "1:task_resume", "1:task_resume", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "task_results", "web_result"},
        .secrets = {"551100"},
        .check =
            [](const RuntimeFake& runtime, const ServicesFake&) {
                const auto resumes = runtime.requests("task_resume");
                EXPECT_EQ(resumes.at(0)["action"], "request_passcode_resend");
                // A resend names the epoch it was asked under: the first stop had 1, so 1 is
                // expected although the reply moves on to 2. The request has no secrets key at
                // all, not an empty object.
                EXPECT_EQ(resumes.at(0)["expected_passcode_epoch"], 1);
                EXPECT_FALSE(resumes.at(0).contains("secrets"));
                EXPECT_EQ(resumes.at(1)["secrets"], (json{{k_code_ref, sha256_digest("551100")}}));
            },
    });

    // Here the epoch stays 1, since no new code was sent, and retry turns true because of
    // last_answer_incorrect. Both codes are listed as secrets, so the rejected one must not leak
    // either.
    rows.push_back({
        .name = "a wrong code, then the right one",
        .runtime = {{"conversation",
                     json::array(
                         {step("task_start", passcode(1)),
                          step("task_resume", passcode(1, {{"last_answer_incorrect", true}})),
                          step("task_resume", completed())})}},
        .services = fill_services(),
        .steps = {await_status("needs_code", {{"retry", false}}),
                  answer({{"kind", "code"}, {"value", "111111"}}),
                  await_status("needs_code", {{"retry", true}}),
                  answer({{"kind", "code"}, {"value", "222222"}})},
        .final = {{"state", "done"}},
        .commands = {"1:doctor", "1:task_start", "1:task_resume", "1:task_resume", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "task_results", "web_result"},
        .secrets = {"111111", "222222"},
    });

    // A need without an epoch cannot be resent, so the resend answer is dropped and a single
    // task_resume follows. The failure comes after a code was given, which makes the stage
    // after_code. Without an identity there is no task_results call, but the web result is still
    // reported.
    rows.push_back({
        .name = "a code answered, then the task fails: the failure is after the code",
        .runtime = {{"conversation",
                     json::array({step("task_start", passcode(std::nullopt)),
                                  step("task_resume", reply({{"status", "failed"},
                                                             {"failure_code", "step_failed"}}))})}},
        .services = fill_services(),
        .steps = {await_status("needs_code", {{"can_resend", false}}),
                  answer({{"kind", "resend"}}), // nothing to resend: dropped
                  answer({{"kind", "code"}, {"value", "909090"}})},
        .final = {{"state", "failed"},
                  {"reason", "fill_failed"},
                  {"stage", "after_code"},
                  {"code", "step_failed"},
                  {"support_ref", "rcpt-1"},
                  {"create", false},
                  {"trace", {{"ended", "failed"}, {"task_ref", nullptr}, {"run_ref", nullptr}}}},
        .commands = {"1:doctor", "1:task_start", "1:task_resume", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_result"},
        .secrets = {"909090"},
    });

    // The need has an epoch of 4 and still cannot be resent, so the phase decides here and not
    // just the epoch. The label is shown as the question, and the dropped resend leaves one
    // task_resume in the list.
    rows.push_back({
        .name = "a security question answered; it cannot be resent",
        .runtime =
            {{"conversation",
              json::array(
                  {step("task_start",
                        reply({{"status", "human_required"},
                               {"needs", json::array({{{"phase", "security_question"},
                                                       {"fact_ref", k_code_ref},
                                                       {"label", "First school?"},
                                                       {"hints", {{"passcode_epoch", 4}}}}})}})),
                   step("task_resume", completed())})}},
        .services = fill_services(),
        .steps = {await_status("needs_code", {{"phase", "security_question"},
                                              {"question", "First school?"},
                                              {"can_resend", false},
                                              {"retry", false}}),
                  answer({{"kind", "resend"}}), answer({{"kind", "code"}, {"value", "Riverside"}})},
        .final = {{"state", "done"}},
        .commands = {"1:doctor", "1:task_start", "1:task_resume", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "task_results", "web_result"},
        .secrets = {"Riverside"},
    });

    // Three needs give a count of 3 but two labels, since the third has none; a null fact_ref is
    // counted as well. The code and finish answers do not fit this wait, so the first command
    // after task_start is the task_cancel.
    rows.push_back({
        .name = "missing facts, then cancel",
        .runtime = {{"conversation",
                     json::array({step("task_start",
                                       reply({{"status", "human_required"},
                                              {"needs", json::array({{{"phase", "applicant"},
                                                                      {"fact_ref", k_fact_ref},
                                                                      {"label", "Date of birth"}},
                                                                     {{"phase", "applicant"},
                                                                      {"fact_ref", nullptr},
                                                                      {"label", "Passport number"}},
                                                                     {{"phase", "employer"},
                                                                      {"fact_ref", ref('e')}}})}})),
                                  step("task_cancel", cancelled())})}},
        .services = fill_services(),
        .steps = {await_status("needs_facts", {{"count", 3},
                                               {"labels", {"Date of birth", "Passport number"}},
                                               {"support_ref", "rcpt-1"}}),
                  answer({{"kind", "code"}, {"value", "x"}}), answer({{"kind", "finish"}}),
                  answer({{"kind", "cancel"}})},
        .final = {{"state", "cancelled"}},
        .commands = {"1:doctor", "1:task_start", "1:task_cancel", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_result"},
    });

    // A stop for review with a readback. Its portal_kept entry is marked as different, and the
    // summary below expects that ref under left_refs, with kept_refs empty.
    const json review_stop = reply(
        {{"status", "human_required"},
         {"review", true},
         {"readback",
          {{"status", "ok"},
           {"fields_written", 2},
           {"fields_compared", 2},
           {"portal_kept", json::array({{{"fact_ref", k_fact_ref}, {"different", true}}})}}}});
    const json review_summary = {{"status", "ok"},
                                 {"written", 2},
                                 {"compared", 2},
                                 {"mismatches", 0},
                                 {"kept_refs", json::array()},
                                 {"left_refs", {k_fact_ref}}};
    // Options with the browser shown, which turns after_fill into "review" in the task_start
    // request; the default options ask for "complete".
    const json shown = {{"show_browser", true}, {"page_pdf", nullptr}, {"create", "ask"}};

    // While the review is shown no result has been reported, so as_of is still the payload's own.
    // The code answer is dropped, and finish becomes a task_resume with an empty secrets object.
    // The completed result has no readback, so the final status keeps the review's summary.
    rows.push_back({
        .name = "a review stop ended by finish",
        .runtime = {{"conversation",
                     json::array({step("task_start", review_stop),
                                  step("task_resume", reply({{"status", "completed"}}, true))})}},
        .services = fill_services(),
        .options = shown,
        .steps = {await_status("review", {{"readback", review_summary},
                                          {"as_of", k_as_of},
                                          {"payload_receipt_id", "rcpt-1"}}),
                  answer({{"kind", "code"}, {"value", "x"}}), answer({{"kind", "finish"}})},
        .final = {{"state", "done"}, {"readback", review_summary}},
        .commands = {"1:doctor", "1:task_start", "1:task_resume", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "task_results", "web_result"},
        .check =
            [review_stop](const RuntimeFake& runtime, const ServicesFake& services) {
                const auto start = runtime.requests("task_start").at(0);
                EXPECT_EQ(start["after_fill"], "review");
                EXPECT_EQ(start["show_browser"], true);
                EXPECT_EQ(runtime.requests("task_resume").at(0)["secrets"], json::object());
                // The services get the readback in the runtime's form, portal_kept included, and
                // not the summary that the page sees.
                EXPECT_EQ(services.bodies("web_result").at(0)["readback"],
                          review_stop["result"]["readback"]);
            },
    });

    // At a review stop, cancel is sent as task_resume and not as task_cancel, unlike in a wait for
    // facts. The runtime's answer then decides the end, which is cancelled here.
    rows.push_back({
        .name = "a review stop ended by cancel goes on like finish",
        .runtime = {{"conversation", json::array({step("task_start", review_stop),
                                                  step("task_resume", cancelled())})}},
        .services = fill_services(),
        .options = shown,
        .steps = {await_status("review"), answer({{"kind", "cancel"}})},
        .final = {{"state", "cancelled"}},
        .commands = {"1:doctor", "1:task_start", "1:task_resume", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_result"},
    });

    // The wait comes before any task_start, and the daemon stays up during it. After relogin the
    // fill repeats the release alone: the list has two releases but one payload and one task, and
    // one doctor call.
    rows.push_back({
        .name = "missing credentials, then relogin with fresh tokens, then success",
        .runtime = {{"conversation", json::array({step("task_start", completed())})}},
        .services =
            fill_services(json::array({error(409, "portal_credential_missing"), released()})),
        .steps = {await_status("needs_login", {{"reason", "missing"}}),
                  answer({{"kind", "code"}, {"value", "x"}}), answer({{"kind", "finish"}}),
                  refresh_tokens({{"lumero", "lumero-fresh-token-2"}, {"travik", travik_token()}}),
                  answer({{"kind", "relogin"}})},
        .final = {{"state", "done"}},
        .commands = {"1:doctor", "1:task_start", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "release", "task_results", "web_result"},
        .secrets = {"lumero-fresh-token-2"},
        .check =
            [](const RuntimeFake&, const ServicesFake& services) {
                const auto releases = services.of("release");
                EXPECT_EQ(releases.at(0)["auth"], sha256_digest("Bearer " + k_lumero_token));
                // Shows that the tokens given through portal_status are used for the next call:
                // the first release carries the original token, the second the fresh one. The
                // comparison uses digests, so the plain header is never recorded.
                EXPECT_EQ(releases.at(1)["auth"], sha256_digest("Bearer lumero-fresh-token-2"));
                EXPECT_EQ(releases.at(1)["body"], (json{{"task_id", "t-1"}}));
            },
    });

    // Three releases for three logins. The second is equal to the rejected first one, so the fill
    // must ask again without trying it, and the third has the changed password.
    json rejected_services =
        fill_services(json::array({released(), released(), released(k_changed_password)}));
    // Each relogin after a rejection begins with a new payload and a new task, so three ids are
    // needed. Launch 2 gets task-2 but never a task_start; task-3 goes to launch 3.
    rejected_services["tasks"] =
        json::array({issued("task-1"), issued("task-2"), issued("task-3")});
    // The first daemon refuses to shut down, so it lives on until it is killed: the status
    // "needs_login" must not show before then.
    rows.push_back({
        .name = "a rejected login, the same login again, then a changed password",
        .runtime =
            {{"launches",
              json::array({{{"conversation",
                             json::array({step("task_start", reply({{"status", "failed"},
                                                                    {"login_rejected", true}}))})},
                            {"shutdown", "refuse"}},
                           {{"conversation", json::array()}},
                           {{"conversation", json::array({step("task_start", completed())})}}})}},
        .services = rejected_services,
        .steps = {await_status("needs_login", {{"reason", "rejected"}}), runtime_gone(),
                  answer({{"kind", "relogin"}}), await_calls("release", 2),
                  await_status("needs_login", {{"reason", "rejected"}}), runtime_gone(),
                  answer({{"kind", "finish"}}), answer({{"kind", "relogin"}})},
        .final = {{"state", "done"}},
        .commands = {"1:doctor", "1:task_start", "1:shutdown", "2:doctor", "2:shutdown", "3:doctor",
                     "3:task_start", "3:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_result", "web_payload", "tasks",
                  "release", "web_payload", "tasks", "release", "task_results", "web_result"},
        .shutdown_exit_limit = 1s,
        .check =
            [](const RuntimeFake& runtime, const ServicesFake&) {
                // The second task_start recorded belongs to the third launch. The one in between
                // found the same login as before and was shut down after its doctor call, so index
                // 1 holds task-3 with the changed password.
                const auto starts = runtime.requests("task_start");
                EXPECT_EQ(starts.at(1)["task_id"], "task-3");
                EXPECT_EQ(starts.at(1)["secrets"][k_password_ref],
                          sha256_digest(k_changed_password));
            },
    });

    // The first release is refused because the services want the payload again. The fill fetches
    // it and repeats the release for the task it already has, so the calls show two payloads but
    // one task.
    json refetch = fill_services(json::array({error(409, "web_payload_required"), released()}));
    json fresh = payload();
    fresh["receipt_id"] = "rcpt-2";
    fresh["binding"]["as_of"] = "2026-12-01T12:00:00Z";
    refetch["web_payload"] = json::array({payload(), fresh});
    // An empty reply to the web result leaves the payload's time in place, so the final as_of must
    // be 12:00 from the second payload, not 10:00 from the first.
    refetch["web_result"] = json::array({json::object()});
    rows.push_back({
        .name = "the web payload asked for once",
        .runtime = {{"conversation", json::array({step("task_start", completed())})}},
        .services = refetch,
        .final = {{"state", "done"},
                  {"as_of", "2026-12-01T12:00:00Z"},
                  {"payload_receipt_id", "rcpt-2"}},
        .commands = {"1:doctor", "1:task_start", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_payload", "release", "task_results",
                  "web_result"},
        .check =
            [](const RuntimeFake&, const ServicesFake& services) {
                // The receipt is part of the result's path, and it must be the one from the
                // refetched payload: the fill has to replace the whole payload and not just the
                // part it needed.
                EXPECT_THAT(services.of("web_result").at(0)["path"].get<std::string>(),
                            ::testing::HasSubstr("/receipts/rcpt-2/"));
            },
    });

    // A single scripted refusal that is expected to answer both release calls. After the second
    // one the fill gives up with the reason service and does not fetch a third payload. The
    // support_ref is rcpt-2, the receipt of the latest payload.
    json refetch_twice = refetch;
    refetch_twice["release"] = json::array({error(409, "web_payload_required")});
    rows.push_back({
        .name = "the web payload asked for twice",
        .runtime = json::object(),
        .services = refetch_twice,
        .final = {{"state", "failed"},
                  {"reason", "service"},
                  {"stage", "before"},
                  {"support_ref", "rcpt-2"}},
        .commands = {"1:doctor", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_payload", "release"},
    });

    json two_tasks = fill_services();
    two_tasks["tasks"] = json::array({issued("task-1"), issued("task-2")});
    // Replies with a need for a code and then exits, so the daemon's death falls into the wait for
    // an answer and not into a request that is still open.
    json dying = {{"command", "task_start"}, {"reply", passcode(1)}, {"then", "exit"}};
    // The second launch is not ready until the file appears, which keeps the state at reconnecting
    // long enough to be seen. The dead daemon gets no shutdown request, and the new run begins
    // again with payload, task and release.
    rows.push_back({
        .name = "the runtime dies during a wait; a new run on a new daemon completes",
        .runtime = {{"launches",
                     json::array(
                         {{{"conversation", json::array({dying})}},
                          {{"ready_after_file", "go"},
                           {"conversation", json::array({step("task_start", completed())})}}})}},
        .services = two_tasks,
        .steps = {await_status("reconnecting"), let_runtime_go()},
        .final = {{"state", "done"}},
        .commands = {"1:doctor", "1:task_start", "2:doctor", "2:task_start", "2:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_payload", "tasks", "release",
                  "task_results", "web_result"},
        .check =
            [](const RuntimeFake& runtime, const ServicesFake&) {
                EXPECT_EQ(runtime.requests("task_start").at(1)["task_id"], "task-2");
                // A new launch must have a token and a state directory of its own. The size is
                // asserted before the indexing, since operator[] on a vector that is too short is
                // undefined.
                const auto tokens = runtime.tokens();
                ASSERT_EQ(tokens.size(), 2u);
                EXPECT_NE(tokens[0], tokens[1]);
                const auto configs = runtime.events("config");
                EXPECT_NE(configs.at(0)["values"]["state_root"],
                          configs.at(1)["values"]["state_root"]);
            },
    });

    // Without "launches" both daemons play the same conversation, so the second dies in the same
    // way. One relaunch is allowed, not two, and nothing is reported to the services after the
    // loss.
    rows.push_back({
        .name = "the runtime dies during a wait twice: lost",
        .runtime = {{"conversation", json::array({dying})}},
        .services = two_tasks,
        .final = {{"state", "failed"}, {"reason", "lost"}, {"stage", "portal"}},
        .commands = {"1:doctor", "1:task_start", "2:doctor", "2:task_start"},
        .calls = {"web_payload", "tasks", "release", "web_payload", "tasks", "release"},
    });

    // The missing program is found after the task is issued but before the release, so no login is
    // fetched for a runtime that cannot run. There is no relaunch either, as the single payload
    // call shows.
    rows.push_back({
        .name = "the runtime is missing",
        .runtime = json::object(),
        .services = fill_services(),
        .final = {{"state", "failed"},
                  {"reason", "executor_missing"},
                  {"stage", "before"},
                  {"support_ref", "rcpt-1"},
                  {"create", false}},
        .commands = {},
        .calls = {"web_payload", "tasks"},
        .runtime_installed = false,
    });

    // The doctor reply is fine in itself but names a contract version that the fill does not
    // accept. The daemon is already running by then, so it still gets its shutdown request, and no
    // login is released.
    rows.push_back({
        .name = "the runtime is incompatible",
        .runtime = {{"doctor", {{"ok", true}, {"host_contract_version", "2.1"}}}},
        .services = fill_services(),
        .final = {{"state", "failed"}, {"reason", "executor_incompatible"}, {"stage", "before"}},
        .commands = {"1:doctor", "1:shutdown"},
        .calls = {"web_payload", "tasks"},
    });

    // A creation payload first and a fill payload after it. Rows that stop at the creation use the
    // first of each list; rows that go on also use the second, where task-c and task-f tell the
    // two apart.
    json create_services = fill_services();
    create_services["web_payload"] = json::array({payload("create"), payload("fill")});
    create_services["tasks"] = json::array({issued("task-c"), issued("task-f")});
    // With create at "ask" the fill ends right after the payload, before a task exists. The first
    // payload request must then have neither a body nor a content type, as it confirms nothing.
    rows.push_back({
        .name = "a record-creation task under ask needs confirmation; no task is issued",
        .runtime = json::object(),
        .services = create_services,
        .final = {{"state", "create_needs_confirmation"}},
        .commands = {},
        .calls = {"web_payload"},
        .check =
            [](const RuntimeFake&, const ServicesFake& services) {
                EXPECT_EQ(services.bodies("web_payload").at(0), nullptr);
                EXPECT_EQ(services.of("web_payload").at(0)["content_type"], nullptr);
            },
    });

    // The first web result reply says next is "fill", and that sends the fill on to a second
    // round; the second reply has no next and ends it.
    json create_then_fill = create_services;
    create_then_fill["web_result"] =
        json::array({{{"as_of", k_later_as_of}, {"next", "fill"}}, {{"as_of", k_later_as_of}}});
    rows.push_back({
        .name = "a confirmed creation completes and a fill follows on the same daemon",
        .runtime = {{"conversation", json::array({step("task_start", completed()),
                                                  step("task_start", completed())})}},
        .services = create_then_fill,
        .options = {{"show_browser", true}, {"page_pdf", "Case.pdf"}, {"create", "confirmed"}},
        .final = {{"state", "done"}},
        .commands = {"1:doctor", "1:task_start", "1:task_start", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "task_results", "web_result", "web_payload",
                  "tasks", "release", "task_results", "web_result"},
        .check =
            [](const RuntimeFake& runtime, const ServicesFake& services) {
                const auto payloads = services.bodies("web_payload");
                // The confirmation belongs to the creation. The payload request for the fill that
                // follows has no body, so it cannot confirm another creation by accident.
                EXPECT_EQ(payloads.at(0), (json{{"confirm_create", true}}));
                EXPECT_EQ(payloads.at(1), nullptr) << "the fill that follows asks again";
                const auto starts = runtime.requests("task_start");
                EXPECT_EQ(starts.at(0)["task_id"], "task-c");
                EXPECT_EQ(starts.at(0)["after_fill"], "complete");
                // The page PDF and the review stop are options of the fill. Though both were asked
                // for here, the creation's task_start has no page_pdf and completes directly; the
                // second one has both.
                EXPECT_FALSE(starts.at(0).contains("page_pdf")) << "no page PDF for a creation";
                EXPECT_EQ(starts.at(1)["task_id"], "task-f");
                EXPECT_EQ(starts.at(1)["after_fill"], "review");
                EXPECT_TRUE(starts.at(1).contains("page_pdf"));
                EXPECT_EQ(runtime.pids().size(), 1u);
            },
    });

    // The same creation, but the reply names no next step. The fill then ends as
    // create_unconfirmed instead of done, although the runtime completed the task.
    json create_alone = create_services;
    create_alone["web_result"] = json::array({{{"as_of", k_later_as_of}}});
    rows.push_back({
        .name = "a confirmed creation completes without a fill to follow",
        .runtime = {{"conversation", json::array({step("task_start", completed())})}},
        .services = create_alone,
        .options = {{"show_browser", false}, {"page_pdf", nullptr}, {"create", "confirmed"}},
        .final = {{"state", "create_unconfirmed"}, {"issued_at", nullptr}},
        .commands = {"1:doctor", "1:task_start", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "task_results", "web_result"},
    });

    // The reply to task_start is held until a task_cancel arrives, so the first cancel must go out
    // while the start is still open. The held reply is then a need for a code, which is answered
    // by the second task_cancel; the conversation has to script both.
    rows.push_back({
        .name = "a cancel answer while the task starts",
        .runtime = {{"conversation", json::array({{{"command", "task_start"},
                                                   {"reply", passcode(1)},
                                                   {"hold_for", "task_cancel"}},
                                                  step("task_cancel", cancelled()),
                                                  step("task_cancel", cancelled())})}},
        .services = fill_services(),
        .steps = {await_status("filling"), answer({{"kind", "cancel"}})},
        .final = {{"state", "cancelled"}},
        .commands = {"1:doctor", "1:task_start", "1:task_cancel", "1:task_cancel", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_result"},
    });

    // A status the fill does not know makes it cancel the task. The failure it reports is taken
    // from the first result, with its code, form and refs; the later cancelled reply does not
    // change trace.ended from "paused".
    rows.push_back({
        .name = "an unknown result status: the task is cancelled and the fill fails with it",
        .runtime = {{"conversation",
                     json::array({step("task_start", reply({{"status", "paused"},
                                                            {"task_ref", "tr-9"},
                                                            {"run_ref", "rr-9"},
                                                            {"failure_code", "portal_error"},
                                                            {"failure_form", "form-a"}})),
                                  step("task_cancel", cancelled())})}},
        .services = fill_services(),
        .final = {{"state", "failed"},
                  {"reason", "fill_failed"},
                  {"stage", "portal"},
                  {"code", "portal_error"},
                  {"form", "form-a"},
                  {"trace", {{"ended", "paused"}, {"task_ref", "tr-9"}, {"run_ref", "rr-9"}}}},
        .commands = {"1:doctor", "1:task_start", "1:task_cancel", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_result"},
    });

    // The conversation holds a second cancel that must stay unused: an unknown status in reply to
    // a cancel does not cause another one. Since the task never reached a known end, there is no
    // web_result call.
    rows.push_back({
        .name = "a runtime that answers the cancel with another unknown status is not cancelled "
                "again",
        .runtime = {{"conversation",
                     json::array({step("task_start", reply({{"status", "paused"}})),
                                  step("task_cancel", reply({{"status", "paused"}})),
                                  step("task_cancel", reply({{"status", "paused"}}))})}},
        .services = fill_services(),
        .final = {{"state", "failed"},
                  {"reason", "fill_failed"},
                  {"stage", "portal"},
                  {"trace", {{"ended", "paused"}, {"task_ref", nullptr}, {"run_ref", nullptr}}}},
        .commands = {"1:doctor", "1:task_start", "1:task_cancel", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release"},
    });

    // Closing the channel works like a cancel answer here: the runtime gets a task_cancel and the
    // end is reported. The final status is read through the kept handle.
    rows.push_back({
        .name = "the answer channel closes during a wait",
        .runtime =
            {{"conversation",
              json::array({step("task_start",
                                reply({{"status", "human_required"},
                                       {"needs", json::array({{{"phase", "applicant"},
                                                               {"fact_ref", k_fact_ref},
                                                               {"label", "Date of birth"}}})}})),
                           step("task_cancel", cancelled())})}},
        .services = fill_services(),
        .steps = {await_status("needs_facts"), close_answers()},
        .final = {{"state", "cancelled"}},
        .commands = {"1:doctor", "1:task_start", "1:task_cancel", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_result"},
    });

    // No answer is given; the short poll period finds the end by itself. The poll is part of the
    // conversation but not of the commands. The reason is wait_ended, which sets this apart from a
    // failure that answers a resume.
    rows.push_back({
        .name = "the runtime ends the task during a code wait, seen by a poll",
        .runtime = {{"conversation",
                     json::array(
                         {step("task_start", passcode(1)),
                          step("task_status",
                               reply({{"status", "failed"}, {"failure_code", "wait_expired"}}))})}},
        .services = fill_services(),
        .final = {{"state", "failed"},
                  {"reason", "wait_ended"},
                  {"stage", "portal"},
                  {"code", "wait_expired"}},
        .commands = {"1:doctor", "1:task_start", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_result"},
        .poll = 20ms,
    });

    // The reply has ok false and no result, yet its one-page PDF is taken. The fill then asks for
    // the status once and finds the task completed. The folder is empty beforehand, so the name
    // "Case.pdf" is used without a number.
    rows.push_back({
        .name = "a refused reply keeps its page PDF; the status retry completes",
        .runtime = {{"conversation",
                     json::array(
                         {{{"command", "task_start"}, {"reply", {{"ok", false}}}, {"page_pdf", 1}},
                          step("task_status", completed())})}},
        .services = fill_services(),
        .options = {{"show_browser", false}, {"page_pdf", "Case.pdf"}, {"create", "ask"}},
        .final = {{"state", "done"}},
        .commands = {"1:doctor", "1:task_start", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "task_results", "web_result"},
        .page_pdf = std::pair<std::string, int>("Case.pdf", 1),
    });

    // The readback decides the state: the runtime says failed, but the page gets "mismatch" with
    // one mismatch and its ref. There is no identity, so the result goes to web_result without a
    // task_results call.
    rows.push_back({
        .name = "a failed result whose readback is a mismatch",
        .runtime =
            {{"conversation",
              json::array(
                  {step("task_start",
                        reply({{"status", "failed"},
                               {"readback",
                                {{"status", "mismatch"},
                                 {"fields_written", 2},
                                 {"fields_compared", 2},
                                 {"mismatches", json::array({{{"fact_ref", k_fact_ref}}})}}}}))})}},
        .services = fill_services(),
        .final = {{"state", "mismatch"},
                  {"readback", {{"status", "mismatch"}, {"mismatches", 1}}},
                  {"payload_receipt_id", "rcpt-1"},
                  {"mismatch_refs", {k_fact_ref}}},
        .commands = {"1:doctor", "1:task_start", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_result"},
    });

    json no_login = fill_services();
    no_login["web_payload"] = json::array({payload("fill", false)});
    // With no login refs there is nothing to ask the user for again, so the rejection ends the
    // fill instead of leading to needs_login.
    rows.push_back(
        {
            .name = "a payload without login refs releases nothing; a rejected login is a failure",
            .runtime = {{"conversation",
                         json::array(
                             {step("task_start", reply({{"status", "failed"},
                                                        {"login_rejected", true},
                                                        {"failure_code", "login_rejected"}}))})}},
            .services = no_login,
            .final = {{"state", "failed"}, {"reason", "fill_failed"}, {"code", "login_rejected"}},
            .commands = {"1:doctor", "1:task_start", "1:shutdown"},
            .calls = {"web_payload", "tasks", "web_result"},
            .check =
                [](const RuntimeFake& runtime, const ServicesFake&) {
                    // The secrets hold just the fact from the payload. A username or password
                    // entry here would mean that a login had been fetched although the payload
                    // named none.
                    EXPECT_EQ(runtime.requests("task_start").at(0)["secrets"],
                              (json{{k_fact_ref, sha256_digest("1990-01-01")}}));
                },
        });

    json not_open = fill_services();
    // The error in this body is a plain string and not an object with a code, so the reason
    // not_open has to come from the status 422. A later row reaches the same reason with the
    // object form.
    not_open["tasks"] = json::array({{{"status", 422}, {"body", {{"error", "closed"}}}}});
    rows.push_back({
        .name = "the task request refused with 422: not open",
        .runtime = json::object(),
        .services = not_open,
        .final = {{"state", "failed"},
                  {"reason", "not_open"},
                  {"stage", "before"},
                  {"support_ref", "rcpt-1"}},
        .commands = {},
        .calls = {"web_payload", "tasks"},
    });

    json not_ready = fill_services();
    not_ready["web_payload"] = json::array({error(409, "not_ready")});
    // Fails on the first call. No payload has arrived, so there is no receipt to use as
    // support_ref, and the field must be present and null.
    rows.push_back({
        .name = "the payload is not ready",
        .runtime = json::object(),
        .services = not_ready,
        .final = {{"state", "failed"},
                  {"reason", "not_ready"},
                  {"support_ref", nullptr},
                  {"create", false}},
        .commands = {},
        .calls = {"web_payload"},
    });

    // The claims are read after the task is issued and before a daemon is started: both service
    // calls are made, but the runtime gets no command and no login is released.
    rows.push_back({
        .name = "a Travik token without claims fails after the task is issued",
        .runtime = json::object(),
        .services = fill_services(),
        .final = {{"state", "failed"}, {"reason", "service"}, {"stage", "before"}},
        .commands = {},
        .calls = {"web_payload", "tasks"},
        .travik = "no-dots-in-this-token",
    });

    // The first daemon exits before it is ready and so receives no command, which is why the list
    // begins with "2:doctor". Its round ends after the task; the second round fetches a new
    // payload and task, and the release happens there.
    rows.push_back({
        .name = "a daemon that cannot start, then one that can; earlier runs are purged first",
        .runtime = {{"launches",
                     json::array(
                         {{{"ready", "exit"}},
                          {{"ready_after_file", "go"},
                           {"conversation", json::array({step("task_start", completed())})}}})}},
        .services = two_tasks,
        .steps = {await_status("reconnecting"), let_runtime_go()},
        .final = {{"state", "done"}},
        .commands = {"2:doctor", "2:task_start", "2:shutdown"},
        .calls = {"web_payload", "tasks", "web_payload", "tasks", "release", "task_results",
                  "web_result"},
        .stale_runs = true,
    });

    // The first daemon dies without replying to task_start and uses up the relaunch, so the second
    // one's failure to start is final. The stage is "before", because the last round had not begun
    // to fill; in the row where both die during a wait it is "portal".
    rows.push_back({
        .name = "a lost runtime, then a daemon that cannot start: lost",
        .runtime = {{"launches",
                     json::array({{{"conversation",
                                    json::array({{{"command", "task_start"}, {"then", "die"}}})}},
                                  {{"ready", "exit"}}})}},
        .services = two_tasks,
        .final = {{"state", "failed"}, {"reason", "lost"}, {"stage", "before"}},
        .commands = {"1:doctor", "1:task_start"},
        .calls = {"web_payload", "tasks", "release", "web_payload", "tasks"},
    });

    // The failure found by the poll has no readback of its own. The one from the review stop must
    // be reported in its place, or the services would not learn what had been written.
    rows.push_back({
        .name = "a poll during a review stop sees the task failed: a fill failure",
        .runtime = {{"conversation",
                     json::array({step("task_start", review_stop),
                                  step("task_status", reply({{"status", "failed"}}))})}},
        .services = fill_services(),
        .options = shown,
        .final = {{"state", "failed"}, {"reason", "fill_failed"}, {"stage", "portal"}},
        .commands = {"1:doctor", "1:task_start", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_result"},
        .poll = 20ms,
        .check =
            [review_stop](const RuntimeFake&, const ServicesFake& services) {
                EXPECT_EQ(services.bodies("web_result").at(0)["readback"],
                          review_stop["result"]["readback"])
                    << "the review's readback stands in for a result without one";
            },
    });

    // No task was started in the runtime, so the completed status is not this fill's success. It
    // ends as cancelled and sends neither task_results nor web_result, even though the reply has
    // an identity.
    rows.push_back({
        .name = "a poll during the missing-login wait sees the task ended: cancelled, unreported",
        .runtime = {{"conversation", json::array({step("task_status", completed())})}},
        .services = fill_services(json::array({error(409, "portal_credential_missing")})),
        .final = {{"state", "cancelled"}},
        .commands = {"1:doctor", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release"},
        .poll = 20ms,
    });

    // A need that no answer of the user can meet. The fill cancels the task and reports it, but to
    // the page it is an internal failure, with code and trace null, as the runtime itself reported
    // no failure.
    rows.push_back({
        .name = "a need for credentials is unusable: cancelled in the runtime, failed internal",
        .runtime =
            {{"conversation",
              json::array({step("task_start",
                                reply({{"status", "human_required"},
                                       {"needs", json::array({{{"phase", "credentials"},
                                                               {"fact_ref", k_user_ref}}})}})),
                           step("task_cancel", cancelled())})}},
        .services = fill_services(),
        .final = {{"state", "failed"},
                  {"reason", "internal"},
                  {"stage", "portal"},
                  {"code", nullptr},
                  {"trace", nullptr}},
        .commands = {"1:doctor", "1:task_start", "1:task_cancel", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_result"},
    });

    // After a refused reply, the status retry must give an end. It gives a need for a code, and
    // the fill does not take up that wait: it stops the daemon without a cancel and reports
    // nothing.
    rows.push_back({
        .name = "a refused reply whose status retry is not terminal: failed internal",
        .runtime = {{"conversation", json::array({step("task_start", {{"ok", false}}),
                                                  step("task_status", passcode(1))})}},
        .services = fill_services(),
        .final = {{"state", "failed"}, {"reason", "internal"}, {"stage", "portal"}},
        .commands = {"1:doctor", "1:task_start", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release"},
    });

    // The wanted name " dir/../Page.PDF " is cut down to "Page.PDF": no directories, no outer
    // spaces, the case of the extension kept. The second reply offers a PDF with 0 pages, so the
    // three pages from the first reply stay.
    rows.push_back({
        .name = "a later page PDF with no pages leaves the earlier one",
        .runtime = {{"conversation",
                     json::array(
                         {{{"command", "task_start"}, {"reply", passcode(1)}, {"page_pdf", 3}},
                          {{"command", "task_resume"},
                           {"reply", completed()},
                           {"page_pdf",
                            {{"value", {{"path", "/elsewhere/page.pdf"}, {"pages", 0}}}}}}})}},
        .services = fill_services(),
        .options = {{"show_browser", false}, {"page_pdf", " dir/../Page.PDF "}, {"create", "ask"}},
        .steps = {await_status("needs_code"), answer({{"kind", "code"}, {"value", "123123"}})},
        .final = {{"state", "done"}},
        .commands = {"1:doctor", "1:task_start", "1:task_resume", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "task_results", "web_result"},
        .secrets = {"123123"},
        .page_pdf = std::pair<std::string, int>("Page.PDF", 3),
    });

    // The reply is held until after the channel is closed, which fixes the order of the two
    // events. A completed result still counts, so the end is done; closing during a wait, by
    // contrast, cancels the task.
    rows.push_back({
        .name = "the answer channel closes while the task starts: its reply is still taken up",
        .runtime = {{"conversation", json::array({{{"command", "task_start"},
                                                   {"reply", completed()},
                                                   {"hold_for_file", "go"}}})}},
        .services = fill_services(),
        .steps = {await_status("filling"), close_answers(), let_runtime_go()},
        .final = {{"state", "done"}},
        .commands = {"1:doctor", "1:task_start", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "task_results", "web_result"},
    });

    json create_rejected = fill_services(json::array({released(), released(k_changed_password)}));
    create_rejected["web_payload"] = json::array({payload("create")});
    create_rejected["tasks"] = json::array({issued("task-1"), issued("task-2")});
    // The first use of this reply answers the report of the rejected login. The last one answers
    // the completed creation and names no next step, hence the end as create_unconfirmed.
    create_rejected["web_result"] = json::array({json::object()});
    // The result has the failure code login_rejected but no login_rejected flag, and that is
    // enough for the fill to ask for a login. The relogin starts a whole new round on a new
    // daemon.
    rows.push_back({
        .name = "a rejected login on a creation task confirms the creation again on relogin",
        .runtime =
            {{"launches",
              json::array({{{"conversation",
                             json::array({step("task_start",
                                               reply({{"status", "failed"},
                                                      {"failure_code", "login_rejected"}}))})}},
                           {{"conversation", json::array({step("task_start", completed())})}}})}},
        .services = create_rejected,
        .options = {{"show_browser", false}, {"page_pdf", nullptr}, {"create", "confirmed"}},
        .steps = {await_status("needs_login", {{"reason", "rejected"}}),
                  answer({{"kind", "relogin"}})},
        .final = {{"state", "create_unconfirmed"}, {"issued_at", nullptr}},
        .commands = {"1:doctor", "1:task_start", "1:shutdown", "2:doctor", "2:task_start",
                     "2:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_result", "web_payload", "tasks",
                  "release", "task_results", "web_result"},
        .check =
            [](const RuntimeFake&, const ServicesFake& services) {
                const auto payloads = services.bodies("web_payload");
                EXPECT_EQ(payloads.at(0), (json{{"confirm_create", true}}));
                // The second request adds confirm_create_again to the confirmation. This sets the
                // deliberate repeat after a rejected login apart from the first request, which
                // must not have the field.
                EXPECT_EQ(payloads.at(1),
                          (json{{"confirm_create", true}, {"confirm_create_again", true}}));
            },
    });

    // --- the fill task's own turns: the rejected-login wait, the continuation as a fill ---

    json login_rejected_once = {
        {"conversation", json::array({step("task_start", reply({{"status", "failed"},
                                                                {"login_rejected", true}}))})}};
    // The two rows differ in their name and in what follows the rejected login. The rest, up to
    // the final status and the calls, is the same and is written once in the loop.
    struct RejectedEnd {
        const char* name;
        std::vector<Step> after;
    };
    // By this wait the daemon has been stopped and the rejection reported. So neither ending sends
    // a task_cancel, and web_result appears once.
    for (const auto& end : std::vector<RejectedEnd>{
             {"a rejected login, then code, resend and finish answers change nothing; cancel ends",
              {answer({{"kind", "code"}, {"value", "123456"}}), answer({{"kind", "resend"}}),
               answer({{"kind", "finish"}}), answer({{"kind", "cancel"}})}},
             {"a rejected login, then the answer channel closes: cancelled", {close_answers()}},
         }) {
        std::vector<Step> steps = {await_status("needs_login", {{"reason", "rejected"}})};
        steps.insert(steps.end(), end.after.begin(), end.after.end());
        rows.push_back({
            .name = end.name,
            .runtime = login_rejected_once,
            .services = fill_services(),
            .steps = std::move(steps),
            .final = {{"state", "cancelled"}},
            .commands = {"1:doctor", "1:task_start", "1:shutdown"},
            .calls = {"web_payload", "tasks", "release", "web_result"},
        });
    }

    json create_then_closed = create_then_fill;
    // The creation gets its task and the fill after it is refused with 422. Here the body has the
    // object form with a code, and the reason is not_open again.
    create_then_closed["tasks"] = json::array({issued("task-c"), error(422, "task_not_open")});
    // The daemon was left running for the continuation and must still be shut down when no task
    // comes. The creation itself succeeded, so the failure belongs to the fill and create is
    // false.
    rows.push_back({
        .name = "a fill that follows a creation cannot have its task: its daemon is stopped first",
        .runtime = {{"conversation", json::array({step("task_start", completed())})}},
        .services = create_then_closed,
        .options = {{"show_browser", false}, {"page_pdf", nullptr}, {"create", "confirmed"}},
        .final = {{"state", "failed"},
                  {"reason", "not_open"},
                  {"stage", "before"},
                  {"create", false},
                  {"support_ref", "rcpt-1"}},
        .commands = {"1:doctor", "1:task_start", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "task_results", "web_result", "web_payload",
                  "tasks"},
    });

    json create_lost_services = create_services;
    // Two creation payloads for the two rounds of the creation, then one for the fill, which the
    // row expects to be fetched twice as well. The calls list thus has four web_payload entries
    // for three answers.
    create_lost_services["web_payload"] =
        json::array({payload("create"), payload("create"), payload("fill")});
    // An id for each round: task-c1 is lost with a daemon that never gets ready, task-c2
    // completes, task-f1 is lost when the second daemon dies, and task-f2 completes on the third.
    create_lost_services["tasks"] =
        json::array({issued("task-c1"), issued("task-c2"), issued("task-f1"), issued("task-f2")});
    create_lost_services["web_result"] =
        json::array({{{"as_of", k_later_as_of}, {"next", "fill"}}, {{"as_of", k_later_as_of}}});
    // The creation has already used a relaunch when the fill's daemon dies. If the count were
    // carried over, the fill would end as lost; instead a third daemon is started, which shows
    // that the continuation counts afresh.
    rows.push_back({
        .name = "the continuation as a fill gets a relaunch of its own after earlier relaunches",
        .runtime =
            {{"launches",
              json::array(
                  {{{"ready", "exit"}},
                   {{"conversation", json::array({step("task_start", completed()),
                                                  {{"command", "task_start"}, {"then", "die"}}})}},
                   {{"conversation", json::array({step("task_start", completed())})}}})}},
        .services = create_lost_services,
        .options = {{"show_browser", false}, {"page_pdf", nullptr}, {"create", "confirmed"}},
        .final = {{"state", "done"}},
        .commands = {"2:doctor", "2:task_start", "2:task_start", "3:doctor", "3:task_start",
                     "3:shutdown"},
        .calls = {"web_payload", "tasks", "web_payload", "tasks", "release", "task_results",
                  "web_result", "web_payload", "tasks", "release", "web_payload", "tasks",
                  "release", "task_results", "web_result"},
        .check =
            [](const RuntimeFake& runtime, const ServicesFake&) {
                const auto starts = runtime.requests("task_start");
                // Three starts and not four, as the first daemon exits before it can take a
                // command. The size is asserted first so that a missing start gives a clear
                // failure and not an exception from at().
                ASSERT_EQ(starts.size(), 3u);
                EXPECT_EQ(starts.at(0)["task_id"], "task-c2");
                EXPECT_EQ(starts.at(1)["task_id"], "task-f1");
                EXPECT_EQ(starts.at(2)["task_id"], "task-f2");
            },
    });

    // The other rows start the fill with the test's own settings. This one goes through
    // app::invoke_handler and so covers the way from the command name to the fill task; it stays
    // short because the row's timings do not apply.
    rows.push_back({
        .name = "the shipped command table starts the fill task",
        .runtime = {{"conversation", json::array({step("task_start", completed())})}},
        .services = fill_services(),
        .final = {{"state", "done"}},
        .commands = {"1:doctor", "1:task_start", "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "task_results", "web_result"},
        .shipped_dispatcher = true,
    });

    // --- the end of a task that the fill cancels itself ---------------------------------------

    rows.push_back({
        .name = "an unknown status after the cancel was answered with a code need is cancelled "
                "again",
        .runtime = {{"conversation",
                     json::array(
                         {step("task_start", reply({{"status", "paused"}})),
                          step("task_cancel", passcode(1)),
                          step("task_resume", reply({{"status", "stalled"}, {"task_ref", "tr-7"}})),
                          step("task_cancel", cancelled())})}},
        .services = fill_services(),
        .steps = {await_status("needs_code"), answer({{"kind", "code"}, {"value", "424242"}})},
        .final = {{"state", "failed"},
                  {"reason", "fill_failed"},
                  {"stage", "after_code"},
                  {"trace", {{"ended", "stalled"}, {"task_ref", "tr-7"}, {"run_ref", nullptr}}}},
        .commands = {"1:doctor", "1:task_start", "1:task_cancel", "1:task_resume", "1:task_cancel",
                     "1:shutdown"},
        .calls = {"web_payload", "tasks", "release", "web_result"},
        .secrets = {"424242"},
    });

    // A creation task that the runtime completes although the fill had cancelled it: the
    // failure kept at the cancel ends the fill, neither a fill that follows nor
    // "create_unconfirmed".
    struct CancelledCreation {
        // Each entry pairs the runtime's first result with the services and the part of the final
        // status that is its own. The first uses services whose reply names a fill as the next
        // step, the second those that name none.
        const char* name;
        json result;
        json services;
        json final;
    };
    for (const auto& creation : std::vector<CancelledCreation>{
             {"an unknown status on a creation task, then completed: the failure ends the fill",
              {{"status", "paused"}, {"task_ref", "tr-5"}},
              create_then_fill,
              {{"reason", "fill_failed"},
               {"trace", {{"ended", "paused"}, {"task_ref", "tr-5"}, {"run_ref", nullptr}}}}},
             {"an unusable need on a creation task, then completed: the failure ends the fill",
              {{"status", "human_required"},
               {"needs", json::array({{{"phase", "credentials"}, {"fact_ref", k_user_ref}}})}},
              create_alone,
              {{"reason", "internal"}, {"trace", nullptr}}},
         }) {
        json final = creation.final;
        // Adds the fields that both cases share to a copy, since the loop's entry is const. update
        // overwrites or adds at the top level and leaves the case's own reason and trace as they
        // are.
        final.update({{"state", "failed"}, {"stage", "portal"}, {"create", true}});
        // The cancel is answered with a completed result that has an identity, so both reports are
        // still sent. The calls end there: no second web_payload follows, although the first
        // case's services offer a next step.
        rows.push_back({
            .name = creation.name,
            .runtime = {{"conversation", json::array({step("task_start", reply(creation.result)),
                                                      step("task_cancel", completed())})}},
            .services = creation.services,
            .options = {{"show_browser", false}, {"page_pdf", nullptr}, {"create", "confirmed"}},
            .final = std::move(final),
            .commands = {"1:doctor", "1:task_start", "1:task_cancel", "1:shutdown"},
            .calls = {"web_payload", "tasks", "release", "task_results", "web_result"},
        });
    }

    return rows;
}

// GoogleTest finds this through argument-dependent lookup, so it must stay in Row's namespace.
// Without it, a failing test would print the raw bytes of the row as its parameter.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// Adds the row as a parameter and keeps run() in the plain fixture. Each row is a test of its own
// with a new fixture, application and pair of fakes.
class FillScenarios : public FillScenario, public ::testing::WithParamInterface<Row> {};

TEST_P(FillScenarios, RunsToItsFinalStatus) {
    run(GetParam());
}

// Test names must be unique and may hold letters, digits and underscores. Other characters become
// underscores, and the index keeps names apart that would then be equal: row 0 begins
// "0_a_plain_fill_completes__the_page_PDF".
INSTANTIATE_TEST_SUITE_P(Table, FillScenarios, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             std::string name;
                             for (char c : info.param.name)
                                 name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return std::to_string(info.index) + "_" + name;
                         });

} // namespace
} // namespace pellora::portal
