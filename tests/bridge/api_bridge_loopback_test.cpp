// api_request as the command dispatcher calls it, against a real loopback server
// (tests/fakes/http_server.py).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "async/runtime.hpp"
#include "bridge/api_bridge.hpp"
#include "fakes/http_fake_server.hpp"
#include "support/result_matchers.hpp"

namespace pellora::bridge {
namespace {

using namespace std::chrono_literals;

// A parsed answer of the bridge: a 4-byte length, that many bytes of JSON metadata, then the body
// up to the end of the frame. The metadata is kept as text too, because some tests compare its
// exact spelling.
struct Frame {
    std::uint32_t meta_length = 0;
    std::string meta;
    nlohmann::json json;
    std::string body;
};

// Splits a frame the way the web user interface does.
Frame split(const Bytes& frame) {
    Frame out;
    EXPECT_GE(frame.size(), 4u);
    // The length is big-endian: the bytes 00 00 01 02 mean 258.
    out.meta_length = (std::uint32_t(frame[0]) << 24) | (std::uint32_t(frame[1]) << 16) |
                      (std::uint32_t(frame[2]) << 8) | std::uint32_t(frame[3]);
    EXPECT_LE(4u + out.meta_length, frame.size());
    out.meta.assign(frame.begin() + 4, frame.begin() + 4 + out.meta_length);
    out.json = nlohmann::json::parse(out.meta);
    out.body.assign(frame.begin() + 4 + out.meta_length, frame.end());
    return out;
}

// Builds the control headers of a request to the lumero service. The service entry must stay
// first, since one test replaces it through headers[0]. Without a forwarded value the
// x-pellora-headers entry is absent, not empty.
HeaderList control(const std::string& path, const std::string& method = "GET",
                   std::optional<std::string> forwarded = std::nullopt) {
    HeaderList headers{
        {"x-pellora-service", "lumero"}, {"x-pellora-method", method}, {"x-pellora-path", path}};
    if (forwarded)
        headers.emplace_back("x-pellora-headers", *forwarded);
    return headers;
}

// One server and two clients serve the whole suite, so the server's hit counts add up across
// tests. The checks for 0 hits on /landing and 1 on /subscriptions-api/landing therefore hold only
// while no other test requests these paths.
class ApiBridgeLoopback : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new testing::FakeHttpServer();
        client =
            new net::HttpClient(std::move(*net::HttpClient::create(net::api_client_settings())));
        auto settings = net::api_client_settings();
        // Short enough for the tests that wait for a silent server; the shipped value is 120 s.
        settings.total_timeout = 1500ms;
        quick_client = new net::HttpClient(std::move(*net::HttpClient::create(settings)));
        // The services share one server. Only subscriptions has a path in its base, which lets the
        // hit counts tell its requests from the others.
        bases = ServiceBases{server->base(), server->base(), server->base(),
                             server->base() + "/subscriptions-api"};
    }
    // The clients go before the server they talk to.
    static void TearDownTestSuite() {
        delete quick_client;
        delete client;
        delete server;
    }

    // Waits for api_request to finish and returns its Result, using the client with the unchanged
    // settings. Tests that expect a timeout use quick_client directly.
    static Result<Bytes> call(HeaderList headers, Bytes body = {}) {
        return async::block_on(api_request(*client, bases, std::move(body), headers));
    }

    // Asks the server, through the bridge itself, how often it has seen the path. The answer's
    // body is the count in decimal, and the query goes to a path below /hits, not to the counted
    // one.
    static int hits(const std::string& path) {
        auto frame = call(control("/hits" + path));
        EXPECT_TRUE(frame.has_value());
        return std::stoi(split(*frame).body);
    }

    static inline testing::FakeHttpServer* server = nullptr;
    static inline net::HttpClient* client = nullptr;
    static inline net::HttpClient* quick_client = nullptr;
    static inline ServiceBases bases;
};

TEST_F(ApiBridgeLoopback, AnswersComeBackAsFramesWithStatusHeadersAndBody) {
    // The expected headers are a JSON array of name and value pairs, so the comparison covers
    // order and repeated names as well.
    struct Case {
        std::string path;
        int status;
        nlohmann::json headers;
        std::string body;
        std::string service = "lumero";
    };
    const Case cases[] = {
        {"/status/404", 404, R"([["content-length","10"]])"_json, "status 404"},
        {"/status/503", 503, R"([["content-length","10"]])"_json, "status 503"},
        // Redirects are handed back, location included.
        {"/redirect", 302, R"([["location","/landing"],["content-length","5"]])"_json, "moved"},
        // Cookies never come back; the other names keep their order.
        {"/cookies", 200, R"([["x-keep","one"],["x-keep-too","two"],["content-length","2"]])"_json,
         "ok"},
        // Values of one name come together, at the place of its first appearance.
        {"/order", 200, R"([["x-a","1"],["x-a","3"],["x-b","2"],["content-length","0"]])"_json, ""},
        {"/bare", 200, nlohmann::json::array(), "bare"},
        // The subscriptions API lies below its base path.
        {"/landing", 200, R"([["content-length","6"]])"_json, "landed", "subscriptions"},
    };
    for (const auto& c : cases) {
        auto headers = control(c.path);
        // Replaces the value of x-pellora-service, the first entry that control() writes.
        headers[0].second = c.service;
        auto frame = call(headers);
        ASSERT_TRUE(frame.has_value()) << c.path << ": " << frame.error();
        const auto parts = split(*frame);
        EXPECT_EQ(parts.json["status"], c.status) << c.path;
        EXPECT_EQ(parts.json["headers"], c.headers) << c.path;
        EXPECT_EQ(parts.body, c.body) << c.path;
        // The metadata is compact, "status" first.
        EXPECT_TRUE(
            parts.meta.starts_with("{\"status\":" + std::to_string(c.status) + ",\"headers\":["))
            << parts.meta;
    }
    // The redirect was not followed, and the subscriptions request went below its base path.
    EXPECT_EQ(hits("/landing"), 0);
    EXPECT_EQ(hits("/subscriptions-api/landing"), 1);
}

TEST_F(ApiBridgeLoopback, HeaderBytesAreReadAsLatin1AndBodiesDecoded) {
    auto latin = call(control("/latin1"));
    ASSERT_TRUE(latin.has_value()) << latin.error();
    const auto parts = split(*latin);
    EXPECT_EQ(parts.json["headers"][0][1], "caf\xC3\xA9");
    EXPECT_NE(parts.meta.find("caf\xC3\xA9"), std::string::npos);

    auto coded = call(control("/gzip"));
    ASSERT_TRUE(coded.has_value()) << coded.error();
    const auto body = split(*coded).body;
    // The size is that of the decoded text.
    EXPECT_EQ(body.size(), 13000u);
    EXPECT_TRUE(body.starts_with("decoded body decoded body"));
    // A coding or coded length handed on here would no longer fit the decoded body.
    EXPECT_EQ(split(*coded).json["headers"], nlohmann::json::array());
}

TEST_F(ApiBridgeLoopback, AnAnswerWithoutBodyIsExactlyLengthAndMetadata) {
    auto frame = call(control("/empty"));
    ASSERT_TRUE(frame.has_value()) << frame.error();
    const auto parts = split(*frame);
    // Nothing may follow the metadata: its 49 bytes and the 4 length bytes make a frame of 53.
    EXPECT_EQ(frame->size(), 4u + parts.meta_length);
    EXPECT_EQ(parts.meta, R"({"status":200,"headers":[["content-length","0"]]})");
}

TEST_F(ApiBridgeLoopback, BodiesAreCappedAt32MiB) {
    const std::string limit = std::to_string(k_body_limit);
    const std::string over = std::to_string(k_body_limit + 1);
    // A body of exactly the limit passes and one byte more fails, whether its length is announced
    // or found out while streaming. The HEAD case announces more than the limit (32 MiB is
    // 33,554,432 bytes), so an announced length must not count where no body follows.
    struct Case {
        std::string path;
        std::optional<std::size_t> size; // empty: refused
        std::string method = "GET";
    };
    const Case cases[] = {
        {"/size/" + limit, k_body_limit},    // announced
        {"/chunked/" + limit, k_body_limit}, // streamed
        {"/chunked/" + over, std::nullopt},
        {"/size/" + over, std::nullopt},
        // Announced too long: refused at once, though the server sends only 10 bytes and then
        // waits (reading the body would end in a timeout instead).
        {"/announce/" + over, std::nullopt},
        // A HEAD answer announces 40,000,000 bytes of a body it never has.
        {"/size/1", 0, "HEAD"},
    };
    for (const auto& c : cases) {
        auto frame = call(control(c.path, c.method));
        if (c.size) {
            ASSERT_TRUE(frame.has_value()) << c.path << ": " << frame.error();
            const auto parts = split(*frame);
            EXPECT_EQ(parts.body.size(), *c.size) << c.path;
            // The cap applies to the body alone, so a frame with a body at the limit is larger
            // than the limit by its length field and metadata.
            EXPECT_EQ(frame->size(), 4 + parts.meta_length + *c.size) << c.path;
        } else {
            ASSERT_FALSE(frame.has_value()) << c.path;
            EXPECT_EQ(frame.error(), "response body exceeded 32 MiB limit") << c.path;
        }
    }
}

TEST_F(ApiBridgeLoopback, TheRequestCarriesOnlyWhatWasChecked) {
    // Decodes to a JSON array with Authorization, cookie, user-agent and two x-request-id pairs.
    // cookie and user-agent must not reach the server; both x-request-id values must.
    const std::string forwarded =
        "%5B%5B%22Authorization%22%2C%22Bearer%20t%22%5D%2C%5B%22cookie%22%2C%22c%3D1%22%5D%2C"
        "%5B%22user-agent%22%2C%22spy%22%5D%2C%5B%22x-request-id%22%2C%221%22%5D%2C"
        "%5B%22x-request-id%22%2C%222%22%5D%5D";
    auto frame = call(control("/echo/caf%C3%A9?x=a%20b", " patch ", forwarded), Bytes{'h', 'i'});
    ASSERT_TRUE(frame.has_value()) << frame.error();
    const auto echo = nlohmann::json::parse(split(*frame).body);
    EXPECT_EQ(echo["method"], "PATCH");
    EXPECT_EQ(echo["path"], "/echo/caf%C3%A9?x=a%20b");
    // The echo gives the body in hexadecimal: 'h' is 68 and 'i' is 69.
    EXPECT_EQ(echo["body"], "6869");
    std::vector<std::pair<std::string, std::string>> seen;
    // Names are lower-cased because their case does not matter in HTTP. host and content-length
    // are left out, since they belong to the connection and the body rather than to the forwarded
    // headers.
    for (const auto& pair : echo["headers"]) {
        std::string name = pair[0];
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        if (name != "host" && name != "content-length")
            seen.emplace_back(name, pair[1]);
    }
    // The last two were not in the forwarded list and are added on the way out. The lists must
    // match in full, so an extra header, such as a user-agent, fails the test.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"authorization", "Bearer t"},
        {"x-request-id", "1"},
        {"x-request-id", "2"},
        {"accept", "*/*"},
        {"accept-encoding", "gzip,deflate,br"}};
    // Takes the list by value, so both originals keep their order; sorting makes the comparison
    // independent of the order on the wire.
    auto sorted = [](auto list) {
        std::sort(list.begin(), list.end());
        return list;
    };
    EXPECT_EQ(sorted(seen), sorted(expected));

    // A GET with an empty raw body sends no body at all.
    frame = call(control("/echo"));
    ASSERT_TRUE(frame.has_value());
    const auto plain = nlohmann::json::parse(split(*frame).body);
    EXPECT_EQ(plain["body"], "");
    for (const auto& pair : plain["headers"])
        EXPECT_NE(pair[0], "Content-Length");
}

TEST_F(ApiBridgeLoopback, TwoRequestsRunInParallel) {
    // The server holds each request until both have arrived (10 s at most, then 504).
    auto first =
        async::spawn(api_request(*client, bases, Bytes{}, control("/rendezvous/pair?n=2")));
    auto second =
        async::spawn(api_request(*client, bases, Bytes{}, control("/rendezvous/pair?n=2")));
    // Both requests are spawned before the first join. Joining the first before spawning the
    // second would leave the server waiting for a partner until it answers 504.
    for (auto* handle : {&first, &second}) {
        auto joined = async::block_on(handle->join());
        ASSERT_TRUE(joined.has_value());
        ASSERT_TRUE(joined->has_value()) << joined->error();
        // Two layers are unwrapped: the outcome of the join, then the Result of api_request inside
        // it.
        const auto parts = split(**joined);
        EXPECT_EQ(parts.json["status"], 200);
        EXPECT_EQ(parts.body, "met");
    }
}

// A timeout and a refused connection share one message, while an answer that breaks off inside its
// body has its own. The hanging case takes about 1.5 s, the total timeout of quick_client.
TEST_F(ApiBridgeLoopback, FailuresOfTheExchangeBecomeTheirMessages) {
    struct Case {
        std::string path;
        std::string error;
        bool refused_port = false;
    };
    const Case cases[] = {
        {"/hang", "network request failed"},
        {"/x", "network request failed", true},
        {"/partial", "failed reading response body"},
    };
    for (const auto& c : cases) {
        // Works on a copy, so the shared bases still point to the server for the other cases and
        // tests.
        ServiceBases here = bases;
        if (c.refused_port)
            here.lumero = "http://127.0.0.1:1";
        auto frame = async::block_on(api_request(*quick_client, here, Bytes{}, control(c.path)));
        ASSERT_FALSE(frame.has_value()) << c.path;
        EXPECT_EQ(frame.error(), c.error) << c.path;
    }
    // A refused check sends nothing.
    auto refused = call(control("/landing", "TRACE"));
    EXPECT_ERROR(refused, "unsupported HTTP method");
    // The count is still 0, so the TRACE request to this path was refused before anything was
    // sent.
    EXPECT_EQ(hits("/landing"), 0);
}

} // namespace
} // namespace pellora::bridge
