// The four device commands through the dispatcher: their replies, their argument errors, and
// save, load and clear of the process's own sealed token in a private application home.
#include <chrono>
#include <future>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "device/machine_identity.hpp"
#include "device_test_support.hpp"
#include "support/standin_app.hpp"

namespace pellora::device {
namespace {

using namespace device::testing;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;
using pellora::testing::StandinApp;

// Sends commands through app::invoke_handler with a name and a payload, and checks the single
// reply to each. call() turns the callback into a value to wait for, and dump() turns a reply into
// text, so that results, null and errors compare alike. The token commands work on a file below an
// application home that doesn't exist at the start of a test. The identity is that of the machine
// running the test, so its checks concern form and agreement instead of fixed values.
class DeviceCommands : public ScratchFixture {
  protected:
    void SetUp() override {
        // Has to come first: it creates root and unsets NORVALE_APP_HOME, which would undo the
        // setting made below.
        ScratchFixture::SetUp();
        home = root / "app-home";
        env.set("NORVALE_APP_HOME", home.string());
    }

    // Calls a command and waits for its one reply.
    shell::Reply call(std::string command, shell::Payload payload = json::object()) {
        // Shared because a promise can't be copied with the callback, and because a reply that
        // arrives after the wait has given up still needs somewhere to go.
        auto promise = std::make_shared<std::promise<shell::Reply>>();
        auto future = promise->get_future();
        shell::Invoke invoke{.command = std::move(command),
                             .payload = std::move(payload),
                             .window_label = "main",
                             .responder = shell::Responder(
                                 [promise](shell::Reply reply) { promise->set_value(reply); })};
        EXPECT_TRUE(app::invoke_handler(*owner, invoke));
        // Empties the local request before waiting, so the reply can't depend on what the caller
        // still holds.
        invoke = {};
        // The local pointer keeps the promise alive, so a command that never answers ends here
        // after ten seconds with "(no reply)" instead of a broken-promise exception.
        if (future.wait_for(10s) != std::future_status::ready)
            return fail("(no reply)");
        return future.get();
    }
    // The "error: " prefix is not valid JSON, so a failure can't be mistaken for a result. A
    // command that succeeds without a value gives "null".
    static std::string dump(const shell::Reply& reply) {
        if (!reply)
            return "error: " + reply.error();
        return std::get<0>(*reply).dump();
    }

    std::shared_ptr<StandinApp> owner = std::make_shared<StandinApp>();
    fs::path home;
};

TEST_F(DeviceCommands, MachineIdentityAnswersThePublicFieldsOnly) {
    // The command takes no arguments, so a bytes payload must not be an error; the last check of
    // this test sends an empty object and expects the same answer.
    const auto reply = call("machine_identity", Bytes{1, 2});
    ASSERT_TRUE(reply) << reply.error();
    const auto& answer = std::get<0>(*reply);
    ASSERT_TRUE(answer.is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items())
        keys.push_back(key);
    // The match is exact in number and order, so an added field fails here. The order is not
    // alphabetical, so the reply has to keep the order in which its fields were put in.
    EXPECT_THAT(keys, ElementsAre("machineId", "label", "clientKind"));
    EXPECT_THAT(answer["machineId"].get<std::string>(), MatchesRegex("[0-9a-f]{64}"));
    EXPECT_THAT(answer["label"].get<std::string>(), EndsWith(" (Linux)"));
    EXPECT_EQ(answer["clientKind"], "desktop");

    // The identifier it was hashed from is not in the answer.
    auto identity = compute_machine_identity();
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(answer["machineId"], identity->machine_id);
    // Searches the whole text, so the identifier would also be found inside the label or another
    // field.
    EXPECT_EQ(answer.dump().find(identity->hardware_uuid.view()), std::string::npos);
    EXPECT_EQ(dump(call("machine_identity")), answer.dump()) << "the same for the whole process";
}

TEST_F(DeviceCommands, TokenArgumentErrors) {
    // The first three are refused while the argument is read. The last has a well-formed argument,
    // so its error comes from the sealing and carries no "invalid args" prefix.
    const std::pair<shell::Payload, std::string> cases[] = {
        {json::object(), "invalid args `token` for command `refresh_token_save`: command "
                         "refresh_token_save missing required key token"},
        {json{{"token", 7}}, "invalid args `token` for command `refresh_token_save`: "
                             "[json.exception.type_error.302] type must be string, but is number"},
        {Bytes{'t'}, "invalid args `token` for command `refresh_token_save`: command "
                     "refresh_token_save expected a value for key token but the IPC call used a "
                     "bytes payload"},
        {json{{"token", ""}}, "cannot seal empty secret"},
    };
    for (const auto& [payload, error] : cases)
        EXPECT_EQ(dump(call("refresh_token_save", payload)), "error: " + error);
    // Looked at once after all the cases: none of them may leave a token file behind.
    EXPECT_FALSE(fs::exists(home / "desktop" / "pellora-refresh-token.sealed"));
}

TEST_F(DeviceCommands, SaveLoadClear) {
    // The leading space, the accented letter and the final newline would each reveal trimming or
    // re-encoding on the way to the file and back.
    const std::string token = " r\u00e9fresh-token\n";
    EXPECT_EQ(dump(call("refresh_token_load")), "null");
    EXPECT_EQ(dump(call("refresh_token_save", json{{"token", token}})), "null");
    const auto sealed = home / "desktop" / "pellora-refresh-token.sealed";
    EXPECT_EQ(mode_of(sealed), 0600u);
    // Looks for the plain ASCII part only, which would be readable even if the accented letter had
    // been written as an escape.
    EXPECT_EQ(read_file(sealed).find("fresh"), std::string::npos);
    EXPECT_EQ(dump(call("refresh_token_load")), json(token).dump());
    EXPECT_EQ(dump(call("refresh_token_clear", Bytes{})), "null");
    EXPECT_FALSE(fs::exists(sealed));
    // Clearing twice is a success, so a caller needn't know whether a token was stored.
    EXPECT_EQ(dump(call("refresh_token_clear")), "null");
    EXPECT_EQ(dump(call("refresh_token_load")), "null");
}

TEST_F(DeviceCommands, FileErrorsReachTheCaller) {
    fs::create_directories(home);
    fs::create_directory(root / "elsewhere");
    fs::create_symlink(root / "elsewhere", home / "desktop");
    EXPECT_EQ(dump(call("refresh_token_save", json{{"token", "t"}})),
              "error: refusing symlink directory: " + (home / "desktop").string());
    // Removes the link, not the directory it points to, which makes room for a real directory
    // below.
    fs::remove(home / "desktop");
    fs::create_directories(home / "desktop" / "pellora-refresh-token.sealed");
    EXPECT_EQ(dump(call("refresh_token_load")),
              "error: refusing non-regular file: " +
                  (home / "desktop" / "pellora-refresh-token.sealed").string());
    // Load checks the type of file first and answers in its own words; clear passes on the
    // system's error for removing a directory as a file.
    EXPECT_EQ(dump(call("refresh_token_clear")), "error: Is a directory (os error 21)");
}

} // namespace
} // namespace pellora::device
