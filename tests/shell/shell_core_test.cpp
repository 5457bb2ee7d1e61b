// The headless parts of the shell: argument reading and its texts, the one-reply channel, the
// state registry, the web-file responses with the policy, and the bridge's wire form with its
// caller checks.
#include <string>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "shell/args.hpp"
#include "shell/event_listeners.hpp"
#include "shell/invoke.hpp"
#include "shell/ipc_protocol.hpp"
#include "shell/state.hpp"
#include "shell/web_scheme.hpp"
#include "support/result_matchers.hpp"

namespace pellora::shell {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

// Fills just the command and payload; the other members of the call, its responder among them,
// keep their defaults, which is enough for the argument readers tested below.
Invoke call_with(std::string command, Payload payload) {
    return Invoke{.command = std::move(command), .payload = std::move(payload)};
}

// An absent header comes back as an empty optional, so a test can tell a missing header from one
// with an empty value.
std::optional<std::string> header(const SchemeResponse& response, std::string_view name) {
    return find_header(response.headers, name);
}

// Compares the whole result, value or error text. The texts name both the argument and the
// command, so changing the wording of either part breaks these rows.
TEST(ArgumentReading, RequiredArguments) {
    struct Case {
        const char* what;
        Payload payload;
        Result<std::string> expected;
    };
    // A missing key, a null and a raw body fail with different texts. The array row holds "path"
    // as an element, not as a key, and so reads like the empty object.
    const Case cases[] = {
        {"present", json{{"path", "/tmp/a"}}, std::string("/tmp/a")},
        {"missing key", json::object(),
         fail("invalid args `path` for command `open_saved_file`: command open_saved_file "
              "missing required key path")},
        {"null counts as a value of the wrong form", json{{"path", nullptr}},
         fail("invalid args `path` for command `open_saved_file`: [json.exception.type_error.302] "
              "type must be string, but is null")},
        {"raw payload", Bytes{1, 2},
         fail("invalid args `path` for command `open_saved_file`: command open_saved_file "
              "expected a value for key path but the IPC call used a bytes payload")},
        {"payload that is not an object has no keys", json::array({"path"}),
         fail("invalid args `path` for command `open_saved_file`: command open_saved_file "
              "missing required key path")},
    };
    for (const auto& c : cases) {
        const auto call = call_with("open_saved_file", c.payload);
        EXPECT_EQ(read_argument<std::string>(call, "path"), c.expected) << c.what;
    }
}

// The result has two layers: the outer one says whether reading worked, the inner optional whether
// a value was there. A null and a missing key both succeed with nothing inside, whereas a required
// argument fails on both.
TEST(ArgumentReading, OptionalArgumentsAndOwnReaders) {
    const auto absent = call_with("portal_status", json{{"handle", "ab"}, {"tokens", nullptr}});
    for (const char* key : {"tokens", "other"}) {
        const auto value = read_optional_argument<json>(absent, key);
        ASSERT_TRUE(value.has_value()) << key;
        EXPECT_FALSE(value->has_value()) << key;
    }
    const auto present = read_optional_argument<json>(absent, "handle");
    ASSERT_TRUE(present.has_value());
    // The fallback turns an absent value into a JSON null, so a wrong reading shows up as a failed
    // comparison and not as access to an empty optional.
    EXPECT_EQ(present->value_or(nullptr), json("ab"));
    // Asking a raw payload fails for an optional argument too.
    const auto raw = call_with("portal_status", Bytes{});
    EXPECT_ERROR(read_optional_argument<json>(raw, "tokens"),
                 HasSubstr("but the IPC call used a bytes payload"));

    // The type is checked before the conversion because get<int>() throws on a string and would
    // quietly cut a fraction off a floating-point number. The reader returns just its own reason;
    // read_argument_with puts the argument and command names in front of it.
    const auto reader = [](const json& value) -> Result<int> {
        if (!value.is_number_integer())
            return fail("expected a whole number");
        return value.get<int>();
    };
    EXPECT_EQ(read_argument_with(call_with("c", json{{"n", 4}}), "n", reader), 4);
    EXPECT_ERROR(read_argument_with(call_with("c", json{{"n", "x"}}), "n", reader),
                 "invalid args `n` for command `c`: expected a whole number");
}

TEST(CallTexts, StateAndNotFound) {
    EXPECT_EQ(state_not_managed_text("pending", "updates_enabled"),
              "state not managed for field `pending` on command `updates_enabled`. You must call "
              "`.manage()` before using this command");
    // The name ends in a blank and the text adds its own, hence the two blanks: names are quoted
    // exactly as they were given.
    EXPECT_EQ(command_not_found_text("save_folder "), "Command save_folder  not found");
}

// Copies of a responder share one settled state. The copy answers first with 1, so the original's
// later value and its later error are both refused and never reach the callback.
TEST(Responder, SettlesExactlyOnce) {
    std::vector<Reply> replies;
    {
        // The callback refers to the list outside this block. The list has to outlive the
        // responders, because dropping one can itself deliver a reply.
        Responder responder([&](Reply reply) { replies.push_back(std::move(reply)); });
        const Responder copy = responder;
        EXPECT_TRUE(copy.respond(json_body(json(1))));
        EXPECT_FALSE(responder.respond(json_body(json(2))));
        EXPECT_FALSE(responder.respond(fail("late")));
        EXPECT_TRUE(responder.settled());
    }
    // Checked after both responders are gone, so it also shows that destroying a settled responder
    // adds no dropped-reply error. Stopping here keeps the next line from indexing an empty list.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(json(std::get<0>(*replies[0])), json(1));
}

// Two unsettled copies go out of scope, yet one error arrives: the drop is reported once for the
// shared state, not once for each copy.
TEST(Responder, DroppedWithoutReplySettlesWithAnError) {
    std::vector<Reply> replies;
    {
        Responder responder([&](Reply reply) { replies.push_back(std::move(reply)); });
        const Responder copy = responder;
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_ERROR(replies[0], Responder::k_dropped_reply_text);
}

// Objects are found by their type alone. The two strings given to get() serve the error text,
// naming the field and command that asked.
TEST(StateRegistry, LookupByType) {
    struct Counter {
        int value = 0;
    };
    StateRegistry registry;
    EXPECT_ERROR(registry.get<Counter>("state", "save_folder"),
                 state_not_managed_text("state", "save_folder"));
    EXPECT_TRUE(registry.emplace<Counter>(Counter{7}));
    // The refused second object leaves the first in place, which is why the lookup below still
    // finds 7 and not 8.
    EXPECT_FALSE(registry.emplace<Counter>(Counter{8})) << "a second object of a type is refused";
    auto* counter = registry.get<Counter>("state", "save_folder").value();
    EXPECT_EQ(counter->value, 7);
    // try_get reports an absent type as a null pointer, where get returns an error with a text.
    EXPECT_EQ(registry.try_get<int>(), nullptr);
}

// An event counts as heard while at least one listener id remains. Removing 1 leaves 2, so the
// event is still heard; removing 1 again reports false and changes nothing; removing 2 silences
// it.
TEST(EventListeners, KnowWhetherAnEventIsHeard) {
    EventListeners listeners;
    listeners.listen("close-requested", 1);
    listeners.listen("close-requested", 2);
    EXPECT_TRUE(listeners.unlisten("close-requested", 1));
    EXPECT_FALSE(listeners.unlisten("close-requested", 1));
    EXPECT_TRUE(listeners.has_listeners("close-requested"));
    EXPECT_TRUE(listeners.unlisten("close-requested", 2));
    EXPECT_FALSE(listeners.has_listeners("close-requested"));
    listeners.listen("window-focused", 3);
    listeners.clear();
    EXPECT_FALSE(listeners.has_listeners("window-focused"));
}

// The members are initialised in the order they are declared: the context is built from the files
// and the policy from the context. Reordering them would read a member before it is set up.
class WebScheme : public testing::Test {
  protected:
    const config::WebFiles& files = config::embedded_web_files();
    config::ShellContext context =
        config::build_shell_context(files, {"app.norvale.pellora", "", ""});
    std::string policy = config::html_content_security_policy(context);
};

TEST_F(WebScheme, PageCarriesThePolicyWithTheInjectedScriptHashes) {
    // Each hash is put in with a blank before it, so the list can follow 'self' directly. The
    // hashes must appear in the policy in the same order as in the table, because the whole string
    // is compared.
    std::string hashes;
    for (auto hash : files.global_script_hashes)
        hashes += " " + std::string(hash);
    // With an empty table the expected policy would merely list no hashes and could still match,
    // so the comparison below would prove nothing about them.
    ASSERT_FALSE(hashes.empty());
    EXPECT_EQ(policy, "default-src 'self'; script-src 'self'" + hashes +
                          "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src "
                          "'self' data: blob:; connect-src ipc: http://ipc.localhost");
    // The bridge script is one of the injected scripts whose hash is listed.
    bool bridge_listed = false;
    for (const auto& script : files.injected_scripts)
        bridge_listed |= script.name == "bridge" && hashes.find(script.hash) != std::string::npos;
    EXPECT_TRUE(bridge_listed);

    // The root path gives the same page as /index.html, and both need the policy header.
    for (const char* path : {"/index.html", "/"}) {
        const auto response = serve_web_file(files, path, policy);
        EXPECT_EQ(response.status, 200) << path;
        EXPECT_EQ(header(response, "Content-Type"), "text/html") << path;
        EXPECT_EQ(header(response, "Content-Security-Policy"), policy) << path;
        EXPECT_THAT(response.body, StartsWith("<!doctype html>")) << path;
    }
    // The policy is passed in here too, but a script is answered without the header.
    const auto script = serve_web_file(files, "/checks.js", policy);
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(header(script, "Content-Type"), "text/javascript");
    EXPECT_EQ(header(script, "Content-Security-Policy"), std::nullopt);
}

TEST_F(WebScheme, PathsNotInTheTableAre404) {
    // Paths are matched exactly as written: case, the leading slash and a trailing slash all
    // count. "%69" stands for "i", so the encoded path would find the page if it were decoded
    // first.
    for (const char* path : {"/Index.html", "index.html", "/assets/", "/checks.js/",
                             "/%69ndex.html", "/missing.css"}) {
        const auto response = serve_web_file(files, path, policy);
        EXPECT_EQ(response.status, 404) << path;
        EXPECT_EQ(header(response, "Content-Security-Policy"), std::nullopt) << path;
    }
}

// The path is in the table, so this is not a 404: the entry is found, but its stored bytes cannot
// be turned into a body, and that is answered with 500.
TEST(WebSchemeDamage, DamagedStreamIs500) {
    static const std::uint8_t garbage[] = {0xff, 0x00, 0x13, 0x37};
    static const config::WebFile entries[] = {{"/index.html", garbage}};
    config::WebFiles files{};
    files.entries = entries;
    const auto response = serve_web_file(files, "/index.html", "policy");
    EXPECT_EQ(response.status, 500);
}

// post() builds a request that passes the caller checks, so a test can change one thing and put
// the outcome down to that change.
class IpcRequests : public testing::Test {
  protected:
    static IpcRequest post(std::string path, Bytes body = {}, HeaderList headers = {}) {
        IpcRequest request;
        request.method = "POST";
        request.path = std::move(path);
        request.body = std::move(body);
        request.headers = std::move(headers);
        // Added after the headers the caller passed, so a test that wants a different Origin has
        // to replace the whole list afterwards instead of passing one in.
        request.headers.emplace_back("Origin", "pellora://localhost");
        request.from_own_view = true;
        request.page_uri = "pellora://localhost/index.html";
        return request;
    }
    static IpcCall accepted(IpcRequest request) {
        auto result = accept_ipc_request(std::move(request));
        if (auto* response = std::get_if<SchemeResponse>(&result)) {
            // A non-fatal failure, since GoogleTest's fatal assertions need a function returning
            // void. The empty call returned next lets the test carry on to its own checks.
            ADD_FAILURE() << "refused with " << response->status << " " << response->body;
            return {};
        }
        return std::get<IpcCall>(std::move(result));
    }
    static int refused_status(IpcRequest request) {
        auto result = accept_ipc_request(std::move(request));
        auto* response = std::get_if<SchemeResponse>(&result);
        // 0 stands for an accepted request. It is no HTTP status, so it fails the comparison with
        // any expected refusal.
        return response ? response->status : 0;
    }
};

TEST_F(IpcRequests, CallersOtherThanOurPageRunNothing) {
    struct Case {
        const char* what;
        std::function<void(IpcRequest&)> change;
        int status;
    };
    const Case cases[] = {
        {"another web view", [](IpcRequest& r) { r.from_own_view = false; }, 403},
        {"our view showing an outside page",
         [](IpcRequest& r) { r.page_uri = "https://example.invalid/index.html"; }, 403},
        {"an origin that only starts like ours",
         [](IpcRequest& r) { r.page_uri = "pellora://localhost.example/"; }, 403},
        {"a foreign Origin header",
         [](IpcRequest& r) {
             // Assigning the list drops the Origin that post() added, so the foreign one is the
             // sole origin the request names.
             r.headers = {{"Origin", "https://example.invalid"}};
         },
         403},
        {"an opaque Origin header",
         [](IpcRequest& r) {
             // HTTP header names ignore case, so this is the same header in lower case. Browsers
             // send "null" as the origin of a page whose origin is opaque.
             r.headers = {{"origin", "null"}};
         },
         403},
        {"another method", [](IpcRequest& r) { r.method = "GET"; }, 405},
        {"a JSON payload that does not parse",
         [](IpcRequest& r) {
             // Appended, so the right Origin stays and the caller checks pass; the 400 then comes
             // from parsing the body.
             r.headers.emplace_back("Content-Type", "application/json");
             r.body = {'{', 'x'};
         },
         400},
    };
    for (const auto& c : cases) {
        // A fresh request for each row keeps one row's change from leaking into the next.
        auto request = post("/updates_enabled");
        c.change(request);
        EXPECT_EQ(refused_status(std::move(request)), c.status) << c.what;
    }
}

TEST_F(IpcRequests, JsonPayloadsGoThroughTheOneReader) {
    auto json_post = [](std::string text) {
        return post("/updates_enabled", Bytes(text.begin(), text.end()),
                    {{"Content-Type", "application/json"}});
    };
    struct Case {
        const char* what;
        std::string body;
        std::string refusal; // empty: accepted
    };
    // The limit itself is allowed: 128 open brackets are accepted and 129 are refused. Each
    // refusal carries the reader's reason after a common beginning.
    const Case cases[] = {
        {"nested to the limit", std::string(128, '[') + std::string(128, ']'), ""},
        {"nested past the limit", std::string(129, '[') + std::string(129, ']'),
         "the JSON payload does not parse: JSON nested deeper than 128 levels"},
        {"nested far past the limit", std::string(30000, '[') + std::string(30000, ']'),
         "the JSON payload does not parse: JSON nested deeper than 128 levels"},
        {"a byte-order mark first", "\xEF\xBB\xBF{\"a\":1}",
         "the JSON payload does not parse: JSON starts with a byte-order mark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = accept_ipc_request(json_post(c.body));
        if (c.refusal.empty()) {
            EXPECT_TRUE(std::holds_alternative<IpcCall>(result));
            // An accepted row holds a call and no response, so the checks below do not apply to
            // it.
            continue;
        }
        const auto* response = std::get_if<SchemeResponse>(&result);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->status, 400);
        EXPECT_EQ(response->body, c.refusal);
    }
}

TEST_F(IpcRequests, PreflightIsAnsweredForOurOrigin) {
    auto request = post("/api_request", {}, {{"Access-Control-Request-Headers", "x-pellora-path"}});
    // The request is a POST until here; OPTIONS is what makes it a preflight, answered directly
    // with a response and without a call to run. The allowed headers repeat those the page asked
    // for.
    request.method = "OPTIONS";
    auto result = accept_ipc_request(std::move(request));
    // Throws, and so fails the test, if the preflight was taken for a call. The reference points
    // into the result, which has to stay alive for the checks below.
    const auto& response = std::get<SchemeResponse>(result);
    EXPECT_EQ(response.status, 204);
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "pellora://localhost");
    EXPECT_EQ(header(response, "Access-Control-Allow-Headers"), "x-pellora-path");
}

TEST_F(IpcRequests, NamesAndPayloadsAreDecoded) {
    // In the path %3A becomes ":" and %7C becomes "|". The charset after the content type does not
    // stop the body from being read as JSON.
    const auto json_call =
        accepted(post("/shell%3Aevent%7Clisten", {'{', '"', 'a', '"', ':', '1', '}'},
                      {{"Content-Type", "application/json; charset=utf-8"}}));
    EXPECT_EQ(json_call.command, "shell:event|listen");
    EXPECT_EQ(std::get<json>(json_call.payload), (json{{"a", 1}}));

    const auto raw_call =
        accepted(post("/save_download", {0, 0xff},
                      {{"Content-Type", "application/octet-stream"}, {"x-filename", "a%20b.txt"}}));
    EXPECT_EQ(raw_call.command, "save_download");
    EXPECT_EQ(std::get<Bytes>(raw_call.payload), (Bytes{0, 0xff}));
    // Unlike the command name, a header value is passed on still percent-encoded, so whoever uses
    // it must decode it. The lookup finds it although the case differs.
    EXPECT_EQ(find_header(raw_call.headers, "X-Filename"), "a%20b.txt");

    // The name is kept as received once decoded: a trailing blank stays.
    EXPECT_EQ(accepted(post("/updates_enabled%20")).command, "updates_enabled ");
    // A body without a content type is raw bytes.
    EXPECT_TRUE(std::holds_alternative<Bytes>(accepted(post("/x", {'{', '}'})).payload));
}

TEST(IpcReplies, EncodeEachKind) {
    // nlohmann's plain json keeps its keys sorted, so "a" is written before "b" whatever the order
    // here, and the accented letter goes out as UTF-8 and not as an escape.
    const auto ok = encode_ipc_reply(json_body(json{{"b", 1}, {"a", "é"}}));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(header(ok, "Content-Type"), "application/json");
    EXPECT_EQ(ok.body, "{\"a\":\"é\",\"b\":1}");
    // A typed record keeps its declared member order on the wire.
    const auto record = encode_ipc_reply(json_body(
        nlohmann::ordered_json{{"path", "/p"}, {"display", "~/p"}, {"missing", nullptr}}));
    EXPECT_EQ(record.body, "{\"path\":\"/p\",\"display\":\"~/p\",\"missing\":null}");
    EXPECT_EQ(header(ok, "Access-Control-Allow-Origin"), "pellora://localhost");

    const auto raw = encode_ipc_reply(bytes_body(Bytes{0, 1, 2}));
    EXPECT_EQ(header(raw, "Content-Type"), "application/octet-stream");
    // The length is needed because the text starts with a zero byte; without it the string would
    // end there and be empty.
    EXPECT_EQ(raw.body, std::string("\0\1\2", 3));

    // A body that could not be read runs nothing, and the page can read why.
    const auto unreadable = ipc_body_unreadable_response();
    EXPECT_EQ(unreadable.status, 400);
    EXPECT_EQ(unreadable.body, "the request body could not be read");
    EXPECT_EQ(header(unreadable, "Access-Control-Allow-Origin"), "pellora://localhost");

    // An error goes out as its bare text, not as JSON, and carries the allowed origin as a success
    // does.
    const auto error = encode_ipc_reply(fail("Command x not found"));
    EXPECT_EQ(error.status, 500);
    EXPECT_EQ(error.body, "Command x not found");
    EXPECT_EQ(header(error, "Access-Control-Allow-Origin"), "pellora://localhost");
}

// Access depends on the window as well as the command: the same names that pass for main are
// refused for another window.
TEST(ShellAccess, OnlyTheListedShellCommandsOfMain) {
    const auto context =
        config::build_shell_context(config::embedded_web_files(), {"app.norvale.pellora", "", ""});
    for (const char* allowed :
         {"shell:event|listen", "shell:event|unlisten", "shell:event|emit", "shell:window|destroy",
          "shell:window|title", "shell:window|inner_size", "shell:window|is_focused"}) {
        EXPECT_TRUE(check_shell_access(context.access, "main", allowed).has_value()) << allowed;
        EXPECT_FALSE(check_shell_access(context.access, "other", allowed).has_value()) << allowed;
    }
    // The match is exact, so a change of case or a trailing blank is refused. "close" is refused
    // even though "destroy" of the same group is allowed.
    for (const char* refused : {"shell:dialog|open", "shell:updater|check", "shell:window|close",
                                "shell:window|TITLE", "shell:event|listen "}) {
        EXPECT_ERROR(check_shell_access(context.access, "main", refused),
                     "command " + std::string(refused) + " is not allowed for the window main");
    }
    // This looks at the form of the name, not at permission: an unlisted name counts as a shell
    // command too, and check_shell_access is what decides whether it may run.
    EXPECT_TRUE(is_shell_command("shell:anything"));
    EXPECT_FALSE(is_shell_command("save_folder"));
}

} // namespace
} // namespace pellora::shell
