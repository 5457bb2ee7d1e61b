#include "travik/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits>

#include "async/race.hpp"
#include "async/runtime.hpp"
#include "base/random.hpp"
#include "loopback_server.hpp"
#include "support/result_matchers.hpp"

namespace pellora::travik {
namespace {

using nlohmann::json;
using testing::LoopbackServer;

const SecretString k_token("tok-0123456789abcdefghijklmnopqrstuvwxyzABCD");
// Has the form and length of a generated id, "pellora-" and 16 hexadecimal digits. The size limit
// test relies on the equal length.
constexpr std::string_view k_id = "pellora-00112233aabbccdd";

// The member names of a line, in the order written, and the parsed line.
std::vector<std::string> member_order(std::string_view line) {
    std::vector<std::string> keys;
    // ordered_json keeps the members as they were written. The plain json type sorts its keys and
    // would hide a wrong order.
    const auto parsed = nlohmann::ordered_json::parse(line);
    for (const auto& [key, value] : parsed.items())
        keys.push_back(key);
    return keys;
}

std::string line_text(const std::optional<SecretString>& line) {
    // A line that could not be built becomes an empty text, so the caller's comparison fails
    // without dereferencing an empty optional.
    return line ? std::string(line->view()) : std::string();
}

// Arrays nested `depth` deep, built without recursion.
json nested_arrays(std::size_t depth) {
    // The empty array is already depth 1, so the loop adds depth - 1 layers: a depth of 3 gives
    // [[[]]].
    json value = json::array();
    for (std::size_t i = 1; i < depth; ++i) {
        json outer = json::array();
        // Moved, because copying the growing value in each round would recurse through all its
        // layers.
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

// The overrides stay a list of pairs, so their order reaches write_secrets unchanged.
Secrets secrets_of(std::optional<json> base,
                   std::vector<std::pair<std::string, std::string>> pairs) {
    Secrets secrets{std::move(base), {}};
    for (auto& [ref, text] : pairs)
        secrets.overrides.emplace_back(ref, SecretString(text));
    return secrets;
}

TEST(RequestLine, EveryCommandFormWritesItsMembersInOrder) {
    // The capsule is a JSON null and is still written as a member, while each nullopt leaves its
    // member out of the line.
    TaskStart minimal{
        "t1",       "r1",  nullptr,     std::nullopt, std::nullopt, {}, "host_supplied_only",
        "complete", false, std::nullopt};
    TaskStart full{"t1",
                   "r1",
                   json{{"a", 1}},
                   json{{"p", true}},
                   json::array({1, 2}),
                   {},
                   "host_supplied_only",
                   "review",
                   true,
                   "/tmp/x.pdf"};
    struct Case {
        const char* name;
        HostCommand command;
        std::vector<std::string> keys;
    } cases[] = {
        {"start without optional members",
         minimal,
         {"request_id", "token", "command", "task_id", "run_id", "capsule", "secrets",
          "credential_custody", "after_fill", "show_browser"}},
        {"start with every member",
         full,
         {"request_id", "token", "command", "task_id", "run_id", "capsule", "preparation",
          "login_capsule", "secrets", "credential_custody", "after_fill", "show_browser",
          "page_pdf"}},
        {"resume with secrets",
         TaskResumeWithSecrets{"t1", {}},
         {"request_id", "token", "command", "task_id", "secrets"}},
        {"resume with an action",
         TaskResumeWithAction{"t1", "request_passcode_resend", 7},
         {"request_id", "token", "command", "task_id", "action", "expected_passcode_epoch"}},
        {"cancel", TaskCancel{"t1"}, {"request_id", "token", "command", "task_id"}},
        {"status", TaskStatus{"t1"}, {"request_id", "token", "command", "task_id"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto line = line_text(build_request_line(k_id, k_token, c.command));
        ASSERT_TRUE(line.ends_with("}\n"));
        // The first line feed is also the last character, so the command is a single line whatever
        // its members are.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        // Holds because no value in these cases contains a space; one found here would have to
        // come from the formatting.
        EXPECT_EQ(line.find(' '), std::string::npos);
        EXPECT_EQ(member_order(line), c.keys);
    }
}

TEST(RequestLine, ValuesAreWrittenExactly) {
    // The page path is given as plain text but written as an object with a path member. Its quotes
    // show that a typed value is escaped like any other string.
    TaskStart start{
        "t1",     "r1", nullptr,           std::nullopt, std::nullopt, {}, "host_supplied_only",
        "review", true, "/tmp/a \"b\".pdf"};
    EXPECT_EQ(line_text(build_request_line(k_id, k_token, start)),
              std::string("{\"request_id\":\"pellora-00112233aabbccdd\",\"token\":\"") +
                  std::string(k_token.view()) +
                  "\",\"command\":\"task_start\",\"task_id\":\"t1\",\"run_id\":\"r1\","
                  "\"capsule\":null,\"secrets\":{},\"credential_custody\":\"host_supplied_only\","
                  "\"after_fill\":\"review\",\"show_browser\":true,"
                  "\"page_pdf\":{\"path\":\"/tmp/a \\\"b\\\".pdf\"}}\n");

    // The largest epoch stays a plain integer.
    const auto resume = line_text(build_request_line(
        k_id, k_token, TaskResumeWithAction{"t", "request_passcode_resend", UINT64_MAX}));
    // Passing through a double would round this number up to 18446744073709551616.
    EXPECT_THAT(resume, ::testing::HasSubstr("\"expected_passcode_epoch\":18446744073709551615}"));

    // An untyped command's members follow in byte order of their keys; line breaks are escaped.
    const auto untyped =
        line_text(build_request_line(k_id, k_token, json{{"zeta", "a\nb"}, {"command", "doctor"}}));
    EXPECT_THAT(untyped, ::testing::EndsWith(",\"command\":\"doctor\",\"zeta\":\"a\\nb\"}\n"));
}

TEST(RequestLine, AnyValueIsWrittenCompactlyAndReadsBackTheSame) {
    // Chosen for the places where a hand-written writer can differ from the library: the smallest
    // 64-bit integer, whose positive counterpart does not fit the same type, 1.0, which must keep
    // its decimal point, 0.1, which has no exact binary form, and a string with control
    // characters, quotes and two-byte UTF-8.
    const json values[] = {
        nullptr,
        true,
        false,
        -5,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        0.5,
        1.0,
        -2.25,
        1e100,
        1.5e-7,
        0.1,
        "a\x01\x1f\x7f \xc3\xa9 \"q\" \\ \t\r\n\b\f",
        json::array(),
        json::object(),
        json{{"z", 1}, {"a", json::array({1, "x", nullptr, json{{"y", false}, {"b", 2.5}}})}},
    };
    for (const auto& value : values) {
        SCOPED_TRACE(value.dump());
        const auto line =
            line_text(build_request_line(k_id, k_token, json{{"command", "x"}, {"v", value}}));
        // The same text the library itself writes for these values.
        EXPECT_THAT(line, ::testing::EndsWith(",\"command\":\"x\",\"v\":" + value.dump() + "}\n"));
        // The library treats 1 and 1.0 as equal, so this comparison alone would miss a changed
        // number type; the comparison of the text catches that.
        EXPECT_EQ(json::parse(line)["v"], value);
    }
    // JSON has no infinity.
    EXPECT_THAT(
        line_text(build_request_line(
            k_id, k_token, json{{"command", "x"}, {"v", std::numeric_limits<double>::infinity()}})),
        ::testing::EndsWith(",\"v\":null}\n"));
}

TEST(RequestLine, SecretsMergeBaseAndOverrides) {
    // An overridden member is left out of the base and written later with the overrides. In the
    // second case the base holds a and b: a is written first, the 5 under b is dropped, then b
    // follows as "two" and c as "three".
    struct Case {
        const char* name;
        Secrets secrets;
        std::string expected;
    } cases[] = {
        {"nothing", secrets_of(std::nullopt, {}), "{}"},
        {"overrides replace base members and come last",
         secrets_of(json{{"b", 5}, {"a", {{"x", 1}}}}, {{"b", "two"}, {"c", "three"}}),
         R"({"a":{"x":1},"b":"two","c":"three"})"},
        {"override order is kept", secrets_of(std::nullopt, {{"z", "1"}, {"y", "2"}}),
         R"({"z":"1","y":"2"})"},
        {"a base that is not an object adds nothing", secrets_of(json::array({1}), {{"k", "v"}}),
         R"({"k":"v"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh buffer for each case, so the comparison sees the text of one call only.
        SecretString out;
        ASSERT_TRUE(write_secrets(out, c.secrets));
        EXPECT_EQ(out.view(), c.expected);
    }
}

TEST(RequestLine, NestingIsWrittenUpToTheReadersLimitAndRefusedBeyond) {
    // 128 and 129 lie on either side of the limit. 30000 shows that a very deep value is refused
    // without exhausting the stack on the way.
    for (const std::size_t depth : {std::size_t{128}, std::size_t{129}, std::size_t{30000}}) {
        SCOPED_TRACE(depth);
        // The limit applies to the member's value on its own. With 128 arrays the line is 129
        // levels deep, counting the command object around them, and is still written.
        const bool writable = depth <= 128;
        // Moved in, never copied: a copy of a deep value recurses.
        json command{{"command", "x"}};
        command["v"] = nested_arrays(depth);
        const auto line = build_request_line(k_id, k_token, command);
        EXPECT_EQ(line.has_value(), writable);
        if (line) {
            EXPECT_THAT(line_text(line), ::testing::EndsWith(std::string(depth, '[') +
                                                             std::string(depth, ']') + "}\n"));
        }
        TaskStart start;
        // Takes the value out of the command, so this has to come after the untyped line has been
        // built and compared.
        start.capsule = std::move(command["v"]);
        EXPECT_EQ(build_request_line(k_id, k_token, HostCommand(std::move(start))).has_value(),
                  writable);
        SecretString out;
        json base = json::object();
        base["k"] = nested_arrays(depth);
        EXPECT_EQ(write_secrets(out, secrets_of(std::move(base), {})), writable);
    }
}

TEST(RequestLine, UnwritableCommandsGiveNoLine) {
    // A command must be an object, since its members are placed beside request_id and token.
    EXPECT_FALSE(build_request_line(k_id, k_token, json::array({"doctor"})));
    // The byte FF cannot occur in UTF-8, and C3 in the next case begins a two-byte character that
    // has no second byte. The second one sits in a secret override, so secret texts are held to
    // the same rule as ordinary values.
    EXPECT_FALSE(build_request_line(k_id, k_token, json{{"command", "\xff"}}));
    EXPECT_FALSE(build_request_line(
        k_id, k_token, TaskResumeWithSecrets{"t", secrets_of(std::nullopt, {{"k", "\xc3"}})}));
}

TEST(ReadReply, FirstNonBlankLineDecides) {
    // Blank lines are passed over, with Unicode white space counting as blank, and the next line
    // alone decides. Broken UTF-8 is repaired here, unlike in requests: FF becomes the replacement
    // character EF BF BD before parsing. The library's parser would skip a leading byte-order mark
    // by itself, so the refusal has to come from read_reply. The nesting limit counts all levels
    // of the reply, so 128 arrays pass and 129 do not.
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<json> expected;
    } cases[] = {
        {"two empty lines first", "\n\n{\"ok\":true}\n", json{{"ok", true}}},
        {"no final line feed", "{\"ok\":true}", json{{"ok", true}}},
        {"carriage return line ends", "\r\n \t\r\n{\"ok\":true}\r\n", json{{"ok", true}}},
        {"unicode white space line", "\xe2\x80\x83\n{\"ok\":1}\n", json{{"ok", 1}}},
        {"only the first line is read", "{\"a\":1}\n{\"a\":2}\n", json{{"a", 1}}},
        {"a refusal is a reply", "{\"ok\":false}\n", json{{"ok", false}}},
        {"first line not JSON", "hello\n{\"ok\":true}\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"blank only", "\n \r\n", std::nullopt},
        {"invalid UTF-8 replaced, still JSON", "{\"p\":\"a\xff\"}\n", json{{"p", "a\xef\xbf\xbd"}}},
        {"byte-order mark first", "\xEF\xBB\xBF{\"ok\":true}\n", std::nullopt},
        {"nested to the limit", std::string(128, '[') + std::string(128, ']'), nested_arrays(128)},
        {"nested past the limit", std::string(129, '[') + std::string(129, ']'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_reply(c.bytes), c.expected);
    }
}

std::optional<json> send(std::uint16_t port, json command) {
    // Returns when the request has ended, whether with a reply or without one.
    return async::block_on(send_local_request(port, k_token, std::move(command)));
}

TEST(SendRequest, SendsOneLineAndReadsTheReplyUntilClosed) {
    // The reply begins with a blank line and ends in a carriage return and line feed, so the
    // skipping of blank lines is also tested over a real connection.
    LoopbackServer server("\r\n{\"ok\":true,\"n\":1}\r\n");
    const auto reply = send(server.port(), json{{"command", "doctor"}});
    EXPECT_EQ(reply, (json{{"ok", true}, {"n", 1}}));
    const auto& sent = server.received();
    ASSERT_TRUE(sent.ends_with("\n"));
    const auto request = json::parse(sent);
    EXPECT_EQ(request["command"], "doctor");
    EXPECT_TRUE(request["token"] == std::string(k_token.view()));
    // The 16 digits stand for eight bytes, written in lower case.
    EXPECT_THAT(request["request_id"].get<std::string>(),
                ::testing::MatchesRegex("pellora-[0-9a-f]{16}"));
}

TEST(SendRequest, EveryRequestHasItsOwnId) {
    // A server accepts a single connection, so two requests need two servers. The replies have no
    // line feed; the closing of the connection ends them.
    LoopbackServer first("{}"), second("{}");
    send(first.port(), json{{"command", "doctor"}});
    send(second.port(), json{{"command", "doctor"}});
    EXPECT_NE(json::parse(first.received())["request_id"],
              json::parse(second.received())["request_id"]);
}

TEST(SendRequest, TypedCommandsUseTheSameFraming) {
    LoopbackServer server("{\"ok\":true,\"result\":{\"status\":\"completed\"}}\n");
    const auto reply =
        async::block_on(send_host_command(server.port(), k_token, TaskStatus{"task-9"}));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"]["status"], "completed");
    EXPECT_EQ(json::parse(server.received())["task_id"], "task-9");
}

TEST(SendRequest, LineOfExactlyTheLimitIsSentAndOneByteMoreIsNot) {
    // Measured with an empty pad. Each x adds exactly one byte because it needs no escaping, and
    // the id sent later is as long as k_id, so the size of the real line can be worked out from
    // this one.
    const auto base =
        line_text(build_request_line(k_id, k_token, json{{"command", "doctor"}, {"pad", ""}}));
    // The line without its line feed must be exactly the limit.
    const std::size_t pad = k_max_request_bytes - (base.size() - 1);
    {
        LoopbackServer server("{\"ok\":true}\n");
        const auto reply =
            send(server.port(), json{{"command", "doctor"}, {"pad", std::string(pad, 'x')}});
        EXPECT_EQ(reply, (json{{"ok", true}}));
        // The limit leaves the final line feed out, so one byte more than the limit arrives.
        EXPECT_EQ(server.received().size(), k_max_request_bytes + 1);
    }
    {
        LoopbackServer server("{\"ok\":true}\n");
        const auto reply =
            send(server.port(), json{{"command", "doctor"}, {"pad", std::string(pad + 1, 'x')}});
        // The size is checked before connecting, so an oversized command gives the same empty
        // result as a failed connection.
        EXPECT_FALSE(reply);
        // Nothing was sent: no connection was even opened.
        EXPECT_TRUE(server.received().empty());
    }
}

// In the second case a valid reply follows the unreadable line. It is not used, because the first
// non-blank line has already decided the result.
TEST(SendRequest, UnusableRepliesAndTransportsGiveNone) {
    struct Case {
        const char* name;
        std::string reply;
    } cases[] = {
        {"closed without writing", ""},
        {"first non-blank line not JSON", "\nnot json\n{\"ok\":true}\n"},
        {"blank lines only", "\n\r\n  \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(c.reply);
        EXPECT_FALSE(send(server.port(), json{{"command", "doctor"}}));
    }
}

TEST(SendRequest, NothingListeningGivesNone) {
    std::uint16_t port;
    {
        // The server exists just long enough to be given a port by the system. Leaving the block
        // closes its listener, so the number then refers to a port nobody listens on.
        LoopbackServer server("");
        port = server.port();
        server.hang_up();
    }
    // The listener is gone; the connection is refused at once.
    EXPECT_FALSE(send(port, json{{"command", "doctor"}}));
}

TEST(SendRequest, NoRandomSourceSendsNothing) {
    LoopbackServer server("{\"ok\":true}\n");
    // A lambda without captures converts to the plain function pointer that the hook takes. It
    // fails for every length, so the request gets no id, and without an id no connection is
    // opened.
    set_random_source_for_testing([](void*, std::size_t) -> long {
        errno = EIO;
        return -1;
    });
    const auto reply = send(server.port(), json{{"command", "doctor"}});
    // The hook is global, so it is removed before any later test needs random bytes.
    set_random_source_for_testing(nullptr);
    EXPECT_FALSE(reply);
    EXPECT_TRUE(server.received().empty());
}

TEST(SendRequest, ARuntimeThatNeverClosesIsEndedOnlyByTheCallersDeadline) {
    // The server sends a complete reply line but leaves the connection open. The request reads
    // until the connection is closed, so having the whole line does not finish it.
    LoopbackServer server("{\"ok\":true}\n", /*close_after=*/false);
    auto outcome = async::block_on(
        async::race(send_local_request(server.port(), k_token, json{{"command", "shutdown"}}),
                    async::sleep_for(std::chrono::milliseconds(200))));
    // Index 1 is the timer. A caller that must not wait for long therefore has to race the request
    // against a deadline of its own, as done here.
    EXPECT_EQ(outcome.index(), 1u);
}

TEST(FailureCodes, ReadFromWordOrUnitObject) {
    struct Case {
        json value;
        std::optional<FailureCode> expected;
    } cases[] = {
        {"case_not_found", FailureCode::case_not_found},
        {"executor_error", FailureCode::executor_error},
        {json{{"site_slow", nullptr}}, FailureCode::site_slow},
        {json{{"site_slow", 1}}, std::nullopt},
        {json{{"site_slow", nullptr}, {"portal_error", nullptr}}, std::nullopt},
        {"Portal_error", std::nullopt},
        {"unknown", std::nullopt},
        {3, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const auto code = read_failure_code(c.value);
        EXPECT_EQ(code ? std::optional(*code) : std::nullopt, c.expected);
    }
    EXPECT_ERROR(read_failure_code("nope"),
                 ::testing::AllOf(::testing::HasSubstr("`nope`"),
                                  ::testing::HasSubstr("`case_not_found`"),
                                  ::testing::HasSubstr("`executor_error`")));
    for (int i = 0; i < 15; ++i) {
        const auto code = static_cast<FailureCode>(i);
        EXPECT_EQ(read_failure_code(std::string(failure_code_word(code))), code);
    }
}

TEST(FailureCodes, FailureInfoNeedsACodeForAForm) {
    // The form depends on the code, but not the other way round: a bad form is dropped and the
    // code kept, while an unknown or missing code drops the form as well. A form begins with a
    // lower-case letter and has at most 64 characters; "a" and 63 times "b" just fit.
    struct Case {
        const char* name;
        json result;
        std::optional<FailureCode> code;
        std::optional<std::string> form;
    } cases[] = {
        {"code and form",
         {{"failure_code", "portal_error"}, {"failure_form", "form-2_b"}},
         FailureCode::portal_error,
         "form-2_b"},
        {"form with capital",
         {{"failure_code", "portal_error"}, {"failure_form", "Form"}},
         FailureCode::portal_error,
         std::nullopt},
        {"form of 64",
         {{"failure_code", "portal_error"}, {"failure_form", "a" + std::string(63, 'b')}},
         FailureCode::portal_error,
         "a" + std::string(63, 'b')},
        {"form of 65",
         {{"failure_code", "portal_error"}, {"failure_form", std::string(65, 'a')}},
         FailureCode::portal_error,
         std::nullopt},
        {"form starting with a digit",
         {{"failure_code", "site_slow"}, {"failure_form", "1a"}},
         FailureCode::site_slow,
         std::nullopt},
        {"form not a string",
         {{"failure_code", "site_slow"}, {"failure_form", 1}},
         FailureCode::site_slow,
         std::nullopt},
        {"unknown code",
         {{"failure_code", "other"}, {"failure_form", "form"}},
         std::nullopt,
         std::nullopt},
        {"null code",
         {{"failure_code", nullptr}, {"failure_form", "form"}},
         std::nullopt,
         std::nullopt},
        {"no code", {{"failure_form", "form"}}, std::nullopt, std::nullopt},
        {"not an object", json::array(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = read_failure_info(c.result);
        EXPECT_EQ(info.code, c.code);
        EXPECT_EQ(info.form, c.form);
    }
}

TEST(References, ValidRefTexts) {
    // A reference has 1 to 256 characters and begins with an ASCII letter or digit. After that the
    // hyphen, dot, colon and underscore are allowed too, so "_a" fails although "2_x" may end a
    // valid text.
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"a", true},     {"Task-1.run:2_x", true},
        {"0abc", true},  {std::string(256, 'a'), true},
        {"", false},     {std::string(257, 'a'), false},
        {"-abc", false}, {"a b", false},
        {"a/b", false},  {"caf\xc3\xa9", false},
        {"_a", false},
    };
    for (const auto& c : cases) {
        // Cut to 20 characters so that the long cases do not flood the trace. This also works for
        // the empty text, because position 0 is valid there.
        SCOPED_TRACE(c.text.substr(0, 20));
        EXPECT_EQ(is_valid_ref(c.text), c.valid);
    }
}

TEST(PagePdfRecord, ReadsObjectOrPairAndWritesInOrder) {
    // A record is an object with exactly these two members in either order, or an array of path
    // and pages. The page count is an unsigned 32-bit number: 4294967295 is the largest, and
    // 4294967296 would turn into 0 if it were narrowed without a range check. Zero pages are
    // accepted.
    struct Case {
        const char* name;
        json value;
        std::optional<PagePdf> expected;
    } cases[] = {
        {"object", {{"path", "/a.pdf"}, {"pages", 3}}, PagePdf{"/a.pdf", 3}},
        {"pair", json::array({"/a.pdf", 4294967295u}), PagePdf{"/a.pdf", 4294967295u}},
        {"zero pages", {{"pages", 0}, {"path", "/a.pdf"}}, PagePdf{"/a.pdf", 0}},
        {"third member", {{"path", "/a.pdf"}, {"pages", 3}, {"x", 1}}, std::nullopt},
        {"pages too large", {{"path", "/a.pdf"}, {"pages", 4294967296u}}, std::nullopt},
        {"negative pages", {{"path", "/a.pdf"}, {"pages", -1}}, std::nullopt},
        {"fractional pages", {{"path", "/a.pdf"}, {"pages", 1.5}}, std::nullopt},
        {"pages as text", {{"path", "/a.pdf"}, {"pages", "3"}}, std::nullopt},
        {"path not text", {{"path", 1}, {"pages", 3}}, std::nullopt},
        {"missing pages", {{"path", "/a.pdf"}}, std::nullopt},
        {"triple", json::array({"/a.pdf", 3, 1}), std::nullopt},
        {"text", "a.pdf", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_page_pdf(c.value), c.expected);
    }
    // The path must come first although "pages" sorts before "path", so the written value has to
    // keep its insertion order; the plain json type would print them the other way round.
    EXPECT_EQ(write_page_pdf({"/x.pdf", 2}).dump(), R"({"path":"/x.pdf","pages":2})");
}

} // namespace
} // namespace pellora::travik
