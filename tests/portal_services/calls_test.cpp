// The service calls against the fake of the maker's services: paths, headers, bodies, the
// error-code rules and their statuses, the records read from replies, the web result and the
// end-of-run reports with their standard-error lines. The tokens and the released login are
// known values that must never reach a standard-error line or the test output.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "async/sync.hpp"
#include "fakes/maker_services.hpp"
#include "net/http_client.hpp"
#include "portal/services/calls.hpp"

namespace pellora::portal {
namespace {

using nlohmann::json;
using testing::FakeMakerServices;
using testing::RecordedRequest;

// The four values come from macros that the build must define for this target. The tests compare
// them inside EXPECT_TRUE and leave them out of failure messages, so a mismatch prints no value.
const std::string k_lumero = PELLORA_TEST_LUMERO_TOKEN;
const std::string k_travik = PELLORA_TEST_TRAVIK_TOKEN;
const std::string k_username = PELLORA_TEST_PORTAL_USERNAME;
const std::string k_password = PELLORA_TEST_PORTAL_PASSWORD;

// Drives a lazy task to its end on the calling thread and hands back its result, so a test can use
// a call like a plain function. It blocks, which is why the token refresh test below runs it on a
// second thread.
template <class T> T run(async::Task<T> task) {
    return async::block_on(std::move(task));
}

// Copies the characters without a terminating zero, so the record readers see exactly the bytes of
// the text. An empty text gives an empty buffer, which the readers have to refuse by themselves.
SecretBytes bytes_of(std::string_view text) {
    return SecretBytes(text.begin(), text.end());
}

// Builds the context that every call here takes. The same base goes into three of the service
// addresses, so one fake gets the calls for both services and tells them apart by path.
CallContext call_context(const std::string& base, std::string application_id, std::string task_id) {
    auto services =
        std::make_shared<const PortalServices>(PortalServices{base, base, {}, {}, base});
    auto client = net::HttpClient::create(net::services_client_settings());
    // The function returns a value, so it can't use the ASSERT macros, which need a void function.
    // The exception ends the test as failed with the client's own message.
    if (!client)
        throw std::runtime_error(client.error());
    return CallContext{std::move(application_id), std::move(task_id), std::move(services),
                       std::move(*client)};
}

// A fake with its script and a call context pointed at it.
struct Services {
    // The default identifiers hold just letters, digits and a hyphen, so they stand in a path
    // unchanged. Tests about encoding pass their own.
    explicit Services(const json& script, std::string application_id = "app-1",
                      std::string task_id = "task-1")
        : fake(script),
          context(call_context(fake.base(), std::move(application_id), std::move(task_id))) {}
    // Must stay declared before the context: members are initialised in order of declaration, and
    // the context is built from the address the running fake reports. They are destroyed in
    // reverse, so the context goes before the fake it points at.
    FakeMakerServices fake;
    CallContext context;
};

// A fill context for the reports, with its answer channel kept open.
Tokens tokens();

struct Fill {
    // Takes over the identifiers, services and client of an existing call context, so the reports
    // go to the same fake the test inspects. The fill handle starts with the pair from tokens(),
    // which is the pair the reports use until a test sets another.
    explicit Fill(CallContext call) {
        auto [sender, receiver] = async::unbounded_channel<Answer>();
        // The sender is stored in the struct because a local one would be destroyed when the
        // constructor returns, leaving the receiver in the context without a sender.
        answers = std::move(sender);
        context.emplace(
            make_fill_context(FillStart{.application_id = call.application_id,
                                        .task_id = call.task_id,
                                        .services = call.services,
                                        .service_client = call.client,
                                        .fill_handle = std::make_shared<FillHandle>(tokens()),
                                        .answers = std::move(receiver)}));
    }
    std::optional<async::Sender<Answer>> answers;
    std::optional<FillContext> context;
};

// Both members have the same type, so the compiler won't notice a swap. The order is the k_lumero
// token first and the k_travik token second, as the Authorization checks of the reports expect.
Tokens tokens() {
    return Tokens{SecretString(k_lumero), SecretString(k_travik)};
}

// The size check must come first: this form of std::equal reads as many characters from b as a
// has. The cast to unsigned char is needed because tolower has undefined behaviour for negative
// values, which bytes above 127 can be where char is signed.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The names of the headers the calls set themselves, in the order they arrived.
std::vector<std::string> own_headers(const RecordedRequest& request) {
    // Headers outside this list, such as those an HTTP client adds by itself, are ignored, so the
    // test doesn't depend on them.
    static const char* const own[] = {"Authorization", "Accept", "X-VQ-Client-Version",
                                      "Idempotency-Key", "Content-Type"};
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers) {
        for (const char* wanted : own) {
            // Pushes the spelling from the list and not the one received, so letter case on the
            // wire doesn't matter. A header sent twice is listed twice, which makes the comparison
            // with the expected order fail.
            if (iequals(name, wanted))
                names.push_back(wanted);
        }
    }
    return names;
}

// An empty text passes, since all_of holds for an empty range. The caller therefore checks the
// length as well.
bool is_lower_hex(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The smallest record the payload reader takes, with two traps in it. The slash in the receipt
// identifier must be encoded when it becomes part of a path, and the request's members are out of
// order: they are written zeta, alpha and inside it b, a, but leave as
// {"alpha":{"a":1,"b":2},"zeta":1}, because the JSON library keeps object members sorted by name.
const json k_payload = json::parse(R"({"receipt_id":"rcpt/1",
    "request":{"zeta":1,"alpha":{"b":2,"a":1}},"local_inputs":{},
    "binding":{"as_of":"2024-06-01"}})");

// --- what goes out --------------------------------------------------------------------------

TEST(ServiceCalls, PathsHeadersAndBodiesOfEveryCall) {
    // The replies to the web result and the task result need no members here; an empty object is
    // enough for the call to count as a success.
    const json ok = {{"status", 200}, {"body", json::object()}};
    const json script = {
        {"web_payload", {{"default", {{"body", k_payload}}}}},
        {"tasks", {{"body", {{"task_id", "t"}, {"run_id", "r"}, {"capsule", nullptr}}}}},
        {"release", {{"body", {{"username", k_username}, {"password", k_password}}}}},
        {"web_result", ok},
        {"task_results", ok},
    };
    // The identifiers mix characters that must be encoded in a path (slash, space, a two-byte
    // UTF-8 letter, colon, percent) with the four marks that must not be: tilde, dot, underscore
    // and hyphen.
    Services services(script, "app/1 \xC3\xBC", "t:%~._-");
    const CallContext& context = services.context;

    // The calls from here to the task result must keep the order of the expected table, because
    // requests and rows are matched by index. The three modes differ in the body: none for ask,
    // one flag for confirmed and two for again.
    ASSERT_TRUE(run(fetch_web_payload(context, SecretString(k_lumero), CreateMode::ask)));
    ASSERT_TRUE(run(fetch_web_payload(context, SecretString(k_lumero), CreateMode::confirmed)));
    ASSERT_TRUE(run(fetch_web_payload(context, SecretString(k_lumero), CreateMode::again)));
    ASSERT_TRUE(run(issue_task(context, SecretString(k_travik), k_payload["request"])));
    ASSERT_TRUE(run(release_credentials(context, SecretString(k_lumero))));
    const json web = {{"b", 1}, {"a", json::array({2})}};
    // The same result is posted twice with equal arguments. Path and body must come out the same,
    // yet the Idempotency-Key must differ, so a key can't be something derived from the content
    // alone.
    ASSERT_TRUE(run(post_web_result(context, "rcpt/1", SecretString(k_lumero), web)));
    ASSERT_TRUE(run(post_web_result(context, "rcpt/1", SecretString(k_lumero), web)));
    // Goes through call_service with a complete address, as the other functions build theirs from
    // the context. The single-member body makes the row simple to compare.
    ASSERT_TRUE(run(call_service(context, services.fake.base() + "/travik/v1/task-results",
                                 SecretString(k_travik), json{{"x", 1}}, false)));

    // Each byte outside letters, digits and the four unreserved marks becomes a percent sign and
    // two capital hex digits. For "app/1 ü" the slash gives %2F, the space %20 and the two bytes
    // of the letter %C3%BC.
    const std::string app = "/v0/applications/app%2F1%20%C3%BC";
    // In "t:%~._-" the colon becomes %3A and the percent sign %25, while the last four characters
    // stay. The percent sign shows that the raw identifier is encoded exactly once.
    const std::string payload_path = app + "/tasks/t%3A%25~._-/web-payload";
    const std::string result_path = app + "/receipts/rcpt%2F1/web-result";
    // One row per request in sending order. A row without a body also means that no Content-Type
    // may be sent. The release row shows the task identifier unencoded: it travels there as JSON
    // text, where path encoding would change its value.
    const struct {
        const char* endpoint;
        std::string path;
        const std::string& token;
        bool idempotent;
        std::optional<std::string> body;
    } expected[] = {
        {"web_payload", payload_path, k_lumero, true, std::nullopt},
        {"web_payload", payload_path, k_lumero, true, R"({"confirm_create":true})"},
        {"web_payload", payload_path, k_lumero, true,
         R"({"confirm_create":true,"confirm_create_again":true})"},
        {"tasks", "/travik/v1/tasks", k_travik, false, R"({"alpha":{"a":1,"b":2},"zeta":1})"},
        {"release", app + "/portal-credentials/release", k_lumero, false,
         R"({"task_id":"t:%~._-"})"},
        {"web_result", result_path, k_lumero, true, R"({"a":[2],"b":1})"},
        {"web_result", result_path, k_lumero, true, R"({"a":[2],"b":1})"},
        {"task_results", "/travik/v1/task-results", k_travik, false, R"({"x":1})"},
    };

    const auto requests = services.fake.requests();
    // Has to stop the test on a mismatch, since the loop uses the same index for both lists and
    // would otherwise read past the end of the expected rows.
    ASSERT_EQ(requests.size(), std::size(expected));
    // Gathers the keys over the whole loop. The five idempotent rows, three payload calls and two
    // web results, must add five different values.
    std::set<std::string> keys;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const RecordedRequest& request = requests[i];
        const auto& want = expected[i];
        SCOPED_TRACE(std::to_string(i) + " " + want.endpoint);
        EXPECT_EQ(request.endpoint, want.endpoint);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, want.path);

        // Builds the exact list for this row. Comparing whole lists checks presence and order, and
        // also absence: an Idempotency-Key on the release call would show up as one entry too
        // many.
        std::vector<std::string> order = {"Authorization", "Accept", "X-VQ-Client-Version"};
        if (want.idempotent)
            order.push_back("Idempotency-Key");
        if (want.body)
            order.push_back("Content-Type");
        EXPECT_EQ(own_headers(request), order);
        // Compared without printing: the value holds the token.
        EXPECT_TRUE(request.header("Authorization") == "Bearer " + want.token);
        EXPECT_EQ(request.header("Accept"), "application/json");
        EXPECT_EQ(request.header("X-VQ-Client-Version"), "0.1.8");
        if (want.idempotent) {
            // An absent header becomes an empty text, which then fails the length check instead of
            // reading an empty optional.
            const std::string key = request.header("Idempotency-Key").value_or("");
            // Thirty-two lower-case hex digits are 128 bits. The length is checked apart from the
            // alphabet because is_lower_hex accepts an empty text.
            EXPECT_EQ(key.size(), 32u);
            EXPECT_TRUE(is_lower_hex(key)) << key;
            EXPECT_TRUE(keys.insert(key).second) << "shared key " << key;
        }
        if (want.body) {
            EXPECT_EQ(request.header("Content-Type"), "application/json");
            // Compares the text and not the parsed value, so sorted members and the lack of
            // whitespace are part of what is held fixed.
            EXPECT_EQ(request.body, *want.body);
        } else {
            EXPECT_EQ(request.body, "");
        }
    }
}

TEST(ServiceCalls, IdentifiersThatNameNoResourceAreNotSent) {
    // If a call did get through, these answers would give a success or a status 500 and not the
    // Network error the checks ask for. A request that was sent by mistake can't pass as one that
    // was held back.
    const json script = {{"web_payload", {{"default", {{"body", k_payload}}}}},
                         {"release", {{"default", {{"status", 500}}}}},
                         {"web_result", {{"default", {{"body", json::object()}}}}}};
    Services services(script);
    const ServiceError network = service_error::Network{};
    // This and the next two lambdas reduce a call to its error, or to nothing on success. An empty
    // optional is unequal to the Network error, so an unexpected success fails the comparison too.
    const auto payload = [&](const CallContext& context) {
        auto fetched = run(fetch_web_payload(context, SecretString(k_lumero), CreateMode::ask));
        return fetched ? std::nullopt : std::optional<ServiceError>(fetched.error());
    };
    const auto release = [&](const CallContext& context) {
        auto released = run(release_credentials(context, SecretString(k_lumero)));
        return released ? std::nullopt : std::optional<ServiceError>(released.error());
    };
    const auto web_result = [&](const CallContext& context, const std::string& receipt) {
        auto posted = run(post_web_result(context, receipt, SecretString(k_lumero), {}));
        return posted ? std::nullopt : std::optional<ServiceError>(posted.error());
    };
    // Percent-encoding can't help with these three: dots are unreserved and an empty text has
    // nothing to encode. URL handling resolves dot segments, so
    // "/v0/applications/../receipts/r/web-result" would turn into "/v0/receipts/r/web-result",
    // another resource than the one meant.
    for (const std::string bad : {"", ".", ".."}) {
        SCOPED_TRACE("identifier [" + bad + "]");
        // Works on a copy, so the bad identifier doesn't stay in the shared context for the next
        // round.
        CallContext context = services.context;
        context.application_id = bad;
        EXPECT_EQ(payload(context), network);
        EXPECT_EQ(release(context), network);
        EXPECT_EQ(web_result(context, "receipt"), network);
        // Restores the good application identifier, so that the task identifier alone can be the
        // cause of the next refusal. It is part of the payload path, while the release call
        // carries it in the body.
        context = services.context;
        context.task_id = bad;
        EXPECT_EQ(payload(context), network);
        EXPECT_EQ(web_result(services.context, bad), network);
    }
    // Needed besides the error checks: a Network error may also follow a failed exchange, and the
    // fake's empty record shows that the calls stopped before sending.
    EXPECT_TRUE(services.fake.requests().empty());

    // Dots among other characters are ordinary identifiers.
    EXPECT_EQ(service_url("https://x", "/a/{}/b/{}", {"...", ".a"}), "https://x/a/.../b/.a");
    // Covers the edges of the letter and digit ranges, A, Z, a, z, 0 and 9, together with the four
    // marks. A range that ends one character early would encode one of them.
    EXPECT_EQ(service_url("https://x", "/a/{}", {"-_.~AZaz09"}), "https://x/a/-_.~AZaz09");
}

// --- what comes back ------------------------------------------------------------------------

TEST(ServiceCalls, ErrorRepliesAndTheirCodes) {
    // The table fixes how a reply becomes an error. The two creation codes get their own kinds
    // only together with status 409; with 400 they stay a plain Status. The code is error.code if
    // that is a string, or error itself if that is a string, and otherwise "unknown". A numeric
    // issued_at such as 1714557600 is dropped, but the kind of error stays. A 200 reply that can't
    // be read as a payload counts as Network, as does a reply cut short.
    const struct {
        const char* name;
        json answer;
        ServiceError expected;
    } cases[] = {
        {"409 unconfirmed as a plain error word",
         {{"status", 409}, {"body", {{"error", "portal_create_unconfirmed"}}}},
         service_error::CreateUnconfirmed{std::nullopt}},
        {"409 unconfirmed with a string issued_at",
         {{"status", 409}, {"body", json::parse(R"({"error":{"code":"portal_create_unconfirmed",
                                  "details":{"issued_at":"2024-05-01T10:00:00Z"}}})")}},
         service_error::CreateUnconfirmed{"2024-05-01T10:00:00Z"}},
        {"409 unconfirmed with a number issued_at",
         {{"status", 409}, {"body", json::parse(R"({"error":{"code":"portal_create_unconfirmed",
                                  "details":{"issued_at":1714557600}}})")}},
         service_error::CreateUnconfirmed{std::nullopt}},
        {"409 needs confirmation",
         {{"status", 409}, {"body", {{"error", {{"code", "portal_create_needs_confirmation"}}}}}},
         service_error::CreateNeedsConfirmation{}},
        {"the confirmation code with another status",
         {{"status", 400}, {"body", {{"error", {{"code", "portal_create_needs_confirmation"}}}}}},
         service_error::Status{400, "portal_create_needs_confirmation"}},
        {"the unconfirmed code with another status",
         {{"status", 400}, {"body", json::parse(R"({"error":{"code":"portal_create_unconfirmed",
                                  "details":{"issued_at":"2024-05-01T10:00:00Z"}}})")}},
         service_error::Status{400, "portal_create_unconfirmed"}},
        {"409 not_ready",
         {{"status", 409}, {"body", {{"error", {{"code", "not_ready"}}}}}},
         service_error::Status{409, "not_ready"}},
        {"the nested code wins over a message",
         {{"status", 422}, {"body", {{"error", {{"code", "closed"}, {"message", "no"}}}}}},
         service_error::Status{422, "closed"}},
        {"a plain error word",
         {{"status", 404}, {"body", {{"error", "gone"}}}},
         service_error::Status{404, "gone"}},
        {"an empty body", {{"status", 500}, {"raw", ""}}, service_error::Status{500, "unknown"}},
        {"a body that is not JSON",
         {{"status", 502}, {"raw", "<html>bad gateway</html>"}},
         service_error::Status{502, "unknown"}},
        {"no error member",
         {{"status", 400}, {"body", {{"code", "x"}}}},
         service_error::Status{400, "unknown"}},
        {"an error code that is a number",
         {{"status", 400}, {"body", {{"error", {{"code", 5}}}}}},
         service_error::Status{400, "unknown"}},
        {"an error that is a number",
         {{"status", 401}, {"body", {{"error", 401}}}},
         service_error::Status{401, "unknown"}},
        {"a success that is not JSON",
         {{"status", 200}, {"raw", "payload follows"}},
         service_error::Network{}},
        {"a success without binding",
         {{"status", 200},
          {"body", json::parse(R"({"receipt_id":"r","request":null,"local_inputs":{}})")}},
         service_error::Network{}},
        {"a reply cut short", {{"truncate", true}}, service_error::Network{}},
    };
    // Queues one answer per row in table order. The loop below makes one call per row, so the nth
    // call meets the nth answer; an extra call in between would shift all later rows.
    json queue = json::array();
    for (const auto& c : cases)
        queue.push_back(c.answer);
    Services services(json{{"web_payload", queue}});
    for (const auto& c : cases) {
        auto payload =
            run(fetch_web_payload(services.context, SecretString(k_lumero), CreateMode::ask));
        ASSERT_FALSE(payload) << c.name;
        // Compares the printed forms, which include the status, code and issued_at, so a failure
        // shows readable text for both sides.
        EXPECT_EQ(format_service_error(payload.error()), format_service_error(c.expected))
            << c.name;
    }

    // Nothing listening: no complete answer.
    const CallContext closed = call_context("http://127.0.0.1:1", "app", "task");
    auto payload = run(fetch_web_payload(closed, SecretString(k_lumero), CreateMode::ask));
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error(), ServiceError(service_error::Network{}));
}

// Checks the step after the calls: how an error of the payload call turns into the status a fill
// ends with.
TEST(ServiceCalls, PayloadErrorsBecomeFinalStatuses) {
    Fill fill(call_context("http://127.0.0.1:1", "app", "task"));
    FillContext& context = *fill.context;
    // Builds the expected status from the same context through failed_status, so these rows test
    // the choice of reason alone. The values are computed while the table is built, so the context
    // must not change before the loop below has compared them.
    const auto failed = [&](FailureReason reason) { return failed_status(reason, context); };
    // The not_ready reason needs both the status 409 and the code: 400 with the same code, or 409
    // with another code, falls back to the service reason. The two creation errors don't become
    // failures but statuses of their own, and issued_at is carried over, also when it is empty.
    const struct {
        ServiceError error;
        FillStatus expected;
    } cases[] = {
        {service_error::Status{409, "not_ready"}, failed(FailureReason::not_ready)},
        {service_error::Status{400, "not_ready"}, failed(FailureReason::service)},
        {service_error::Status{409, "other"}, failed(FailureReason::service)},
        {service_error::Status{500, "unknown"}, failed(FailureReason::service)},
        {service_error::Network{}, failed(FailureReason::network)},
        {service_error::CreateUnconfirmed{"2024-05-01"}, status::CreateUnconfirmed{"2024-05-01"}},
        {service_error::CreateUnconfirmed{std::nullopt}, status::CreateUnconfirmed{std::nullopt}},
        {service_error::CreateNeedsConfirmation{}, status::CreateNeedsConfirmation{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(map_payload_error(context, c.error), c.expected) << format_service_error(c.error);

    // The failed statuses carry the context's stage, receipt and creation flag.
    context.stage = FailureStage::portal;
    context.support_ref = "receipt-2";
    context.create = true;
    // Mapped again now that the context has been altered. The Network error itself carries no
    // data, so the stage, receipt and flag found in the result must come from the context.
    const FillStatus status = map_payload_error(context, service_error::Network{});
    // Written out member by member and not through failed_status, so a mistake in that function
    // would show here. If the status is of another kind, std::get throws and the test fails.
    EXPECT_EQ(std::get<status::Failed>(status).failure,
              (FillFailure{FailureReason::network, FailureStage::portal, std::nullopt, std::nullopt,
                           "receipt-2", true, std::nullopt}));
}

TEST(ServiceErrors, PrintedForm) {
    const struct {
        ServiceError error;
        const char* printed;
    } cases[] = {
        {service_error::Status{500, "unknown"}, R"(Status { status: 500, code: "unknown" })"},
        {service_error::Status{409, "say \"hi\"\\now\n\t\x01\x7f"},
         R"(Status { status: 409, code: "say \"hi\"\\now\n\t\u{1}\u{7f}" })"},
        {service_error::Network{}, "Network"},
        {service_error::CreateUnconfirmed{"2024-05-01T10:00:00Z"},
         R"(CreateUnconfirmed { issued_at: Some("2024-05-01T10:00:00Z") })"},
        {service_error::CreateUnconfirmed{"a\"b"},
         R"(CreateUnconfirmed { issued_at: Some("a\"b") })"},
        {service_error::CreateUnconfirmed{std::nullopt}, "CreateUnconfirmed { issued_at: None }"},
        {service_error::CreateNeedsConfirmation{}, "CreateNeedsConfirmation"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_service_error(c.error), c.printed);
}

TEST(ServiceRecords, Payload) {
    // The two references differ in their digit, all ones against all twos, so a reader that swaps
    // user name and password is caught by the last check.
    const std::string u = "input:" + std::string(64, '1'), p = "input:" + std::string(64, '2');
    // Holds the required members without the outer braces, so a row can append more. What a row
    // appends has to begin with a comma.
    const std::string base = R"("receipt_id":"r","request":{"a":1},"local_inputs":{"k":"v"},)"
                             R"("binding":{"as_of":"2024-06-01"})";
    // An object with very many members is read in linear time, its repeats still found.
    std::string many;
    // Adds the members k0 to k99999, all with distinct names unknown to the reader. The row that
    // repeats receipt_id after them has its two copies at opposite ends of the object.
    for (int i = 0; i < 100000; ++i)
        many += ",\"k" + std::to_string(i) + "\":0";
    // A record is an object or an array in the fixed order receipt_id, request, local_inputs,
    // login_refs, binding, step. In an array the step may be left off, but login_refs needs a null
    // to hold its place. Unlisted object members are skipped even when repeated, while a known
    // name given twice makes the record unreadable at any of the levels tried. The request may be
    // null but not left out. A step is a word in lower case or an object whose one member is null.
    const struct {
        const char* name;
        std::string body;
        bool readable;
        // This and the next member are compared for readable rows alone; rows that must be refused
        // fill them with empty values.
        std::optional<PayloadStep> step;
        bool login_refs;
    } cases[] = {
        {"the required members", "{" + base + "}", true, std::nullopt, false},
        {"unlisted members, also twice", "{" + base + R"(,"x":1,"x":2})", true, std::nullopt,
         false},
        {"with login refs and a create step",
         "{" + base + R"(,"login_refs":{"username":")" + u + R"(","password":")" + p +
             R"("},"step":"create"})",
         true, PayloadStep::create, true},
        {"login refs as an array", "{" + base + R"(,"login_refs":[")" + u + R"(",")" + p + R"("]})",
         true, std::nullopt, true},
        {"login refs and step null", "{" + base + R"(,"login_refs":null,"step":null})", true,
         std::nullopt, false},
        {"the step as an object", "{" + base + R"(,"step":{"fill":null}})", true, PayloadStep::fill,
         false},
        {"the whole record as an array",
         R"(["r",null,{},{"username":"a","password":"b"},{"as_of":"x"},"fill"])", true,
         PayloadStep::fill, true},
        {"an array without the optional tail", R"(["r",null,{},null,["x"]])", true, std::nullopt,
         false},
        {"not JSON", "receipt", false, std::nullopt, false},
        {"not an object", R"("r")", false, std::nullopt, false},
        {"without binding", R"({"receipt_id":"r","request":1,"local_inputs":{}})", false,
         std::nullopt, false},
        {"without request", R"({"receipt_id":"r","local_inputs":{},"binding":{"as_of":"x"}})",
         false, std::nullopt, false},
        {"a receipt that is a number",
         R"({"receipt_id":1,"request":1,"local_inputs":{},)"
         R"("binding":{"as_of":"x"}})",
         false, std::nullopt, false},
        {"local inputs that are no object",
         R"({"receipt_id":"r","request":1,"local_inputs":[],)"
         R"("binding":{"as_of":"x"}})",
         false, std::nullopt, false},
        {"a receipt given twice", "{" + base + R"(,"receipt_id":"s"})", false, std::nullopt, false},
        {"very many unlisted members", "{" + base + many + "}", true, std::nullopt, false},
        {"a receipt given twice after very many members",
         "{" + base + many + R"(,"receipt_id":"s"})", false, std::nullopt, false},
        {"as_of given twice",
         R"({"receipt_id":"r","request":1,"local_inputs":{},)"
         R"("binding":{"as_of":"x","as_of":"y"}})",
         false, std::nullopt, false},
        {"a login ref given twice",
         "{" + base +
             R"(,"login_refs":{"username":"a","password":"b",)"
             R"("username":"c"}})",
         false, std::nullopt, false},
        {"a login ref missing", "{" + base + R"(,"login_refs":{"username":"a"}})", false,
         std::nullopt, false},
        {"as_of a number",
         R"({"receipt_id":"r","request":1,"local_inputs":{},)"
         R"("binding":{"as_of":5}})",
         false, std::nullopt, false},
        {"another step word", "{" + base + R"(,"step":"Create"})", false, std::nullopt, false},
        {"a step object with a value", "{" + base + R"(,"step":{"create":1}})", false, std::nullopt,
         false},
        {"an array too long", R"(["r",null,{},null,{"as_of":"x"},"fill",7])", false, std::nullopt,
         false},
        {"nested too deep", std::string(200, '[') + std::string(200, ']'), false, std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        const auto payload = read_payload(bytes_of(c.body));
        // Reports the row by its name and not its body, since two of the bodies hold a hundred
        // thousand members.
        ASSERT_EQ(payload.has_value(), c.readable) << c.name;
        if (!payload) {
            // An unreadable record gives the same error as no answer at all, so a caller can't
            // tell the two apart from the error.
            EXPECT_EQ(payload.error(), ServiceError(service_error::Network{})) << c.name;
            continue;
        }
        EXPECT_EQ(payload->step, c.step) << c.name;
        EXPECT_EQ(payload->login_refs.has_value(), c.login_refs) << c.name;
    }

    // Relies on the third row being the one with login references and a create step. A row added
    // above it would need this index raised.
    const auto full = read_payload(bytes_of(cases[2].body));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->receipt_id, "r");
    EXPECT_EQ(full->request, json::parse(R"({"a":1})"));
    EXPECT_EQ(full->local_inputs, json::parse(R"({"k":"v"})"));
    EXPECT_EQ(full->binding.as_of, "2024-06-01");
    EXPECT_EQ(full->login_refs, (LoginRefs{u, p}));
}

TEST(ServiceRecords, IssuedReleasedAndWebResultReply) {
    // The capsule must be given but may be null, and the two members after it are optional. The
    // null capsule is kept as a JSON null, whereas a null preparation is read as if it weren't
    // there.
    const auto issued = read_issued(bytes_of(
        R"({"task_id":"t","run_id":"r","capsule":null,"preparation":null,"login_capsule":{"c":1}})"));
    ASSERT_TRUE(issued);
    EXPECT_EQ(issued->task_id, "t");
    EXPECT_EQ(issued->run_id, "r");
    EXPECT_TRUE(issued->capsule.is_null());
    EXPECT_FALSE(issued->preparation) << "a null preparation counts as absent";
    EXPECT_EQ(issued->login_capsule, json::parse(R"({"c":1})"));
    // The array form may end after the third place, as the last two are optional.
    EXPECT_TRUE(read_issued(bytes_of(R"(["t","r",[1]])")));
    // In turn: no capsule at all, a run_id of the wrong type, a known member twice, an array of
    // six where five places exist, and a document that is neither object nor array.
    for (const char* unreadable :
         {R"({"task_id":"t","run_id":"r"})", R"({"task_id":"t","run_id":1,"capsule":1})",
          R"({"task_id":"t","task_id":"u","run_id":"r","capsule":1})", R"(["t","r",1,2,3,4])",
          "null"})
        EXPECT_FALSE(read_issued(bytes_of(unreadable))) << unreadable;

    // The extra note must be skipped without making the login unreadable.
    const std::string login =
        R"({"username":")" + k_username + R"(","password":")" + k_password + R"(","note":1})";
    const auto released = read_released(bytes_of(login));
    ASSERT_TRUE(released);
    // Uses EXPECT_TRUE because EXPECT_EQ would print both values when they differ, and these are
    // the known login values.
    EXPECT_TRUE(released->username.view() == k_username);
    EXPECT_TRUE(released->password.view() == k_password);
    EXPECT_TRUE(read_released(bytes_of(R"(["a","b"])")));
    const auto escaped = read_released(
        bytes_of(R"({"user\u006eame":"\u00e9\"","x":[{"username":1}],"password":"b"})"));
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->username.view(), "\u00e9\"");
    // With the object around it this makes 129 nested levels, so the depth limit has to hold
    // inside a skipped member as well.
    const std::string deep = std::string(128, '[') + std::string(128, ']');
    // The reader must be strict over the whole input. It refuses a second username hidden behind
    // an escape, a third array place even if null, a byte order mark, which the JSON library's own
    // parser would skip, a second document after the first, an invalid escape and a trailing
    // comma.
    for (const std::string& unreadable : std::vector<std::string>{
             R"({"username":"a"})", R"({"username":"a","password":1})",
             R"({"username":"a","password":"b","password":"c"})",
             R"({"username":"a","user\u006eame":"c","password":"b"})", R"(["a"])",
             R"(["a","b",null])", "not json", "\xEF\xBB\xBF[\"a\",\"b\"]", R"(["a","b"] [])",
             R"({"username":"a","password":"b","x":)" + deep + "}",
             R"({"username":"a","password":"b\x"})", R"({"username":"a","password":"b",})"})
        EXPECT_FALSE(read_released(bytes_of(unreadable))) << unreadable;

    // This reply is read leniently, unlike the records above. Any JSON document is accepted; as_of
    // counts only as a string, and next only as exactly "fill", so "FILL", "fill " and ["fill"]
    // all mean no fill. A member of the wrong type is ignored and doesn't make the reply
    // unreadable.
    const struct {
        const char* body;
        std::optional<std::string> as_of;
        bool next_is_fill;
    } replies[] = {
        {R"({"as_of":"2024-06-03","next":"fill"})", "2024-06-03", true},
        {R"({"next":"FILL"})", std::nullopt, false},
        {R"({"next":"fill "})", std::nullopt, false},
        {R"({"as_of":5,"next":["fill"]})", std::nullopt, false},
        {R"(["fill"])", std::nullopt, false},
        {R"("fill")", std::nullopt, false},
    };
    for (const auto& r : replies) {
        const auto reply = read_web_result_reply(bytes_of(r.body));
        ASSERT_TRUE(reply) << r.body;
        EXPECT_EQ(reply->as_of, r.as_of) << r.body;
        EXPECT_EQ(reply->next_is_fill, r.next_is_fill) << r.body;
    }
    // Leniency ends at the syntax: an empty body and plain text are errors, not replies without
    // members.
    EXPECT_FALSE(read_web_result_reply(bytes_of("")));
    EXPECT_FALSE(read_web_result_reply(bytes_of("next: fill")));
}

// --- the web result -------------------------------------------------------------------------

TEST(WebResult, MembersFromResultIdentityAndReadback) {
    // Five of these members are copied into the web result. The sixth must not turn up there.
    const json identity = json::parse(R"({"final_state_ref":"fs","parent_revision_ref":"pr",
        "projection_hash":"ph","terminal_receipt_ref":"tr","updated_at":"u","other":1})");
    // Without an identity the travik object still lists its seven members, each null. In the first
    // row task_ref and run_ref are t1 and r1 although the identity has no such members: they come
    // from the result.
    const std::string nothing_from_identity =
        R"("travik":{"final_state_ref":null,"parent_revision_ref":null,"projection_hash":null,)"
        R"("run_ref":null,"task_ref":null,"terminal_receipt_ref":null,"updated_at":null})";
    // A case number is kept only for a completed result and only as a string of 1 to 32 digits, so
    // "000123" keeps its zeros while "12-3", 33 digits or the number 123 give null. Failure fields
    // appear only for a failed result and are left out, not set to null, when unusable. The form
    // depends on the code: with "nonsense" as the code a good form is dropped too, while a bad
    // form such as "Form" leaves the code in place. A code may also be an object with a null
    // member, as {"site_slow":null} shows.
    const struct {
        const char* name;
        const char* result;
        bool with_identity;
        std::optional<std::string> readback;
        std::string expected;
    } cases[] = {
        {"a completed result with everything",
         R"({"status":"completed","task_ref":"t1","run_ref":"r1","portal_case_number":"000123"})",
         true, R"({"status":"ok"})",
         R"({"path":"app","portal_case_number":"000123","readback":{"status":"ok"},)"
         R"("status":"completed","travik":{"final_state_ref":"fs","parent_revision_ref":"pr",)"
         R"("projection_hash":"ph","run_ref":"r1","task_ref":"t1","terminal_receipt_ref":"tr",)"
         R"("updated_at":"u"}})"},
        {"a case number with a hyphen", R"({"status":"completed","portal_case_number":"12-3"})",
         false, std::nullopt,
         R"({"path":"app","portal_case_number":null,"readback":null,"status":"completed",)" +
             nothing_from_identity + "}"},
        {"an empty case number", R"({"status":"completed","portal_case_number":""})", false,
         std::nullopt,
         R"({"path":"app","portal_case_number":null,"readback":null,"status":"completed",)" +
             nothing_from_identity + "}"},
        {"a case number of 33 digits",
         R"({"status":"completed","portal_case_number":"123456789012345678901234567890123"})",
         false, std::nullopt,
         R"({"path":"app","portal_case_number":null,"readback":null,"status":"completed",)" +
             nothing_from_identity + "}"},
        {"a case number of 32 digits",
         R"({"status":"completed","portal_case_number":"12345678901234567890123456789012"})", false,
         std::nullopt,
         R"({"path":"app","portal_case_number":"12345678901234567890123456789012",)"
         R"("readback":null,"status":"completed",)" +
             nothing_from_identity + "}"},
        {"a case number that is a number", R"({"status":"completed","portal_case_number":123})",
         false, std::nullopt,
         R"({"path":"app","portal_case_number":null,"readback":null,"status":"completed",)" +
             nothing_from_identity + "}"},
        {"a failed result with a case number, code and form",
         R"({"status":"failed","portal_case_number":"5","failure_code":"portal_error",)"
         R"("failure_form":"form-a_1"})",
         false, std::nullopt,
         R"({"failure_code":"portal_error","failure_form":"form-a_1","path":"app",)"
         R"("portal_case_number":null,"readback":null,"status":"failed",)" +
             nothing_from_identity + "}"},
        {"a failed result with a code and a bad form",
         R"({"status":"failed","failure_code":{"site_slow":null},"failure_form":"Form"})", false,
         std::nullopt,
         R"({"failure_code":"site_slow","path":"app","portal_case_number":null,"readback":null,)"
         R"("status":"failed",)" +
             nothing_from_identity + "}"},
        {"a failed result without a usable code",
         R"({"status":"failed","failure_code":"nonsense","failure_form":"form"})", false,
         std::nullopt,
         R"({"path":"app","portal_case_number":null,"readback":null,"status":"failed",)" +
             nothing_from_identity + "}"},
        {"a failed result with a null code",
         R"({"status":"failed","failure_code":null,)"
         R"("failure_form":"form"})",
         false, std::nullopt,
         R"({"path":"app","portal_case_number":null,"readback":null,"status":"failed",)" +
             nothing_from_identity + "}"},
        {"failure fields of a result that did not fail",
         R"({"status":"cancelled","failure_code":"portal_error"})", false, std::nullopt,
         R"({"path":"app","portal_case_number":null,"readback":null,"status":"cancelled",)" +
             nothing_from_identity + "}"},
        {"no status", R"({})", false, std::nullopt,
         R"({"path":"app","portal_case_number":null,"readback":null,"status":null,)" +
             nothing_from_identity + "}"},
    };
    for (const auto& c : cases) {
        // Passes an empty optional and not a JSON null, keeping "no identity" apart from an
        // identity whose value is null.
        const std::optional<json> server_identity =
            c.with_identity ? std::optional<json>(identity) : std::nullopt;
        const std::optional<json> readback =
            c.readback ? std::optional<json>(json::parse(*c.readback)) : std::nullopt;
        // Comparing the dumped text also catches a member that should have been left out and
        // checks the sorted order in which the body is sent.
        EXPECT_EQ(build_web_result(json::parse(c.result), server_identity, readback).dump(),
                  c.expected)
            << c.name;
    }
}

// --- the end-of-run reports -----------------------------------------------------------------

const json k_identity = json::parse(R"({"final_state_ref":"fs","parent_revision_ref":"pr",
    "projection_hash":"ph","terminal_receipt_ref":"tr","updated_at":"u","extra":[1]})");
// Both failure fields are ones build_web_result keeps, so the first body really contains them.
// That is what makes a resend possible after a 400.
const json k_failed = json::parse(R"({"status":"failed","task_ref":"t1","run_ref":"r1",
    "failure_code":"portal_error","failure_form":"form-a"})");
// Has no failure fields, so a 400 for it leaves nothing to take out and must not cause a second
// request.
const json k_completed = json::parse(R"({"status":"completed","task_ref":"t1"})");

// Expected as soon as the second attempt is made, whatever becomes of it. If that attempt is
// refused as well, this line comes first and the line about the refusal follows.
const std::string k_resend_line =
    "portal: web result refused with its failure fields; sending it without them\n";

// Takes the error in the form format_service_error prints and ends the line, so that the expected
// texts can be joined.
std::string lumero_line(const std::string& error) {
    return "portal: web result not recorded by Lumero (" + error + ")\n";
}

TEST(ReportRunResults, TaskResultThenWebResultWithTheSingleResend) {
    const json ok = {{"body", json::object()}};
    // The same refusal is used for bodies with and without failure fields, so the rows differ in
    // what was sent and not in what came back.
    const json refused = {{"status", 400}, {"body", {{"error", {{"code", "bad_fields"}}}}}};
    // The task result is sent only for an identity that is an object, and the web result only when
    // there is a receipt. Neither failure stops the run: a refused task result is logged and the
    // web result still follows. In the resend row the queue holds a 400 and then a success with
    // as_of "later", so two requests are made, the resend line alone is written and the context
    // ends with "later".
    const struct {
        const char* name;
        json result;
        std::optional<json> server_identity;
        bool has_receipt;
        json script;
        std::vector<std::string> endpoints;
        // The complete standard-error output of the run. Empty means the report must write
        // nothing.
        std::string stderr_text;
        std::string as_of;
        bool next_is_fill;
    } cases[] = {
        {"both recorded; the reply names a fill and a new as_of",
         k_completed,
         k_identity,
         true,
         {{"task_results", ok},
          {"web_result", {{"body", {{"as_of", "2024-06-09"}, {"next", "fill"}}}}}},
         {"task_results", "web_result"},
         "",
         "2024-06-09",
         true},
        {"no server identity and no receipt: nothing is sent",
         k_completed,
         std::nullopt,
         false,
         json::object(),
         {},
         "",
         "old",
         false},
        {"a server identity that is no object is not sent",
         k_completed,
         json("fs"),
         true,
         {{"web_result", ok}},
         {"web_result"},
         "",
         "old",
         false},
        {"a refused task result is logged and the web result still sent",
         k_completed,
         k_identity,
         true,
         {{"task_results", {{"status", 500}, {"body", {{"error", {{"code", "boom"}}}}}}},
          {"web_result", ok}},
         {"task_results", "web_result"},
         "portal: task result not recorded by Travik (Status { status: 500, code: \"boom\" })\n",
         "old",
         false},
        {"a creation refusal of the task result in its printed form",
         k_completed,
         k_identity,
         false,
         {{"task_results",
           {{"status", 409}, {"body", json::parse(R"({"error":{"code":"portal_create_unconfirmed",
                                    "details":{"issued_at":"2024-05-01"}}})")}}}},
         {"task_results"},
         "portal: task result not recorded by Travik (CreateUnconfirmed { issued_at: "
         "Some(\"2024-05-01\") })\n",
         "old",
         false},
        {"a 400 for the failure fields: sent once more without them",
         k_failed,
         std::nullopt,
         true,
         {{"web_result", json::array({refused, {{"body", {{"as_of", "later"}}}}})}},
         {"web_result", "web_result"},
         k_resend_line,
         "later",
         false},
        {"refused twice: no third try",
         k_failed,
         std::nullopt,
         true,
         {{"web_result", {{"default", refused}}}},
         {"web_result", "web_result"},
         k_resend_line + lumero_line(R"(Status { status: 400, code: "bad_fields" })"),
         "old",
         false},
        {"a 400 for a body without failure fields is not resent",
         k_completed,
         std::nullopt,
         true,
         {{"web_result", {{"default", refused}}}},
         {"web_result"},
         lumero_line(R"(Status { status: 400, code: "bad_fields" })"),
         "old",
         false},
        {"another status is not resent",
         k_failed,
         std::nullopt,
         true,
         {{"web_result", {{"status", 503}, {"raw", "busy"}}}},
         {"web_result"},
         lumero_line(R"(Status { status: 503, code: "unknown" })"),
         "old",
         false},
        {"a reply cut short",
         k_completed,
         std::nullopt,
         true,
         {{"web_result", {{"truncate", true}}}},
         {"web_result"},
         lumero_line("Network"),
         "old",
         false},
        {"a reply that is not JSON",
         k_completed,
         std::nullopt,
         true,
         {{"web_result", {{"raw", "recorded"}}}},
         {"web_result"},
         lumero_line("Network"),
         "old",
         false},
        {"a reply without as_of and a next word in capitals",
         k_completed,
         std::nullopt,
         true,
         {{"web_result", {{"body", {{"next", "FILL"}}}}}},
         {"web_result"},
         "",
         "old",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own fake and fill, so requests, as_of and next_is_fill can't carry
        // over from the row before.
        Services services(c.script, "app-1", "task-1");
        Fill fill(services.context);
        FillContext& context = *fill.context;
        // A known earlier date value, so a reply without as_of can be seen to leave it alone.
        context.as_of = "old";
        if (c.has_receipt)
            context.support_ref = "rcpt-1";

        ::testing::internal::CaptureStderr();
        // Runs inside the capture started just above. The capture has to be ended before the next
        // row, since the test library allows one at a time for standard error.
        run(report_run_results(context, tokens(), c.result, c.server_identity, std::nullopt));
        const std::string written = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(written, c.stderr_text);
        EXPECT_EQ(context.as_of, c.as_of);
        EXPECT_EQ(context.next_is_fill, c.next_is_fill);

        const auto requests = services.fake.requests();
        std::vector<std::string> endpoints;
        // A request that matched none of the fake's endpoints shows as a question mark, which no
        // row expects.
        for (const auto& request : requests)
            endpoints.push_back(request.endpoint.value_or("?"));
        EXPECT_EQ(endpoints, c.endpoints);

        // Holds pointers into the requests vector, which is const and lives until the end of the
        // row, so they stay valid.
        std::vector<const RecordedRequest*> web_results;
        for (const auto& request : requests) {
            if (request.endpoint == "task_results") {
                // The identity goes out whole, with its extra member, whereas the web result takes
                // just the named members from it.
                EXPECT_EQ(request.body, c.server_identity->dump());
                EXPECT_TRUE(request.header("Authorization") == "Bearer " + k_travik);
                EXPECT_FALSE(request.header("Idempotency-Key"));
            } else {
                EXPECT_EQ(request.path, "/v0/applications/app-1/receipts/rcpt-1/web-result");
                EXPECT_TRUE(request.header("Authorization") == "Bearer " + k_lumero);
                web_results.push_back(&request);
            }
        }
        if (!web_results.empty()) {
            // Uses build_web_result for the expected body, whose rules have their own test above;
            // here it matters that the report passes on the right result and identity.
            EXPECT_EQ(web_results[0]->body,
                      build_web_result(c.result, c.server_identity, std::nullopt).dump());
        }
        if (web_results.size() == 2) {
            // The resend is the same body without the failure fields, under a new key.
            json expected = json::parse(web_results[0]->body);
            // Erases the fields from the parsed first body, so any other difference between the
            // two bodies fails the comparison.
            expected.erase("failure_code");
            expected.erase("failure_form");
            EXPECT_EQ(web_results[1]->body, expected.dump());
            // Two absent headers would be equal empty optionals, so this also fails if neither
            // request has a key.
            EXPECT_NE(web_results[0]->header("Idempotency-Key"),
                      web_results[1]->header("Idempotency-Key"));
        }
        // The message names no token, and the comparison prints just a position.
        for (const std::string& secret : {k_lumero, k_travik})
            EXPECT_EQ(written.find(secret), std::string::npos) << "a token reached standard error";
    }
}

// Tokens the page refreshes while the task result is under way reach the web result.
TEST(ReportRunResults, EachCallTakesTheFillsCurrentTokens) {
    // The half-second delay holds back the first answer, which leaves time to change the tokens
    // between the two requests of one report.
    Services services(json{{"task_results", {{"body", json::object()}, {"delay", 0.5}}},
                           {"web_result", {{"body", json::object()}}}});
    Fill fill(services.context);
    FillContext& context = *fill.context;
    context.support_ref = "r";
    const std::string fresh_lumero = "lumero-token-refreshed-during-the-report";
    // Needs a thread of its own because run blocks until the whole report is done. The lambda
    // captures locals by reference, so the thread must finish before they go out of scope.
    auto reporting = std::async(std::launch::async, [&] {
        // Hands over the old pair on purpose: the new token exists only in the fill handle, so it
        // can reach the web result by no other way. The identity is an object because the task
        // result wouldn't be sent otherwise.
        run(report_run_results(context, tokens(), k_completed, json{{"server", "s-1"}},
                               std::nullopt));
    });
    // The fake records a request before it answers; the refresh lands while it waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline keeps a report that sends nothing from hanging the test; the count of requests
    // below then reports the failure.
    while (services.fake.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Replaces the pair as a whole. The second token stays the same, so the change can be seen in
    // the web result alone.
    context.fill_handle->set_fill_tokens(
        Tokens{SecretString(fresh_lumero), SecretString(k_travik)});
    // Waits for the report to end and rethrows an exception from its thread here. The requests
    // must be read after this, as the second one is sent only once the first has been answered.
    reporting.get();
    const auto requests = services.fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].header("Authorization") == "Bearer " + k_travik);
    EXPECT_TRUE(requests[1].header("Authorization") == "Bearer " + fresh_lumero);
}

TEST(ReportRunResults, TheRunsReadbackGoesIntoTheWebResult) {
    Services services(json{{"web_result", {{"body", json::object()}}}});
    Fill fill(services.context);
    FillContext& context = *fill.context;
    context.support_ref = "r";
    const json readback = json::parse(R"({"status":"ok","fields_written":2})");
    // Without a server identity no task result is sent, so the one request recorded must be the
    // web result.
    run(report_run_results(context, tokens(), k_completed, std::nullopt, readback));
    const auto requests = services.fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Compares parsed values, since it is the content of the readback that counts here and not its
    // text.
    EXPECT_EQ(json::parse(requests[0].body)["readback"], readback);
}

} // namespace
} // namespace pellora::portal
