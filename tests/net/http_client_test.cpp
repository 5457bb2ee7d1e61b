// The HTTP client against a real loopback server (tests/fakes/http_server.py).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "async/race.hpp"
#include "async/runtime.hpp"
#include "fakes/http_fake_server.hpp"
#include "net/http_client.hpp"

namespace pellora::net {
namespace {

using namespace std::chrono_literals;

std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// One complete answer, flattened for comparison. The headers are a vector of pairs and not a map,
// so that repeated names and arrival order stay visible; content_length is empty when the response
// reports no length.
struct Fetched {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> content_length;
    std::string body;
};

// Sends one request and reads the whole answer; an error of either step becomes the error.
Result<Fetched> fetch(const HttpClient& client, Request request) {
    // The lambda captures by reference, which is sound because block_on finishes within this full
    // expression, while the closure, the client and the request are all still alive.
    return async::block_on([&]() -> async::Task<Result<Fetched>> {
        auto response = co_await client.send(std::move(request));
        // The "send: " and "read: " prefixes let the tests tell a request that got no answer from
        // one whose body broke off.
        if (!response)
            co_return fail("send: " + response.error());
        Fetched out;
        out.status = response->status();
        out.content_length = response->content_length();
        for (const auto& header : response->headers())
            out.headers.emplace_back(header.name, text_of(header.value));
        // next_chunk has three outcomes: an error, an empty optional at the end of the body, or a
        // piece of the body to append.
        while (true) {
            auto chunk = co_await response->next_chunk();
            if (!chunk)
                co_return fail("read: " + chunk.error());
            if (!*chunk)
                break;
            out.body.append((*chunk)->begin(), (*chunk)->end());
        }
        co_return out;
    }());
}

Request get(const std::string& url) {
    return Request{"GET", url, {}, {}};
}

// Collects each value sent under one header name, in the order of the server's echo. The echoed
// names are lowered before comparing, so `name` must be given in lower case.
std::vector<std::string> values_of(const nlohmann::json& echo, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& pair : echo["headers"]) {
        std::string key = pair[0];
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF.
        for (auto& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == name)
            values.push_back(pair[1]);
    }
    return values;
}

// One plain server serves the whole suite, so its state carries over from test to test; each test
// makes its own client.
class HttpClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = new testing::FakeHttpServer(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static HttpClient make(ClientSettings settings = api_client_settings()) {
        auto client = HttpClient::create(settings);
        EXPECT_TRUE(client.has_value());
        return std::move(*client);
    }
    static inline testing::FakeHttpServer* server = nullptr;
};

TEST_F(HttpClientTest, KeepsOnlyTheFinalAnswersHeadersInArrivalOrder) {
    auto client = make();
    struct Case {
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    const Case cases[] = {
        // The 100 Continue block before the answer leaves no trace.
        {"/continue", {{"x-final", "yes"}, {"content-length", "5"}}, "final"},
        // A folded continuation line joins its header with one space.
        {"/folded", {{"x-folded", "first second"}, {"content-length", "2"}}, "ok"},
        // Repeated names stay where they arrived.
        {"/order", {{"x-a", "1"}, {"x-b", "2"}, {"x-a", "3"}, {"content-length", "0"}}, ""},
        // An answer without any header, its body ended by the connection's close.
        {"/bare", {}, "bare"},
    };
    for (const auto& c : cases) {
        auto fetched = fetch(client, get(server->url(c.path)));
        // The streamed error() is evaluated only when the assertion fails, so it is not called on
        // a result that holds a value.
        ASSERT_TRUE(fetched.has_value()) << c.path << ": " << fetched.error();
        EXPECT_EQ(fetched->status, 200) << c.path;
        // Comparing the whole vector makes an extra, missing or reordered header fail, not just a
        // wrong value.
        EXPECT_EQ(fetched->headers, c.headers) << c.path;
        EXPECT_EQ(fetched->body, c.body) << c.path;
    }
}

TEST_F(HttpClientTest, AddsOnlyAcceptAndAcceptEncodingOfItsOwn) {
    auto client = make();
    Request post{"POST",
                 server->url("/echo?q=1"),
                 {{"x-request-id", "a"}, {"x-request-id", "b"}},
                 Bytes(5000, 'x')};
    auto fetched = fetch(client, post);
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    const auto echo = nlohmann::json::parse(fetched->body);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["path"], "/echo?q=1");
    // The echo gives the body in hexadecimal. 'x' is 0x78, so 5000 bytes must come back as 5000
    // times "78", 10000 characters in all.
    std::string hex;
    for (int i = 0; i < 5000; ++i)
        hex += "78";
    EXPECT_EQ(echo["body"], hex);
    EXPECT_EQ(values_of(echo, "accept"), std::vector<std::string>{"*/*"});
    EXPECT_EQ(values_of(echo, "accept-encoding"), std::vector<std::string>{"gzip,deflate,br"});
    EXPECT_EQ(values_of(echo, "x-request-id"), (std::vector<std::string>{"a", "b"}));
    // No user agent, no 100-continue handshake and no invented form content type.
    EXPECT_TRUE(values_of(echo, "user-agent").empty());
    EXPECT_TRUE(values_of(echo, "expect").empty());
    EXPECT_TRUE(values_of(echo, "content-type").empty());

    // An Accept of the caller's own replaces the default, and an empty value is still sent.
    Request own{"GET",
                server->url("/echo"),
                {{"accept", "application/json"}, {"x-vq-device-label", ""}},
                {}};
    fetched = fetch(client, own);
    ASSERT_TRUE(fetched.has_value()) << fetched.error();
    const auto second = nlohmann::json::parse(fetched->body);
    EXPECT_EQ(values_of(second, "accept"), std::vector<std::string>{"application/json"});
    // A vector holding one empty string differs from an empty vector, so this tells a header sent
    // with no value from a header left out.
    EXPECT_EQ(values_of(second, "x-vq-device-label"), std::vector<std::string>{""});
    EXPECT_EQ(second["body"], "");
}

TEST_F(HttpClientTest, CopiesShareOneConnectionPool) {
    auto client = make();
    const HttpClient copy = client;
    // fetch reads the first answer to its end, so the connection is free again before the copy
    // sends its request.
    auto first = fetch(client, get(server->url("/echo")));
    auto second = fetch(copy, get(server->url("/echo")));
    ASSERT_TRUE(first.has_value() && second.has_value());
    // The peer port is the client's end of the connection as the server sees it; equal ports mean
    // that the second request reused the first one's connection.
    EXPECT_EQ(nlohmann::json::parse(first->body)["peer_port"],
              nlohmann::json::parse(second->body)["peer_port"]);
}

TEST_F(HttpClientTest, AnnouncesExactLengthsOnlyWhenTheBodyWillHaveThem) {
    auto client = make();
    struct Case {
        Request request;
        // Empty means that no length may be reported, either because the answer is chunked or
        // because the announced one counts coded bytes.
        std::optional<std::uint64_t> length;
        std::size_t body_size;
    };
    const Case cases[] = {
        {get(server->url("/size/1234")), 1234, 1234},
        {get(server->url("/chunked/70000")), std::nullopt, 70000},
        // The decoded body is longer than the announced coded one.
        {get(server->url("/gzip")), std::nullopt, 13000},
        // HEAD announces 40,000,000 bytes but brings none.
        {Request{"HEAD", server->url("/size/1"), {}, {}}, 0, 0},
    };
    for (const auto& c : cases) {
        auto fetched = fetch(client, c.request);
        ASSERT_TRUE(fetched.has_value()) << c.request.url << ": " << fetched.error();
        EXPECT_EQ(fetched->content_length, c.length) << c.request.url;
        EXPECT_EQ(fetched->body.size(), c.body_size) << c.request.url;
    }
    auto gz = fetch(client, get(server->url("/gzip")));
    ASSERT_TRUE(gz.has_value());
    EXPECT_TRUE(gz->body.starts_with("decoded body decoded body"));
    EXPECT_TRUE(gz->headers.empty()) << "the coding and coded length describe no delivered body";

    // A caller that asks for codings itself gets the coded body as it came.
    Request raw{"GET", server->url("/gzip"), {{"accept-encoding", "gzip"}}, {}};
    auto coded = fetch(client, raw);
    ASSERT_TRUE(coded.has_value()) << coded.error();
    EXPECT_EQ(coded->headers.front(),
              (std::pair<std::string, std::string>{"content-encoding", "gzip"}));
    // Nothing is decoded here, so the announced length does describe the delivered body and must
    // be kept, unlike in the decoded case above.
    EXPECT_EQ(coded->content_length, coded->body.size());
    // 0x1f 0x8b are the first two bytes of any gzip stream, which shows that the body is still
    // coded.
    EXPECT_TRUE(coded->body.starts_with("\x1f\x8b"));
}

TEST_F(HttpClientTest, RedirectsFollowOnlyWhenTheSettingsSaySo) {
    // The two clients get the same paths: the first must hand back the redirect itself, the second
    // must go on to its target.
    auto api = make(api_client_settings());
    auto services = make(services_client_settings());
    // Every 3xx answer with a location is a redirect to libcurl, not only the common five.
    for (const int status : {300, 301, 302, 303, 307, 308}) {
        const std::string path = "/redirect/" + std::to_string(status);
        auto fetched = fetch(api, get(server->url(path)));
        ASSERT_TRUE(fetched.has_value()) << path << ": " << fetched.error();
        EXPECT_EQ(fetched->status, status) << path;
        EXPECT_EQ(fetched->body, "moved") << path;

        fetched = fetch(services, get(server->url(path)));
        ASSERT_TRUE(fetched.has_value()) << path << ": " << fetched.error();
        EXPECT_EQ(fetched->status, 200) << path;
        EXPECT_EQ(fetched->body, "landed") << path;
        // The redirect's own headers are not mixed into the final answer's.
        for (const auto& [name, value] : fetched->headers)
            EXPECT_NE(name, "location") << path;
    }
}

TEST_F(HttpClientTest, APausedBodyResumesWithoutLosingOrRepeatingData) {
    auto client = make();
    // 8u << 20 is 8388608 bytes, which leaves much of the body still to come when the reader stops
    // after its first chunk.
    const std::size_t size = 8u << 20;
    auto total = async::block_on([&]() -> async::Task<Result<std::size_t>> {
        auto response = co_await client.send(get(server->url("/size/" + std::to_string(size))));
        if (!response)
            co_return fail(response.error());
        std::size_t seen = 0;
        bool pattern_ok = true;
        bool waited = false;
        while (true) {
            auto chunk = co_await response->next_chunk();
            if (!chunk)
                co_return fail(chunk.error());
            if (!*chunk)
                break;
            // The server repeats "abcdefghijklmnop"; a lost or repeated piece breaks the phase.
            for (std::size_t i = 0; i < (*chunk)->size(); ++i)
                pattern_ok = pattern_ok && (**chunk)[i] == 'a' + (seen + i) % 16;
            // `seen` is the offset of the next chunk's first byte. After 21 bytes, 21 % 16 is 5,
            // so the next byte must be 'f'. It may only advance once the current chunk has been
            // checked.
            seen += (*chunk)->size();
            if (!waited) {
                // Not reading for a while lets the unread body reach the pause mark.
                waited = true;
                co_await async::sleep_for(300ms);
            }
        }
        if (!pattern_ok)
            co_return fail("body pattern broken");
        co_return seen;
    }());
    ASSERT_TRUE(total.has_value()) << total.error();
    // The pattern repeats every 16 bytes, so losing a multiple of 16 would keep its phase; the
    // total catches that.
    EXPECT_EQ(*total, size);
}

TEST_F(HttpClientTest, ReportsFailuresWithContextAndWithoutTheQuery) {
    ClientSettings quick = api_client_settings();
    // The short limit ends both the request that is never answered and the body that stalls, so it
    // bounds how long this test runs.
    quick.total_timeout = 1000ms;
    auto client = make(quick);

    // Nothing listens on port 1 of the loopback address.
    auto refused = fetch(client, get("http://127.0.0.1:1/x?token=secret"));
    ASSERT_FALSE(refused.has_value());
    // The ": " directly after "/x" shows that the address was cut before its '?', while method,
    // host and path remain for diagnosis.
    EXPECT_TRUE(refused.error().starts_with("send: GET http://127.0.0.1:1/x: ")) << refused.error();
    EXPECT_EQ(refused.error().find("secret"), std::string::npos);

    // No answer within the total timeout: send() fails.
    auto hung = fetch(client, get(server->url("/hang")));
    ASSERT_FALSE(hung.has_value());
    EXPECT_TRUE(hung.error().starts_with("send: ")) << hung.error();
    // 28 is libcurl's CURLE_OPERATION_TIMEDOUT, so the failure has to be the timeout and not, say,
    // a lost connection.
    EXPECT_NE(hung.error().find("(curl error 28)"), std::string::npos) << hung.error();

    // The answer began but its body stalls: reading fails.
    auto partial = fetch(client, get(server->url("/partial")));
    ASSERT_FALSE(partial.has_value());
    EXPECT_TRUE(partial.error().starts_with("read: ")) << partial.error();

    // A header that could split the request is refused before anything is sent.
    auto injected =
        fetch(client, Request{"GET", server->url("/echo"), {{"x-a", "1\r\nx-b: 2"}}, {}});
    ASSERT_FALSE(injected.has_value());
    EXPECT_NE(injected.error().find("invalid request header"), std::string::npos);
}

TEST_F(HttpClientTest, ACancelledSendLeavesTheClientUsable) {
    auto client = make();
    auto winner = async::block_on([&]() -> async::Task<std::size_t> {
        // index() gives the position of the winner: 0 for the request, 1 for the timer. /hang
        // gives no answer, so the timer wins and the request is abandoned while still in flight.
        auto won =
            co_await async::race(client.send(get(server->url("/hang"))), async::sleep_for(200ms));
        co_return won.index();
    }());
    EXPECT_EQ(winner, 1u);
    // The same client is used again on purpose, since a fresh one would say nothing about what the
    // cancelled request left behind.
    auto after = fetch(client, get(server->url("/landing")));
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(after->body, "landed");
}

// Many tasks on the pool share one client at once: small answers, bodies large enough to pause
// while their readers lag, and answers dropped half-read. Every body that is read to its end
// arrives whole, and the client still serves a request afterwards.
TEST_F(HttpClientTest, ConcurrentTasksShareTheClientWithoutMixingOrLosingData) {
    auto client = make();
    struct Case {
        std::string path;
        std::size_t size;
        bool drop_after_first_chunk;
    };
    // Six rounds of these four cases start 24 tasks. The last two fetch the same 3 MiB body, once
    // to its end and once dropped, so that abandoned and complete transfers run side by side.
    const std::vector<Case> cases = {
        {"/empty", 0, false},
        {"/size/100000", 100000, false},
        {"/size/3145728", 3145728, false},
        {"/size/3145728", 3145728, true},
    };
    std::vector<async::JoinHandle<Result<std::size_t>>> tasks;
    for (int round = 0; round < 6; ++round) {
        for (const auto& c : cases) {
            // The lambda captures nothing and takes all it needs by value. Parameters are copied
            // into the coroutine's frame, whereas captures would live in the closure, which is
            // gone at the end of this statement while the task may still be running.
            tasks.push_back(async::spawn(
                [](HttpClient client, std::string url, Case c) -> async::Task<Result<std::size_t>> {
                    auto response = co_await client.send(get(url));
                    if (!response)
                        co_return fail(response.error());
                    std::size_t seen = 0;
                    bool lagged = false;
                    while (true) {
                        auto chunk = co_await response->next_chunk();
                        if (!chunk)
                            co_return fail(chunk.error());
                        if (!*chunk)
                            break;
                        for (std::size_t i = 0; i < (*chunk)->size(); ++i)
                            if ((**chunk)[i] != 'a' + (seen + i) % 16)
                                co_return fail(url + ": body pattern broken");
                        seen += (*chunk)->size();
                        // Returning here destroys the response with its body unread. The value
                        // only marks the task as successful, since the bytes seen are fewer than
                        // or equal to c.size.
                        if (c.drop_after_first_chunk)
                            co_return c.size;
                        // Only bodies above 1048576 bytes lag, so the 3145728-byte one waits once
                        // and the 100000-byte one is read straight through.
                        if (!lagged && c.size > (1u << 20)) {
                            // A lagging reader lets the unread body reach the pause mark.
                            lagged = true;
                            co_await async::sleep_for(50ms);
                        }
                    }
                    // A body cut short still has the right pattern up to its end, so only the
                    // count can reveal it.
                    if (seen != c.size)
                        co_return fail(url + ": " + std::to_string(seen) + " bytes");
                    co_return seen;
                }(client, server->url(c.path), c)));
        }
    }
    // Each join has two layers: the outer result tells whether the task itself completed, the
    // inner one whether its download passed the checks.
    for (auto& task : tasks) {
        auto joined = async::block_on(task.join());
        ASSERT_TRUE(joined.has_value()) << joined.error();
        EXPECT_TRUE(joined->has_value()) << joined->error();
    }
    auto after = fetch(client, get(server->url("/landing")));
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(after->body, "landed");
}

// An HTTPS loopback server with a certificate made for this test run, trusted by the clients
// that the fixture makes.
class SecureRedirectTest : public HttpClientTest {
  protected:
    // This hides the base fixture's function of the same name, so that one is called explicitly;
    // the tests need the plain server too, as a redirect target and as the keeper of the hit
    // counts.
    static void SetUpTestSuite() {
        HttpClientTest::SetUpTestSuite();
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/pellora-tls-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        const std::string command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            dir + "/key.pem' -out '" + dir + "/cert.pem' > /dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
        secure = new testing::FakeHttpServer(testing::TlsIdentity{cert(), dir + "/key.pem"});
    }
    // The secure server goes before the directory that holds its key and certificate, and the
    // plain server that the base set up goes last.
    static void TearDownTestSuite() {
        delete secure;
        secure = nullptr;
        std::filesystem::remove_all(dir);
        HttpClientTest::TearDownTestSuite();
    }
    static std::string cert() { return dir + "/cert.pem"; }
    // The certificate is self-signed, so the file that the server presents also serves as the
    // authority that the client trusts.
    static HttpClient trusting(ClientSettings settings) {
        settings.trusted_certificates = cert();
        return make(std::move(settings));
    }
    // The secure server's answer `status` pointing at `target`.
    static std::string go_to(int status, const std::string& target) {
        std::string encoded;
        for (const char c : target) {
            // Everything but letters, digits, '.' and '-' is percent-encoded: ':' becomes %3A and
            // '/' becomes %2F. This keeps a '?' or '=' of the target inside the `to` parameter
            // instead of ending or splitting it.
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')
                encoded += c;
            else {
                // Four characters hold '%', two hexadecimal digits and the terminating NUL. The
                // cast below keeps a negative char from being widened to more than two digits.
                char escape[4];
                std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
                encoded += escape;
            }
        }
        return secure->url("/goto/" + std::to_string(status) + "?to=" + encoded);
    }
    // Asks the plain server for its count of requests to `path`, or gives -1 if that question
    // fails. The count is taken at the server, so it does not depend on what the client under test
    // reports.
    static int hits(const std::string& path) {
        auto counted = fetch(make(), get(server->url("/hits" + path)));
        return counted ? std::stoi(counted->body) : -1;
    }
    static inline std::string dir;
    static inline testing::FakeHttpServer* secure = nullptr;
};

TEST_F(SecureRedirectTest, ARedirectOffHttpsIsRefusedAndNamed) {
    auto services = trusting(services_client_settings());
    const std::string plain_target = server->url("/echo-refused");
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        for (const auto& target :
             {plain_target + "?case=secret", "HTTP" + plain_target.substr(4)}) {
            SCOPED_TRACE(target);
            // The count keeps growing while the server lives, so only its change across this one
            // request means anything.
            const int before = hits("/echo-refused");
            // The body matters because 307 and 308 repeat the method and body at the new address,
            // so following one would send "case" unencrypted.
            auto fetched = fetch(
                services, Request{"POST", go_to(status, target), {}, Bytes{'c', 'a', 's', 'e'}});
            ASSERT_FALSE(fetched.has_value());
            // The message names the refused target without its query: the first target's
            // "?case=secret" must be missing from the end.
            EXPECT_TRUE(fetched.error().ends_with(": refused a redirect from https to " +
                                                  server->base() + "/echo-refused"))
                << fetched.error();
            // The start of the message names the request as the caller made it, so both ends of
            // the redirect can be read from one error.
            EXPECT_TRUE(fetched.error().starts_with("send: POST " + secure->base() + "/goto/"))
                << fetched.error();
            EXPECT_EQ(fetched.error().find("secret"), std::string::npos);
            EXPECT_EQ(hits("/echo-refused"), before) << "nothing may reach the plain server";
        }
    }
}

TEST_F(SecureRedirectTest, RedirectsThatStayOnHttpsAreStillFollowed) {
    auto services = trusting(services_client_settings());
    // A relative target takes its scheme and host from the secure server, and the absolute one
    // spells them out; both stay on https.
    for (const auto& target : {std::string("/landing"), secure->url("/landing")}) {
        SCOPED_TRACE(target);
        auto fetched = fetch(services, Request{"POST", go_to(307, target), {}, Bytes{'x'}});
        ASSERT_TRUE(fetched.has_value()) << fetched.error();
        EXPECT_EQ(fetched->status, 200);
        EXPECT_EQ(fetched->body, "landed");
    }
    // A client that follows no redirects hands the answer back, whatever it points at.
    auto api = trusting(api_client_settings());
    // This target is on the plain server, the very kind of redirect that the other client refuses.
    // Here it is no error, because nothing is sent there.
    auto handed = fetch(api, get(go_to(307, server->url("/landing"))));
    ASSERT_TRUE(handed.has_value()) << handed.error();
    EXPECT_EQ(handed->status, 307);
}

} // namespace
} // namespace pellora::net
