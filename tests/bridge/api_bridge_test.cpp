// The bridge's checks, without any network: what prepare_api_request sends or refuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/api_bridge.hpp"
#include "support/result_matchers.hpp"

namespace pellora::bridge {
namespace {

// The order is accountd, lumero, cindral, subscriptions. The last base has a path of its own,
// which targets must extend and not replace.
const ServiceBases k_bases{"https://accounts.example.test", "https://lumero.example.test",
                           "https://cindral.example.test",
                           "https://www.example.test/subscriptions-api"};

// Headers of a request that passes, with one replaced, added or removed by each case.
HeaderList
headers_with(std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes) {
    HeaderList headers{
        {"x-pellora-service", "lumero"}, {"x-pellora-method", "GET"}, {"x-pellora-path", "/v1/x"}};
    // A change first removes the entry of that name, then appends the new value if there is one. A
    // replaced header thus moves to the end, nullopt just removes, and a name not yet present is
    // added. Names are compared with their case, so changes must use the lower-case spelling.
    for (const auto& [name, value] : changes) {
        auto found = std::find_if(headers.begin(), headers.end(),
                                  [&](const auto& header) { return header.first == name; });
        if (found != headers.end())
            headers.erase(found);
        if (value)
            headers.emplace_back(name, *value);
    }
    return headers;
}

// The service is checked first, then the method, then the path. Cases with two faults fix this
// order: an unknown service with no method reports the service, and TRACE with no path reports the
// method.
TEST(ApiBridgeChecks, ControlHeadersChooseServiceAndMethodOrFailInOrder) {
    struct Case {
        const char* what;
        HeaderList headers;
        std::string result; // the method and URL sent, or the error
    };
    // A control header with a byte above 0x7E is treated as absent, so "lumero" followed by é
    // reports a missing header and not an unknown service. Where a name occurs twice in different
    // case the first entry wins, so "cindral" is used and "nope" is never looked up.
    const Case cases[] = {
        {"blanks and TABs around the service",
         headers_with({{"x-pellora-service", " \tlumero\t "}}),
         "GET https://lumero.example.test/v1/x"},
        {"each service has its base", headers_with({{"x-pellora-service", "accountd"}}),
         "GET https://accounts.example.test/v1/x"},
        {"cindral", headers_with({{"x-pellora-service", "cindral"}}),
         "GET https://cindral.example.test/v1/x"},
        {"subscriptions keeps its base path",
         headers_with({{"x-pellora-service", "subscriptions"}}),
         "GET https://www.example.test/subscriptions-api/v1/x"},
        {"service keys are case-sensitive", headers_with({{"x-pellora-service", "Lumero"}}),
         "unknown service"},
        {"unknown service before a missing method",
         headers_with({{"x-pellora-service", "billing"}, {"x-pellora-method", std::nullopt}}),
         "unknown service"},
        {"absent service", headers_with({{"x-pellora-service", std::nullopt}}),
         "missing x-pellora-service"},
        {"a byte above 0x7E counts as missing",
         headers_with({{"x-pellora-service", "lumero\xC3\xA9"}}), "missing x-pellora-service"},
        {"header names ignore case; the first value counts",
         HeaderList{{"X-Pellora-Service", "cindral"},
                    {"x-pellora-service", "nope"},
                    {"X-PELLORA-METHOD", "post"},
                    {"x-pellora-path", "/p"}},
         "POST https://cindral.example.test/p"},
        {"method trimmed and upper-cased", headers_with({{"x-pellora-method", " patch "}}),
         "PATCH https://lumero.example.test/v1/x"},
        {"options", headers_with({{"x-pellora-method", "options"}}),
         "OPTIONS https://lumero.example.test/v1/x"},
        {"TRACE", headers_with({{"x-pellora-method", "TRACE"}}), "unsupported HTTP method"},
        {"CONNECT", headers_with({{"x-pellora-method", "CONNECT"}}), "unsupported HTTP method"},
        {"empty method", headers_with({{"x-pellora-method", ""}}), "unsupported HTTP method"},
        {"absent method", headers_with({{"x-pellora-method", std::nullopt}}),
         "missing x-pellora-method"},
        {"method before path",
         headers_with({{"x-pellora-method", "TRACE"}, {"x-pellora-path", std::nullopt}}),
         "unsupported HTTP method"},
        {"absent path", headers_with({{"x-pellora-path", std::nullopt}}), "missing x-pellora-path"},
        {"path with a byte above 0x7E", headers_with({{"x-pellora-path", "/caf\xC3\xA9"}}),
         "missing x-pellora-path"},
    };
    for (const auto& c : cases) {
        auto request = prepare_api_request(k_bases, Bytes{}, c.headers);
        // Folds success and failure into one string, so that a case needs a single expected value
        // and a wrong outcome shows its text in the failure message.
        const std::string got = request ? request->method + " " + request->url : request.error();
        EXPECT_EQ(got, c.result) << c.what;
    }
}

// The path is percent-decoded once, and the checks run on the result: "%2F%2Fevil.example" is
// refused as "//evil.example". Control characters and '#' are refused in the query too, but '@',
// "..", "//" and ':' only before the first '?'.
TEST(ApiBridgeChecks, TargetPathsAreCheckedInOrder) {
    struct Case {
        std::string path;
        std::string result; // the target URL or the error
        // Last and with a default, so only the subscriptions cases have to name a service.
        BridgeService service = BridgeService::Lumero;
    };
    const std::string lumero = "https://lumero.example.test";
    // The accepted targets are encoded again after decoding: "/caf%C3%A9" becomes é for the checks
    // and comes out as it went in, while "%3A%2F%2F" in a query comes out as "://". Double
    // encoding is caught by what one decoding leaves over: "/a%252E" becomes "/a%2E", and the
    // remaining "%2E" is refused even as a single dot. "/a%255Cb" fails the same way through
    // "%5C".
    const Case cases[] = {
        {"/", lumero + "/"},
        {"/v1/items?limit=5", lumero + "/v1/items?limit=5"},
        // An empty query is kept.
        {"/v1/items?", lumero + "/v1/items?"},
        {"/?", lumero + "/?"},
        {"/caf%C3%A9", lumero + "/caf%C3%A9"},
        {"/a%20b", lumero + "/a%20b"},
        // The query may hold what the path may not.
        {"/x?next=a%3A%2F%2Fc", lumero + "/x?next=a://c"},
        {"/x?u=me@host&p=..//:", lumero + "/x?u=me@host&p=..//:"},
        // %3F decodes to '?' and starts the query.
        {"/a%3Fb=1", lumero + "/a?b=1"},
        {"/", "https://www.example.test/subscriptions-api/", BridgeService::Subscriptions},
        {"/plans?x=1", "https://www.example.test/subscriptions-api/plans?x=1",
         BridgeService::Subscriptions},
        {"/a%FF", "invalid UTF-8 path"},
        {"", "path must start with a single '/'"},
        {" /x", "path must start with a single '/'"},
        {"x", "path must start with a single '/'"},
        {"//evil.example/x", "path must start with a single '/'"},
        {"%2F%2Fevil.example", "path must start with a single '/'"},
        {"/a%00", "path contains control characters"},
        {"/a%C2%85", "path contains control characters"},
        {"/a%09b", "path contains control characters"},
        {"/a%7F", "path contains control characters"},
        {"/x?q=%0A", "path contains control characters"},
        {"/a%23b", "path contains disallowed fragment"},
        {"/a?x#y", "path contains disallowed fragment"},
        {"/a%5Cb", "path contains disallowed characters"},
        {"/a@b", "path contains disallowed characters"},
        {"/a%40b", "path contains disallowed characters"},
        {"/a/../b", "path contains disallowed traversal or scheme sequence"},
        {"/a//b", "path contains disallowed traversal or scheme sequence"},
        {"/a%252e%252e/b", "path contains disallowed traversal or scheme sequence"},
        {"/a%252E", "path contains disallowed traversal or scheme sequence"},
        {"/a%255Cb", "path contains disallowed traversal or scheme sequence"},
        {"/a:b", "path contains disallowed ':' segment"},
        {"/v1/x:y/z", "path contains disallowed ':' segment"},
    };
    for (const auto& c : cases) {
        auto url = build_target_url(k_bases, c.service, c.path);
        // The message shows the path as given, before decoding.
        EXPECT_EQ(url ? *url : url.error(), c.result) << "path " << c.path;
    }
}

TEST(ApiBridgeChecks, BaseAddressesThatCannotCarryATarget) {
    struct Case {
        std::string base;
        std::string error;
    };
    // The second base has no scheme, and port 99999 lies above the highest possible port, 65535.
    // The last one parses as a URL, so it fails later, when the finished target is compared with
    // the service's origin.
    const Case cases[] = {
        {"", "invalid service base URL"},
        {"lumero.example.test", "invalid service base URL"},
        {"https://lumero.example.test:99999", "invalid service base URL"},
        // User information in a base makes every target leave the service's origin.
        {"https://me@lumero.example.test", "target URL escaped service origin"},
    };
    for (const auto& c : cases) {
        // Changes a copy, so k_bases stays valid. The path "/x" passes the path checks, which
        // leaves the base as the only cause of an error.
        ServiceBases bases = k_bases;
        bases.lumero = c.base;
        auto url = build_target_url(bases, BridgeService::Lumero, "/x");
        EXPECT_EQ(url ? *url : url.error(), c.error) << "base " << c.base;
    }
}

// The header value passes through stages, and the error tells which one refused it: bytes above
// 0x7E, percent-decoding to valid UTF-8, JSON made of pairs of strings, and last the values of the
// names that are kept. Names are trimmed and lower-cased before the allow-list is applied, so "
// Authorization " is accepted.
TEST(ApiBridgeChecks, ForwardedHeadersAreDecodedParsedAndFiltered) {
    struct Case {
        const char* what;
        std::string value; // x-pellora-headers as sent
        // A HeaderList means the request must pass with exactly these headers; a string is the
        // expected error.
        std::variant<HeaderList, std::string> result;
    };
    const Case cases[] = {
        {"empty array", "%5B%5D", HeaderList{}},
        {"white space around the array", "%20%5B%5D%20", HeaderList{}},
        {"names trimmed and lower-cased",
         "%5B%5B%22%20Authorization%20%22%2C%22Bearer%20t%22%5D%5D",
         HeaderList{{"authorization", "Bearer t"}}},
        {"names outside the allow-list dropped, repeats kept, order kept",
         R"([["cookie","c=1"],["x-request-id","1"],["host","h"],["user-agent","u"],)"
         R"(["X-Request-Id","2"],["accept","a+b"]])",
         HeaderList{{"x-request-id", "1"}, {"x-request-id", "2"}, {"accept", "a+b"}}},
        {"every allowed name passes",
         R"([["content-type","t"],["idempotency-key","k"],["x-filename","f"],)"
         R"(["if-none-match","e"],["x-cindral-client-capabilities","c"],["x-vq-machine-id","m"],)"
         R"(["x-vq-client-kind","d"],["x-vq-client-version","v"],["x-vq-device-label","l"]])",
         HeaderList{{"content-type", "t"},
                    {"idempotency-key", "k"},
                    {"x-filename", "f"},
                    {"if-none-match", "e"},
                    {"x-cindral-client-capabilities", "c"},
                    {"x-vq-machine-id", "m"},
                    {"x-vq-client-kind", "d"},
                    {"x-vq-client-version", "v"},
                    {"x-vq-device-label", "l"}}},
        {"values keep their bytes and blanks", "%5B%5B%22accept%22%2C%22%20caf%C3%A9%20%22%5D%5D",
         HeaderList{{"accept", " caf\xC3\xA9 "}}},
        {"a value with 0x01", R"([["accept","a\u0001"]])", std::string("invalid header value")},
        {"a value with DEL", R"([["accept","a\u007f"]])", std::string("invalid header value")},
        {"a dropped name is not checked", R"([["cookie","a\u0001"]])", HeaderList{}},
        {"a one-element pair", R"([["accept"]])", std::string("malformed x-pellora-headers JSON")},
        {"a three-element pair", R"([["a","b","c"]])",
         std::string("malformed x-pellora-headers JSON")},
        {"an object", R"({"accept":"x"})", std::string("malformed x-pellora-headers JSON")},
        {"a bare string", R"("accept")", std::string("malformed x-pellora-headers JSON")},
        {"a number in a pair", R"([["accept",1]])",
         std::string("malformed x-pellora-headers JSON")},
        {"text after the array", "[] x", std::string("malformed x-pellora-headers JSON")},
        {"not JSON", "%5B", std::string("malformed x-pellora-headers JSON")},
        {"a byte-order mark before the array", R"(%EF%BB%BF[["accept","x"]])",
         std::string("malformed x-pellora-headers JSON")},
        {"decodes to invalid UTF-8", "%FF", std::string("invalid UTF-8 x-pellora-headers")},
        {"a byte above 0x7E", "[[\"accept\",\"\xC3\xA9\"]]",
         std::string("invalid x-pellora-headers")},
    };
    for (const auto& c : cases) {
        // The control headers are valid in each case, so a refusal can only come from the
        // forwarded list.
        auto request =
            prepare_api_request(k_bases, Bytes{}, headers_with({{"x-pellora-headers", c.value}}));
        if (std::holds_alternative<HeaderList>(c.result)) {
            ASSERT_TRUE(request.has_value()) << c.what << ": " << request.error();
            // Compares order and repeats as well, and shows that the x-pellora- control headers
            // are not sent on.
            EXPECT_EQ(request->headers, std::get<HeaderList>(c.result)) << c.what;
        } else {
            ASSERT_FALSE(request.has_value()) << c.what;
            EXPECT_EQ(request.error(), std::get<std::string>(c.result)) << c.what;
        }
    }
}

TEST(ApiBridgeChecks, BodyIsRawAndCheckedLast) {
    // A JSON body is refused even when empty, but only after every header passed.
    for (const auto& json : {nlohmann::json(), nlohmann::json::object(), nlohmann::json("x")}) {
        // The body argument takes either JSON or raw bytes. What counts is the kind, not the
        // content: JSON null is refused like an object or a string.
        auto request = prepare_api_request(k_bases, json, headers_with({}));
        ASSERT_FALSE(request.has_value());
        EXPECT_EQ(request.error(), "expected raw request body");
    }
    // Body and path are both wrong here, and the path's error must win.
    auto bad_path = prepare_api_request(k_bases, nlohmann::json::object(),
                                        headers_with({{"x-pellora-path", "/a/../b"}}));
    EXPECT_ERROR(bad_path, "path contains disallowed traversal or scheme sequence");
    // "{}" is valid JSON but not an array of pairs, so this error also comes before the one for
    // the body.
    auto bad_headers = prepare_api_request(k_bases, nlohmann::json::object(),
                                           headers_with({{"x-pellora-headers", "{}"}}));
    EXPECT_ERROR(bad_headers, "malformed x-pellora-headers JSON");

    // Empty raw bytes are a valid body, even for a POST, unlike the empty JSON object above.
    auto empty =
        prepare_api_request(k_bases, Bytes{}, headers_with({{"x-pellora-method", "POST"}}));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->body.empty());
    // The zero byte at the front must survive, so the body cannot be handled as a C string.
    auto raw = prepare_api_request(k_bases, Bytes{0, 1, 2}, headers_with({}));
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->body, (Bytes{0, 1, 2}));
    // Without x-pellora-headers nothing is forwarded, and the three control headers do not appear
    // either.
    EXPECT_TRUE(raw->headers.empty());
}

TEST(ApiBridgeChecks, StringPairsAreWrittenAsCompactJson) {
    struct Case {
        StringPairs pairs;
        std::string json;
    };
    const Case cases[] = {
        {{}, "[]"},
        {{{"a", "b"}}, R"([["a","b"]])"},
        {{{"a", "1"}, {"a", "2"}}, R"([["a","1"],["a","2"]])"},
        {{{"q", "\"\\/"}}, R"([["q","\"\\/"]])"},
        {{{"c", "\b\t\n\f\r"}}, R"([["c","\b\t\n\f\r"]])"},
        {{{"c", std::string("\x00\x01\x1f\x7f", 4)}}, "[[\"c\",\"\\u0000\\u0001\\u001f\x7f\"]]"},
        {{{"caf\xC3\xA9", "\xE2\x82\xAC"}}, "[[\"caf\xC3\xA9\",\"\xE2\x82\xAC\"]]"},
    };
    for (const auto& c : cases) {
        // The non-empty start shows that write_string_pairs appends and leaves the existing text
        // alone.
        std::string out = "prefix";
        write_string_pairs(out, c.pairs);
        EXPECT_EQ(out, "prefix" + c.json);
    }
}

TEST(ApiBridgeChecks, ColonSegments) {
    // A colon counts wherever it stands in a segment, also as the last character or without a
    // leading '/'. An empty path has no segment that could hold one.
    const std::pair<const char*, bool> cases[] = {{"/a/b", false}, {"", false}, {"/", false},
                                                  {"/a:b", true},  {":", true}, {"/x/y:", true}};
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(has_colon_segment(path), expected) << path;
}

} // namespace
} // namespace pellora::bridge
