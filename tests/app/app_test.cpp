// The application layer headless: the command table's exact lookup and threads, the dispatcher's
// call errors through a stand-in application handle, the concurrency hint, the focus rule and
// the test-build stop.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/concurrency.hpp"
#include "app/pending_update.hpp"
#include "app/startup.hpp"
#include "config/config.hpp"
#include "save_folder/save_folder.hpp"
#include "support/standin_app.hpp"

namespace pellora::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using pellora::testing::StandinApp;

// The 23 commands of the web user interface and whether each runs on the main thread.
const std::map<std::string, bool> k_all_commands = {
    {"api_request", false},
    {"save_folder", true},
    {"portal_start", false},
    {"save_download", false},
    {"portal_status", true},
    {"portal_answer", true},
    {"pending_update", true},
    {"install_update", false},
    {"open_saved_file", false},
    {"updates_enabled", true},
    {"machine_identity", false},
    {"reveal_in_folder", false},
    {"check_for_update", false},
    {"portal_available", true},
    {"portal_active_for", true},
    {"refresh_token_load", false},
    {"refresh_token_save", false},
    {"choose_save_folder", false},
    {"travik_binding_ref", false},
    {"refresh_token_clear", false},
    {"recommended_concurrency", true},
    {"portal_has_active_fills", true},
    {"open_subscription_portal", false},
};

// The check goes one way: each table entry must have a name in k_all_commands, with the flag there
// matching the body it fills. Moving a command to the other side means changing both the table and
// the map.
TEST(CommandTable, RegisteredCommandsAreKnownNamesOnTheirThread) {
    std::set<std::string_view> seen;
    for (const auto& command : command_table()) {
        SCOPED_TRACE(std::string(command.name));
        ASSERT_TRUE(k_all_commands.contains(std::string(command.name)));
        EXPECT_TRUE(seen.insert(command.name).second) << "registered twice";
        EXPECT_NE(command.sync == nullptr, command.async == nullptr) << "exactly one body";
        EXPECT_EQ(command.sync != nullptr, k_all_commands.at(std::string(command.name)));
        // Compares addresses, so find_command has to return the table's own entry. This is also
        // why the loop takes each command by reference: a copy would have another address.
        EXPECT_EQ(find_command(command.name), &command);
    }
}

TEST(CommandTable, LookupIsExact) {
    const std::string long_name(1000, 'a');
    // The near misses vary letter case, a space or line break at an end, one character too few or
    // too many, and the separator. The default string_view has length zero and a null data
    // pointer.
    for (std::string_view name :
         {std::string_view("Save_folder"), std::string_view("SAVE_FOLDER"),
          std::string_view("save_folder "), std::string_view(" save_folder"),
          std::string_view("save_folde"), std::string_view("save_folderr"),
          std::string_view("/save_folder"), std::string_view("save-folder"), std::string_view(),
          std::string_view("updates_enabled\n"), std::string_view("recommended_concurrency_"),
          std::string_view(long_name)})
        EXPECT_EQ(find_command(name), nullptr) << name;
    EXPECT_NE(find_command("save_folder"), nullptr);
    EXPECT_NE(find_command("recommended_concurrency"), nullptr);
}

// Calls a command and waits for its one reply.
struct Dispatch {
    bool known = false;
    // Empty when the name was unknown or no reply came within ten seconds; otherwise it holds
    // either a value or an error text.
    std::optional<shell::Reply> reply;
    int replies = 0;
    // Whether the call was settled by the time invoke_handler returned.
    bool settled_at_return = false;
};

Dispatch dispatch(shell::App& app, std::string command, shell::Payload payload) {
    // The callback shares ownership of the promise and the counter, because an asynchronous
    // command may still reply after the wait below has given up and this function has returned.
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    auto future = promise->get_future();
    shell::Invoke call{.command = std::move(command),
                       .payload = std::move(payload),
                       .window_label = "main",
                       .responder = shell::Responder([promise, count](shell::Reply reply) {
                           // fetch_add gives the count before the addition, so the first reply
                           // sees 0 and fills the promise. A second one is only counted, since
                           // set_value on a promise that already has its value throws.
                           if (count->fetch_add(1) == 0)
                               promise->set_value(std::move(reply));
                       })};
    Dispatch out;
    out.known = invoke_handler(app, call);
    out.settled_at_return = call.responder.settled();
    // Lets go of the responder held here before waiting, so from now on an answer can come only
    // from what the handler kept. It has to follow the settled() call, which still needs that
    // responder.
    call = {};
    // Testing known first spares an unknown name the ten-second wait. On a timeout reply stays
    // empty, and get() is not called because it would block.
    if (out.known && future.wait_for(10s) == std::future_status::ready)
        out.reply = future.get();
    out.replies = count->load();
    return out;
}

// A successful reply and no reply at all both give "(no error)", so a caller that must tell them
// apart has to look at reply itself.
std::string error_of(const Dispatch& d) {
    return d.reply && !*d.reply ? d.reply->error() : "(no error)";
}

class Dispatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = std::filesystem::path(::testing::TempDir()) /
              ("dispatcher-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::shared_ptr<StandinApp> owner = std::make_shared<StandinApp>();
    // Members are initialised in declaration order, so owner has to stay above this reference,
    // which binds to the object it points to.
    StandinApp& app = *owner;
    std::filesystem::path dir;
};

TEST_F(Dispatcher, UnknownNamesAreLeftToTheShell) {
    const auto d = dispatch(app, "Updates_enabled", json::object());
    EXPECT_FALSE(d.known);
    EXPECT_FALSE(d.settled_at_return) << "the shell answers unknown names itself";
}

TEST_F(Dispatcher, StateObjectsAreReadBeforeArguments) {
    EXPECT_EQ(error_of(dispatch(app, "updates_enabled", json::object())),
              "state not managed for field `pending` on command `updates_enabled`. You must call "
              "`.manage()` before using this command");
    // choose_save_folder reads its state before its title, so the missing title is not reported.
    EXPECT_EQ(error_of(dispatch(app, "choose_save_folder", json::object())),
              "state not managed for field `state` on command `choose_save_folder`. You must call "
              "`.manage()` before using this command");
}

// pending stays shared with the application's state, so the test can stage an update directly and
// see the next pending_update call answer differently: null first, then "0.2.0".
TEST_F(Dispatcher, UpdateStateReplies) {
    auto pending = std::make_shared<PendingUpdate>(true);
    app.state().manage(pending);
    auto enabled = dispatch(app, "updates_enabled", Bytes{1});
    ASSERT_TRUE(enabled.reply && *enabled.reply);
    EXPECT_TRUE(enabled.settled_at_return) << "a synchronous command answers before returning";
    EXPECT_EQ(json(std::get<0>(**enabled.reply)), json(true));

    auto none = dispatch(app, "pending_update", json::object());
    EXPECT_EQ(json(std::get<0>(**none.reply)), json(nullptr));
    pending->staged = StagedUpdate{"0.2.0", Bytes{1}};
    auto staged = dispatch(app, "pending_update", json::object());
    EXPECT_EQ(json(std::get<0>(**staged.reply)), json("0.2.0"));

    auto hint = dispatch(app, "recommended_concurrency", json::object());
    EXPECT_EQ(json(std::get<0>(**hint.reply)), json(concurrency_hint()));
}

TEST_F(Dispatcher, AsynchronousArgumentErrorsSettleOnce) {
    // Registers the state that choose_save_folder reads first; otherwise its case would end in the
    // unmanaged-state error and never reach the missing title.
    app.state().manage(std::make_shared<save::SaveFolderState>(dir));
    // Three ways for an argument to fail: the key is absent, a bytes payload has no keys to look
    // in, and the value has the wrong JSON type. The last message ends in the JSON library's own
    // exception text, so its wording follows that library.
    const struct {
        const char* command;
        shell::Payload payload;
        std::string error;
    } cases[] = {
        {"choose_save_folder", json::object(),
         "invalid args `title` for command `choose_save_folder`: command choose_save_folder "
         "missing required key title"},
        {"open_saved_file", Bytes{1, 2},
         "invalid args `path` for command `open_saved_file`: command open_saved_file expected a "
         "value for key path but the IPC call used a bytes payload"},
        {"reveal_in_folder", json{{"path", 3}},
         "invalid args `path` for command `reveal_in_folder`: [json.exception.type_error.302] "
         "type must be string, but is number"},
    };
    for (const auto& c : cases) {
        const auto d = dispatch(app, c.command, c.payload);
        EXPECT_TRUE(d.known) << c.command;
        EXPECT_EQ(error_of(d), c.error) << c.command;
        EXPECT_EQ(d.replies, 1) << c.command;
    }
}

// A stored folder that exists does not hide that the desktop names no Downloads folder.
TEST_F(Dispatcher, SaveFolderFailsWithoutDownloadsEvenWithAStoredFolder) {
    const auto config_dir = dir / "config" / "app";
    std::filesystem::create_directories(config_dir);
    std::filesystem::create_directories(dir / "chosen");
    std::ofstream(config_dir / "save-folder.json")
        << json{{"folder", (dir / "chosen").string()}}.dump();
    app.state().manage(std::make_shared<save::SaveFolderState>(config_dir));
    // Proves that the stored folder can be read back, so the error at the end cannot be blamed on
    // a bad record.
    ASSERT_TRUE(save::current_folder(*app.state().try_get<save::SaveFolderState>()));

    // The user-directory settings live in a configuration folder that has none.
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied because getenv returns a pointer into the environment, which the setenv call may
    // invalidate.
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    const auto d = dispatch(app, "save_folder", json::object());
    // Restores the environment before the expectations, so later tests in this process see the old
    // value. A variable that was absent is removed, as an empty one is not the same as none.
    if (saved)
        ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_TRUE(d.settled_at_return);
    EXPECT_EQ(error_of(d), "unknown path");
}

// The first line named MemTotal decides, even when its number is unusable: "lots" followed by a
// good 1024 kB line gives 3, not 2. A no-break space counts as white space, and a leading plus
// sign is accepted.
TEST(ConcurrencyHint, FromMeminfo) {
    // The limit lies between whole MiB: 8389631 kB is 8192 MiB and 1023 kB, counts as 8192 and
    // gives 2, while 8389632 kB is 8193 MiB and gives 3. A missing, negative or malformed size,
    // one past 64 bits, or text with a byte that is not UTF-8 also gives 3.
    const std::pair<std::string, int> cases[] = {
        {"MemTotal:        8388608 kB\nMemFree: 1 kB\n", 2},
        {"MemTotal: 8389631 kB\n", 2},
        {"MemTotal: 8389632 kB\n", 3},
        {"MemFree: 1 kB\r\nMemTotal:\t4096 kB\r\n", 2},
        {"MemTotal: lots kB\nMemTotal: 1024 kB\n", 3},
        {"MemTotal:+8389631 kB\n", 2},
        {"MemTotal: -1 kB\n", 3},
        {"MemTotal: + kB\n", 3},
        {"MemTotal: 18446744073709551616 kB\n", 3},
        {"MemTotal: 18446744073709551615 kB\n", 3},
        {"memtotal: 1024 kB\n", 3},
        {"MemTotal:\n", 3},
        {"MemTotal:\u00a01024 kB\n", 2},
        {"MemTotal: 1024\u00a0kB\n", 2},
        {"MemTotal: 10x24 kB\n", 3},
        {"", 3},
        {"MemTotal: 1024 kB\n\xff\n", 3},
    };
    for (const auto& [text, hint] : cases)
        EXPECT_EQ(concurrency_hint_from_meminfo(text), hint) << text;
}

TEST(ConcurrencyHint, FromFile) {
    EXPECT_EQ(compute_concurrency_hint("/nonexistent/meminfo"), 3);
    const auto path = std::filesystem::path(::testing::TempDir()) / "meminfo-small";
    std::ofstream(path) << "MemTotal:        2048 kB\n";
    EXPECT_EQ(compute_concurrency_hint(path), 2);
    std::filesystem::remove(path);
    // Computed once for the process.
    EXPECT_EQ(concurrency_hint(), concurrency_hint());
}

// The limit is inclusive and not rounded: 1800 s after the last check is due, 1799999 ms is not.
// With no earlier check it is due at once, and a now that lies before last is not due.
TEST(FocusRule, ChecksAfterHalfAnHour) {
    const auto last = std::chrono::steady_clock::time_point(100000s);
    const struct {
        std::optional<std::chrono::steady_clock::time_point> last;
        std::chrono::steady_clock::time_point now;
        bool due;
    } cases[] = {
        {std::nullopt, last, true},      {last, last + 1799s, false}, {last, last + 1800s, true},
        {last, last + 7200s, true},      {last, last, false},         {last, last - 1s, false},
        {last, last + 1799999ms, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(focus_check_due(c.last, c.now), c.due)
            << (c.now - last).count() << " " << c.last.has_value();
}

TEST(FocusHook, OnlyFocusGainsEmit) {
    auto owner = std::make_shared<StandinApp>();
    StandinApp& app = *owner;
    app.state().manage(std::make_shared<PendingUpdate>(false));
    struct NoWindow final : shell::Window {
        std::string name = "main";
        const std::string& label() const override { return name; }
        std::string title() const override { return {}; }
        std::pair<int, int> inner_size() const override { return {}; }
        bool is_focused() const override { return false; }
        void destroy() override {}
        void focus() override {}
        void request_close() override {}
    } window;
    // Focused comes last, after two kinds that must emit nothing, so a single recorded event named
    // window-focused shows that the first two were ignored.
    for (auto kind : {shell::WindowEventKind::Unfocused, shell::WindowEventKind::CloseRequested,
                      shell::WindowEventKind::Focused})
        on_window_event(app, window, {kind});
    ASSERT_EQ(app.emitted().size(), 1u);
    EXPECT_EQ(app.emitted()[0].first, "window-focused");
    EXPECT_EQ(app.emitted()[0].second, json(nullptr));
}

// The rule is a case-sensitive suffix match on ".test", dot included: ".test" alone matches, while
// "test", ".TEST", ".tests" and a trailing space do not.
TEST(BuildVariant, TestIdentifiers) {
    const std::pair<const char*, bool> cases[] = {
        {"app.norvale.pellora", false},
        {"app.norvale.pellora.test", true},
        {".test", true},
        {"test", false},
        {"app.norvale.pellora.TEST", false},
        {"app.pellora.tests", false},
        {"app.pellora.test ", false},
    };
    for (const auto& [identifier, stops] : cases)
        EXPECT_EQ(config::is_test_identifier(identifier), stops) << identifier;
}

TEST(BuildVariantDeathTest, TestBuildStops) {
    config::ShellContext context;
    context.identifier = "app.norvale.pellora.test";
    // EXPECT_DEATH runs the call in a child process and matches its error output against the text,
    // so this process survives to make the next check.
    EXPECT_DEATH(check_build_variant(context), "build Pellora Test with --config ");
    context.identifier = "app.norvale.pellora";
    // Has to return normally; if it stopped the process, the whole test run would end here.
    check_build_variant(context);
}

TEST(LargeStack, BuildsTheRecord) {
    const auto context =
        build_context_on_large_stack(config::embedded_web_files(), {"app.norvale.pellora", "", ""});
    EXPECT_EQ(context.identifier, "app.norvale.pellora");
    EXPECT_FALSE(config::has_updater_section(context));
}

} // namespace
} // namespace pellora::app
