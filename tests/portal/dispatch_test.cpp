// The portal commands through the dispatcher: state and argument reading in the table's order,
// the call-error texts, the reply forms, and the setup hook that registers the portal state.
#include <future>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "async/runtime.hpp"
#include "portal/setup.hpp"
#include "portal_fixture.hpp"
#include "save_folder/save_folder.hpp"
#include "support/standin_app.hpp"

namespace pellora::portal {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::RecordingStarter;

// The stand-in application with the shipped identifier, which names the setup hook's folders.
std::shared_ptr<pellora::testing::StandinApp> standin_app() {
    return std::make_shared<pellora::testing::StandinApp>(
        config::ShellContext{.identifier = "app.norvale.pellora"});
}

// The promise is shared because the responder keeps it after this function returns, while the test
// waits on its future. Only one reply is possible, as a second set_value throws.
shell::Invoke call_of(std::string command, shell::Payload payload,
                      std::shared_ptr<std::promise<shell::Reply>> promise) {
    return shell::Invoke{.command = std::move(command),
                         .payload = std::move(payload),
                         .window_label = "main",
                         .responder = shell::Responder([promise](shell::Reply reply) {
                             promise->set_value(std::move(reply));
                         })};
}

// The reply as text: the JSON written compactly, or "error: " and the failure text.
std::string text_of(const shell::Reply& reply) {
    // A refusal is told from a reply by its prefix, so tests can compare both as one string.
    if (!reply)
        return "error: " + reply.error();
    // Fits only commands that answer in JSON; any other form of reply makes std::get throw. The
    // text has no spaces and the tests compare it whole, order of members included.
    return std::get<shell::ReplyJson>(*reply).dump();
}

// Offers two ways in: dispatch() goes through the command table, while start() calls the start
// command directly with a recording starter in place of the real one, so a test can look at what
// would have been started.
class PortalDispatch : public testing::PortalFixture {
  protected:
    // The portal state and the configuration folder used here belong to the base fixture, so its
    // SetUp runs first. Without the registered portal state the commands answer only that the
    // state is not managed.
    void SetUp() override {
        PortalFixture::SetUp();
        owner->state().manage(portal);
        owner->state().manage(std::make_shared<save::SaveFolderState>(config / "app"));
    }

    // The zero wait shows that the reply came before invoke_handler returned. These expectations
    // do not stop the test, so a command that answers later is reported and get() then waits for
    // it.
    std::string dispatch(std::string command, shell::Payload payload) {
        auto promise = std::make_shared<std::promise<shell::Reply>>();
        auto future = promise->get_future();
        auto call = call_of(std::move(command), std::move(payload), promise);
        EXPECT_TRUE(app::invoke_handler(*owner, call));
        EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "answered on the spot";
        return text_of(future.get());
    }
    // block_on runs the whole start command to its end on this thread, so the reply is expected to
    // be there when it returns.
    std::string start(shell::Payload payload) {
        auto promise = std::make_shared<std::promise<shell::Reply>>();
        auto future = promise->get_future();
        auto call = call_of("portal_start", std::move(payload), promise);
        return text_of(
            async::block_on(app::portal_start_with(recorder.starter(), owner, std::move(call))));
    }

    // GoogleTest builds a new fixture object for each test, so the recorder starts at zero and
    // states registered in one test do not reach the next.
    std::shared_ptr<pellora::testing::StandinApp> owner = standin_app();
    RecordingStarter recorder;
};

// Valid values for the arguments a case is not about, so that the refusal can be put down to the
// one that is missing or malformed.
const json k_good_tokens = {{"lumero", "L-arg"}, {"travik", "T-arg"}};
const json k_good_options = {{"show_browser", false}, {"create", "ask"}};

// Only the first failing argument is named. An empty object lacks all four, yet the reply speaks
// of applicationId alone, and an applicationId of 5 is reported although tokens and options are
// missing too.
TEST_F(PortalDispatch, StartReadsItsArgumentsInOrder) {
    const struct {
        json payload;
        std::string reply;
    } cases[] = {
        {json::object(), "error: invalid args `applicationId` for command `portal_start`: command "
                         "portal_start missing required key applicationId"},
        {{{"taskId", "t"}},
         "error: invalid args `applicationId` for command `portal_start`: "
         "command portal_start missing required key applicationId"},
        {{{"applicationId", "a"}, {"tokens", k_good_tokens}, {"options", k_good_options}},
         "error: invalid args `taskId` for command `portal_start`: command portal_start missing "
         "required key taskId"},
        {{{"applicationId", "a"}, {"taskId", "t"}, {"tokens", k_good_tokens}},
         "error: invalid args `options` for command `portal_start`: command portal_start missing "
         "required key options"},
        {{{"applicationId", "a"},
          {"taskId", "t"},
          {"tokens", json::array({"L", "T", "X"})},
          {"options", k_good_options}},
         "error: invalid args `tokens` for command `portal_start`: invalid length 3, expected an "
         "array of two strings"},
        {{{"applicationId", "a"},
          {"taskId", "t"},
          {"tokens", k_good_tokens},
          {"options", {{"show_browser", "yes"}, {"create", "ask"}}}},
         "error: invalid args `options` for command `portal_start`: invalid type for "
         "`show_browser`: a string, expected a boolean"},
        {{{"applicationId", 5}, {"taskId", "t"}},
         "error: invalid args `applicationId` for command `portal_start`: "
         "[json.exception.type_error.302] type must be string, but is number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        EXPECT_EQ(start(c.payload), c.reply);
    }
    // Checked once after all the cases: a refused call must neither reach the starter nor leave an
    // entry in the registry.
    EXPECT_EQ(recorder.count(), 0u);
    EXPECT_EQ(registered(), 0u);
}

TEST_F(PortalDispatch, StartRepliesWithTheHandle) {
    // Takes the less usual forms together: tokens as an array, lumero first and travik second, and
    // the create mode as an object whose key names it.
    const auto reply = start(json{
        {"applicationId", "app"},
        {"taskId", "task"},
        {"tokens", json::array({"L-1", "T-1"})},
        {"options",
         {{"show_browser", true}, {"page_pdf", "x/Case.PDF"}, {"create", {{"again", nullptr}}}}}});
    // Has to stop the test, because the lines below read the first recorded start and the first
    // registry entry. The reply is printed since it holds the reason for a refusal.
    ASSERT_EQ(recorder.count(), 1u) << reply;
    const auto& started = recorder.at(0);
    // The handle is not known beforehand, so it is taken from the registry, under its mutex. The
    // only fill's key, put in quotes, must equal the JSON text of the reply.
    EXPECT_EQ(
        reply, "\"" + [&] {
            const std::lock_guard lock(portal->registry.mutex);
            return portal->registry.fills.begin()->first;
        }() + "\"");
    EXPECT_EQ(started.create, CreateMode::again);
    // Given "x/Case.PDF", the target's file name drops the folder and keeps the capitals.
    EXPECT_EQ(started.page_pdf_target->file_name, "Case.PDF");
    EXPECT_EQ(started.fill_handle->fill_tokens().lumero.view(), "L-1");
    EXPECT_EQ(started.fill_handle->fill_tokens().travik.view(), "T-1");
}

TEST_F(PortalDispatch, StatusArguments) {
    auto fill = add_fill("00000000000000f1", "app", "task", status::Filling{});
    const std::string filling = R"({"state":"filling","page_pdf":null})";
    EXPECT_EQ(dispatch("portal_status", json{{"handle", "00000000000000f1"}}), filling);
    // Tokens given as null mean the same as no tokens: the fill still holds "L0" after both calls.
    EXPECT_EQ(dispatch("portal_status", json{{"handle", "00000000000000f1"}, {"tokens", nullptr}}),
              filling);
    EXPECT_EQ(fill->fill_tokens().lumero.view(), "L0");

    // A status call that brings tokens also replaces those the fill holds, which is seen through
    // the handle kept from add_fill.
    EXPECT_EQ(dispatch("portal_status", json{{"handle", "00000000000000f1"},
                                             {"tokens", json::array({"L-new", "T-new"})}}),
              filling);
    EXPECT_EQ(fill->fill_tokens().lumero.view(), "L-new");

    // Malformed tokens are an argument error before the registry is looked at.
    EXPECT_EQ(dispatch("portal_status", json{{"handle", "ffffffffffffffff"}, {"tokens", 1}}),
              "error: invalid args `tokens` for command `portal_status`: invalid type: an "
              "integer, expected tokens as an object or an array of two strings");
    // The same unknown handle without the bad tokens now reaches the registry, which shows that
    // the error before it came from reading the arguments.
    EXPECT_EQ(dispatch("portal_status", json{{"handle", "ffffffffffffffff"}}),
              "error: unknown portal fill");
    // A bytes payload has no keys to look up, so the first argument is refused with a text of its
    // own.
    EXPECT_EQ(dispatch("portal_status", Bytes{1, 2}),
              "error: invalid args `handle` for command `portal_status`: command portal_status "
              "expected a value for key handle but the IPC call used a bytes payload");
}

TEST_F(PortalDispatch, AnswerArguments) {
    add_fill("00000000000000f1", "app", "task", status::NeedsCode{});
    EXPECT_EQ(dispatch("portal_answer",
                       json{{"handle", "00000000000000f1"}, {"answer", {{"kind", "finish"}}}}),
              "null");
    EXPECT_EQ(dispatch("portal_answer",
                       json{{"handle", "00000000000000f1"}, {"answer", {{"kind", "code"}}}}),
              "error: invalid args `answer` for command `portal_answer`: missing field `value`");
    EXPECT_EQ(dispatch("portal_answer", json{{"handle", "00000000000000f1"}}),
              "error: invalid args `answer` for command `portal_answer`: command portal_answer "
              "missing required key answer");
    // The array form of an answer is accepted as well: the error is about the unknown fill, not
    // about the argument.
    EXPECT_EQ(dispatch("portal_answer",
                       json{{"handle", "00000000000000f9"}, {"answer", json::array({"cancel"})}}),
              "error: unknown portal fill");
    // The queue is read after the refused calls, and its first entry must be the one accepted
    // answer. try_recv wraps the answer twice, so both layers are tested before it is unwrapped.
    auto queued = receivers.at("00000000000000f1").try_recv();
    ASSERT_TRUE(queued && *queued);
    EXPECT_TRUE(std::holds_alternative<answer::Finish>(**queued));
}

TEST_F(PortalDispatch, ListingReplies) {
    // The quotes in the task name show that the listing is escaped as JSON. Of the two fills only
    // this one is listed, as a pair of task and handle, because the other is done.
    add_fill("00000000000000f1", "app", "task \"one\"", status::Review{});
    add_fill("00000000000000f2", "app", "done", status::Done{});
    EXPECT_EQ(dispatch("portal_active_for", json{{"applicationId", "app"}}),
              R"([["task \"one\"","00000000000000f1"]])");
    EXPECT_EQ(dispatch("portal_active_for", json{{"applicationId", "none"}}), "[]");
    EXPECT_EQ(dispatch("portal_active_for", json::object()),
              "error: invalid args `applicationId` for command `portal_active_for`: command "
              "portal_active_for missing required key applicationId");
    // The fill under review is enough for "true". The command reads no arguments, so an empty
    // bytes payload is accepted.
    EXPECT_EQ(dispatch("portal_has_active_fills", Bytes{}), "true");
    EXPECT_EQ(dispatch("portal_available", Bytes{}), "false");
}

// Uses a bare application instead of the fixture, so no portal state is registered. The payload is
// empty too, yet commands that need a handle or applicationId complain about the state, which is
// therefore looked up before the arguments.
TEST(PortalDispatchState, EveryPortalCommandNeedsThePortalState) {
    auto owner = standin_app();
    for (const char* command : {"portal_status", "portal_answer", "portal_available",
                                "portal_active_for", "portal_has_active_fills"}) {
        SCOPED_TRACE(command);
        auto promise = std::make_shared<std::promise<shell::Reply>>();
        auto future = promise->get_future();
        auto call = call_of(command, json::object(), promise);
        // Stops the test if the command is not handled, since get() below would then wait without
        // end for a reply.
        ASSERT_TRUE(app::invoke_handler(*owner, call));
        EXPECT_EQ(text_of(future.get()),
                  "error: state not managed for field `portal` on command `" +
                      std::string(command) +
                      "`. You must call `.manage()` before using this "
                      "command");
    }
}

// Builds on the desktop fixture rather than the portal one, so that the portal state found in the
// test can come only from the setup hook.
class SetupHook : public pellora::testing::DesktopFixture {};

TEST_F(SetupHook, RegistersThePortalStateForTheDataDirectory) {
    const auto runs_dir = root / "data" / "app.norvale.pellora" / "portal-runs";
    // A run folder left over from earlier has to exist before the hook runs, so that the startup
    // purge has something to remove.
    std::filesystem::create_directories(runs_dir / "0a1b2c3d");
    auto owner = standin_app();
    ASSERT_TRUE(app::setup_hook(*owner, false));
    auto* state = owner->state().try_get<PortalState>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->services->runs_dir, runs_dir);
    EXPECT_EQ(state->services->issuer, state->services->account_base);
    EXPECT_FALSE(state->services->lumero_base.empty());
    // The purge is waited for through its slot, as the hook may return before it has finished;
    // looking at the folder earlier could find it still there. The whole portal-runs folder must
    // be gone, not just the run inside it.
    async::block_on(wait_for_startup_purge(*state->purge_slot));
    EXPECT_FALSE(std::filesystem::exists(runs_dir));

    // A second setup keeps the state that is registered.
    ASSERT_TRUE(app::setup_hook(*owner, false));
    // Compares addresses, so a second state with equal contents would fail too. Replacing it would
    // leave the pointer taken above without its object.
    EXPECT_EQ(owner->state().try_get<PortalState>(), state);
}

} // namespace
} // namespace pellora::portal
