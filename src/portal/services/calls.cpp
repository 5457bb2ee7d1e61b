#include "portal/services/calls.hpp"

#include <cstdio>
#include <utility>

#include "base/json.hpp"
#include "base/json_members.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"
#include "portal/services/records.hpp"
#include "travik/protocol.hpp"

namespace pellora::portal {
namespace {

using detail::RecordFields;
using nlohmann::json;

// A view, not a copy: it must not be used once the bytes are wiped or freed.
std::string_view text_of(const SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A text between double quotes: backslash before '"' and '\', escapes for control characters.
std::string debug_quoted(std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out = "\"";
    const auto escape_code_point = [&](unsigned value) {
        out += "\\u{";
        bool started = false;
        for (int shift = 20; shift >= 0; shift -= 4) {
            const unsigned digit = (value >> shift) & 0xF;
            if (digit != 0 || started || shift == 0) {
                out += k_hex[digit];
                started = true;
            }
        }
        out += '}';
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            // A continue inside the switch goes on with the loop's next byte; only the default
            // case reaches the tests below.
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\0':
            out += "\\0";
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7F) {
            escape_code_point(c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // The C1 control characters U+0080 to U+009F.
            escape_code_point(static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            // Other bytes, including the rest of UTF-8, pass unchanged and are not checked.
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// The unreserved set of RFC 3986, tested by ranges, so the locale has no say in it.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Keeps an identifier within one path segment: "a/b" gives "a%2Fb". A percent sign is encoded too,
// as "%25", so the result decodes back to the same text.
std::string percent_encode_segment(std::string_view identifier) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(identifier.size());
    for (const char ch : identifier) {
        // Made unsigned first: where char is signed, a byte above 0x7F would give a negative index
        // into k_hex.
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += k_hex[c >> 4];
            out += k_hex[c & 0xF];
        }
    }
    return out;
}

// The error of an answer outside 200-299, from its code.
ServiceError error_from_reply(int status, const SecretBytes& body) {
    // A body that is no JSON becomes null; the lookups then find nothing and the code stays
    // "unknown".
    const json parsed = read_json(text_of(body)).value_or(json());
    const json& error = member(parsed, "error");
    std::string code = "unknown";
    // Two shapes are read: {"error":{"code":"x"}} and {"error":"x"} both give x.
    if (const std::string* nested = as_string(member(error, "code")))
        code = *nested;
    else if (const std::string* plain = as_string(error))
        code = *plain;
    // The two creation codes have a meaning of their own only with status 409; with another status
    // they stay a plain Status that carries the code.
    if (status == 409 && code == "portal_create_needs_confirmation")
        return service_error::CreateNeedsConfirmation{};
    if (status == 409 && code == "portal_create_unconfirmed") {
        service_error::CreateUnconfirmed unconfirmed;
        // issued_at is optional: without a string there, the error is still CreateUnconfirmed,
        // with no time.
        if (const std::string* issued = as_string(member(member(error, "details"), "issued_at")))
            unconfirmed.issued_at = *issued;
        return unconfirmed;
    }
    return service_error::Status{static_cast<std::uint16_t>(status), std::move(code)};
}

// Joins the chunks of a body until the response has no more. The response is taken by reference,
// so the caller must keep it alive until this task has ended.
async::Task<Result<SecretBytes>> read_whole_body(net::Response& response) {
    SecretBytes body;
    while (true) {
        auto next = response.next_chunk();
        auto chunk = co_await std::move(next);
        if (!chunk)
            co_return fail(std::move(chunk).error());
        // The outer value tells an error from success, the inner one a chunk from the end of the
        // body.
        if (!*chunk)
            break;
        Bytes& piece = **chunk;
        body.insert(body.end(), piece.begin(), piece.end());
        // The piece has been copied into the body, which may hold a login, so its own bytes are
        // wiped.
        secure_zero(piece.data(), piece.size());
    }
    co_return body;
}

// One line to standard error in a single write.
void write_error_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// --- record readers -------------------------------------------------------------------------

// The released login, walked in place rather than parsed: the library's parser keeps the text
// of every token in buffers of its own and frees them unwiped. Both texts go straight from the
// wiping body into the record's wiping strings, and the other members are only checked. A
// refusal has no text, so no byte of the reply reaches an error. From the body on, every copy
// of the login is ours and wiped; before it, the reply passed through the buffers of libcurl
// and OpenSSL (socket reads, TLS records, content decoding), which are out of our reach.
bool read_login(JsonCursor& cursor, Released& released) {
    switch (cursor.peek()) {
    case JsonCursor::Kind::object: {
        if (!cursor.open())
            return false;
        bool have_username = false;
        bool have_password = false;
        SecretString key;
        while (cursor.next_member(key)) {
            const bool username = key.view() == "username";
            if (!username && key.view() != "password") {
                if (!cursor.skip())
                    return false;
                continue;
            }
            bool& have = username ? have_username : have_password;
            // A listed member given twice makes the reply unreadable.
            if (have || !cursor.read_string(username ? released.username : released.password))
                return false;
            have = true;
        }
        return have_username && have_password;
    }
    case JsonCursor::Kind::array:
        // The two values in member order, and nothing after them.
        return cursor.open() && cursor.next_element() && cursor.read_string(released.username) &&
               cursor.next_element() && cursor.read_string(released.password) &&
               !cursor.next_element();
    default:
        return false;
    }
}

std::optional<LoginRefs> read_login_refs(const json& value, RecordFields<json>& parent,
                                         std::size_t index) {
    // In each of these readers the last number equals the count of members read, and the members
    // are numbered from 0. Keep both in step when a member is added.
    RecordFields<json> fields(value, parent.duplicates(), parent.path_of("login_refs", index), 2);
    const json* username = fields.required_string("username", 0);
    const json* password = fields.required_string("password", 1);
    // Asked before the pointers are followed, as they are good to use only when all the members
    // were read.
    if (fields.bad())
        return std::nullopt;
    return LoginRefs{username->get<std::string>(), password->get<std::string>()};
}

std::optional<PayloadBinding> read_binding(const json& value, RecordFields<json>& parent,
                                           std::size_t index) {
    RecordFields<json> fields(value, parent.duplicates(), parent.path_of("binding", index), 1);
    const json* as_of = fields.required_string("as_of", 0);
    if (fields.bad())
        return std::nullopt;
    return PayloadBinding{as_of->get<std::string>()};
}

// "create" or "fill", as the word or as an object whose only member is the word holding null.
std::optional<PayloadStep> read_step(const json& value) {
    const std::string* word = as_string(value);
    // {"create":null} reads as the word create; a second member, or a value other than null, gives
    // none. The size is tested first, so begin() is not followed on an empty object.
    if (!word && value.is_object() && value.size() == 1 && value.begin()->is_null())
        word = &value.begin().key();
    if (word && *word == "create")
        return PayloadStep::create;
    if (word && *word == "fill")
        return PayloadStep::fill;
    return std::nullopt;
}

// Shared by a URL that cannot be built, a failed exchange and an answer that does not fit its
// record, so map_payload_error reports them all as a network failure.
constexpr ServiceError k_network = service_error::Network{};

} // namespace

std::string format_service_error(const ServiceError& error) {
    // With one overload for each kind of error, a kind added to the variant does not compile until
    // it is given a text here.
    struct Printer {
        std::string operator()(const service_error::Status& e) const {
            // The code comes from the service's answer, so it is quoted: a line break in it shows
            // as \n and cannot split the line on standard error.
            return "Status { status: " + std::to_string(e.status) +
                   ", code: " + debug_quoted(e.code) + " }";
        }
        std::string operator()(const service_error::Network&) const { return "Network"; }
        std::string operator()(const service_error::CreateUnconfirmed& e) const {
            if (!e.issued_at)
                return "CreateUnconfirmed { issued_at: None }";
            return "CreateUnconfirmed { issued_at: Some(" + debug_quoted(*e.issued_at) + ") }";
        }
        std::string operator()(const service_error::CreateNeedsConfirmation&) const {
            return "CreateNeedsConfirmation";
        }
    };
    return std::visit(Printer{}, error);
}

FillStatus map_payload_error(const FillContext& context, const ServiceError& error) {
    // Among refusals only a 409 with the code not_ready has its own reason: a 409 with another
    // code, or not_ready with another status, ends as service.
    if (const auto* refused = std::get_if<service_error::Status>(&error)) {
        if (refused->status == 409 && refused->code == "not_ready")
            return failed_status(FailureReason::not_ready, context);
        return failed_status(FailureReason::service, context);
    }
    if (std::holds_alternative<service_error::Network>(error))
        return failed_status(FailureReason::network, context);
    if (const auto* unconfirmed = std::get_if<service_error::CreateUnconfirmed>(&error))
        return status::CreateUnconfirmed{unconfirmed->issued_at};
    // What is left here is CreateNeedsConfirmation. A new kind of error would also end up here
    // unless it gets a branch above.
    return status::CreateNeedsConfirmation{};
}

// --- records --------------------------------------------------------------------------------

ServiceResult<Payload> read_payload(const SecretBytes& body) {
    auto parsed = detail::parse_record_json(text_of(body));
    if (!parsed)
        return std::unexpected(k_network);
    RecordFields<json> fields(parsed->value, parsed->duplicates, {}, 6);
    const json* receipt_id = fields.required_string("receipt_id", 0);
    const json* request = fields.required("request", 1);
    const json* local_inputs = fields.required("local_inputs", 2);
    const json* login_refs = fields.get("login_refs", 3, true);
    const json* binding = fields.required("binding", 4);
    const json* step = fields.get("step", 5, true);
    // request may be any JSON value, because it is only passed on to issue_task, but local_inputs
    // has to be an object.
    if (fields.bad() || !local_inputs->is_object())
        return std::unexpected(k_network);

    Payload payload;
    payload.receipt_id = receipt_id->get<std::string>();
    payload.request = *request;
    payload.local_inputs = *local_inputs;
    // An absent login_refs is fine, but a malformed one fails the whole payload, so that it is not
    // mistaken for a payload without a login.
    if (login_refs) {
        payload.login_refs = read_login_refs(*login_refs, fields, 3);
        if (!payload.login_refs)
            return std::unexpected(k_network);
    }
    auto read_bound = read_binding(*binding, fields, 4);
    if (!read_bound)
        return std::unexpected(k_network);
    payload.binding = std::move(*read_bound);
    // An absent step stays unset, which run_fill_runs takes as no creation. An unknown word is an
    // error instead, so it does not pass for a fill.
    if (step) {
        payload.step = read_step(*step);
        if (!payload.step)
            return std::unexpected(k_network);
    }
    return payload;
}

ServiceResult<Issued> read_issued(const SecretBytes& body) {
    auto parsed = detail::parse_record_json(text_of(body));
    if (!parsed)
        return std::unexpected(k_network);
    RecordFields<json> fields(parsed->value, parsed->duplicates, {}, 5);
    const json* task_id = fields.required_string("task_id", 0);
    const json* run_id = fields.required_string("run_id", 1);
    const json* capsule = fields.required("capsule", 2);
    const json* preparation = fields.get("preparation", 3, true);
    const json* login_capsule = fields.get("login_capsule", 4, true);
    if (fields.bad())
        return std::unexpected(k_network);
    // The values go by the order of Issued's members. The last two start empty and are set only
    // when the service sent them.
    Issued issued{task_id->get<std::string>(), run_id->get<std::string>(), *capsule, {}, {}};
    if (preparation)
        issued.preparation = *preparation;
    if (login_capsule)
        issued.login_capsule = *login_capsule;
    return issued;
}

ServiceResult<Released> read_released(const SecretBytes& body) {
    JsonCursor cursor(text_of(body));
    Released released;
    if (!read_login(cursor, released) || !cursor.finish())
        return std::unexpected(k_network);
    return released;
}

// More lenient than the other readers: only a body that is no JSON is an error. Without usable
// members the reply has no as_of and next_is_fill is false.
ServiceResult<WebResultReply> read_web_result_reply(const SecretBytes& body) {
    auto parsed = read_json(text_of(body));
    if (!parsed)
        return std::unexpected(k_network);
    WebResultReply reply;
    if (const std::string* as_of = as_string(member(*parsed, "as_of")))
        reply.as_of = *as_of;
    const std::string* next = as_string(member(*parsed, "next"));
    reply.next_is_fill = next && *next == "fill";
    return reply;
}

// --- the calls ------------------------------------------------------------------------------

std::optional<std::string> service_url(std::string_view base, std::string_view path_template,
                                       std::initializer_list<std::string_view> identifiers) {
    // Copies the template piece by piece and puts one encoded identifier at each "{}": base "b",
    // template "/x/{}/y" and identifier "a/b" give "b/x/a%2Fb/y".
    std::string url(base);
    auto next = identifiers.begin();
    while (!path_template.empty()) {
        const std::size_t place = path_template.find("{}");
        // Without a further "{}", place is npos and substr takes all the rest, so the last piece
        // is added before the loop ends.
        url.append(path_template.substr(0, place));
        if (place == std::string_view::npos)
            break;
        if (next == identifiers.end())
            return std::nullopt;
        const std::string_view identifier = *next++;
        // Such a segment would name the folder itself or its parent, not the resource.
        if (identifier.empty() || identifier == "." || identifier == "..")
            return std::nullopt;
        url += percent_encode_segment(identifier);
        path_template.remove_prefix(place + 2);
    }
    // Too many identifiers are refused just like too few, since either way the template and the
    // caller do not belong together.
    if (next != identifiers.end())
        return std::nullopt;
    return url;
}

// Sends one POST and gives the body of an answer in 200-299. Other statuses give the error read
// from the body, and everything that goes wrong before an answer is complete gives Network. The
// parameters are taken by value so that they live in the coroutine's frame across its waits.
async::Task<ServiceResult<SecretBytes>> call_service(CallContext context, std::string url,
                                                     SecretString token, std::optional<json> body,
                                                     bool idempotent) {
    net::Request request;
    request.method = "POST";
    request.url = std::move(url);
    {
        std::string authorization = "Bearer ";
        authorization.append(token.view());
        request.headers.emplace_back("Authorization", std::move(authorization));
    }
    // Has to come after the header is built, which reads the token through a view.
    wipe_secret_string(std::move(token));
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("X-VQ-Client-Version", std::string(k_client_version));
    // The key is made anew for each call, so a second call with the same body goes out as a
    // request of its own, not as a repeat of the first.
    if (idempotent)
        request.headers.emplace_back("Idempotency-Key", os_random_hex(16));
    // Without a body the POST goes out empty and has no Content-Type.
    if (body) {
        std::string text;
        try {
            // The strict handler throws on a string that is not valid UTF-8 instead of changing
            // it, so such a body is given up before anything is sent.
            text = body->dump(-1, ' ', false, json::error_handler_t::strict);
        } catch (const json::exception&) {
            co_return std::unexpected(k_network);
        }
        request.headers.emplace_back("Content-Type", "application/json");
        request.body.assign(text.begin(), text.end());
    }

    auto sending = context.client.send(std::move(request));
    auto sent = co_await std::move(sending);
    if (!sent)
        co_return std::unexpected(k_network);
    net::Response& response = *sent;
    // The body is read before the status is looked at, because an error's code is in it. A body
    // that breaks off gives Network even when the status was 200.
    auto reading = read_whole_body(response);
    auto read = co_await std::move(reading);
    if (!read)
        co_return std::unexpected(k_network);
    SecretBytes reply = std::move(*read);

    const int status = response.status();
    if (status >= 200 && status <= 299)
        co_return reply;
    ServiceError error = error_from_reply(status, reply);
    // Wiped only now, as error_from_reply had to read it; the error holds its own copy of the
    // code.
    wipe_secret_bytes(std::move(reply));
    co_return std::unexpected(std::move(error));
}

async::Task<ServiceResult<Payload>> fetch_web_payload(CallContext context, SecretString lumero,
                                                      CreateMode mode) {
    auto url =
        service_url(context.services->lumero_base, "/v0/applications/{}/tasks/{}/web-payload",
                    {context.application_id, context.task_id});
    // An identifier that cannot go into the path, such as an empty one, gives Network without a
    // request being sent.
    if (!url)
        co_return std::unexpected(k_network);
    // In ask mode no body is sent at all, confirmed sends one flag, and again sends both.
    std::optional<json> body;
    if (mode == CreateMode::confirmed)
        body = json{{"confirm_create", true}};
    else if (mode == CreateMode::again)
        body = json{{"confirm_create", true}, {"confirm_create_again", true}};
    // The URL is a finished string by now, so the context whose ids went into it can be moved
    // away.
    auto call =
        call_service(std::move(context), std::move(*url), std::move(lumero), std::move(body), true);
    auto reply = co_await std::move(call);
    if (!reply)
        co_return std::unexpected(std::move(reply).error());
    auto payload = read_payload(*reply);
    // The payload holds copies of what it needs, so the raw answer can be wiped before it is
    // returned.
    wipe_secret_bytes(std::move(*reply));
    co_return payload;
}

async::Task<ServiceResult<Issued>> issue_task(CallContext context, SecretString travik,
                                              json request) {
    // A fixed path with no identifiers, so service_url is not needed. The base is read here,
    // before the context is moved into the call.
    std::string url = context.services->account_base + "/travik/v1/tasks";
    auto call = call_service(std::move(context), std::move(url), std::move(travik),
                             std::move(request), false);
    auto reply = co_await std::move(call);
    if (!reply)
        co_return std::unexpected(std::move(reply).error());
    auto issued = read_issued(*reply);
    wipe_secret_bytes(std::move(*reply));
    co_return issued;
}

async::Task<ServiceResult<Released>> release_credentials(CallContext context, SecretString lumero) {
    auto url =
        service_url(context.services->lumero_base, "/v0/applications/{}/portal-credentials/release",
                    {context.application_id});
    if (!url)
        co_return std::unexpected(k_network);
    // The application is named in the path and the task in the body. Both are taken from the
    // context before it is moved.
    json body = {{"task_id", context.task_id}};
    auto call = call_service(std::move(context), std::move(*url), std::move(lumero),
                             std::move(body), false);
    auto reply = co_await std::move(call);
    if (!reply)
        co_return std::unexpected(std::move(reply).error());
    // The login goes from the raw answer straight into SecretStrings, after which the answer is
    // wiped.
    auto released = read_released(*reply);
    wipe_secret_bytes(std::move(*reply));
    co_return released;
}

WebResult build_web_result(const json& result, const std::optional<json>& server_identity,
                           const std::optional<json>& readback) {
    const std::optional<json> identity =
        server_identity && server_identity->is_object() ? server_identity : std::nullopt;
    WebResult web = json::object();
    web["path"] = "app";
    web["status"] = member(result, "status");
    web["travik"] = json{
        {"task_ref", member(result, "task_ref")},
        {"run_ref", member(result, "run_ref")},
        {"final_state_ref", member(identity, "final_state_ref")},
        {"parent_revision_ref", member(identity, "parent_revision_ref")},
        {"projection_hash", member(identity, "projection_hash")},
        {"terminal_receipt_ref", member(identity, "terminal_receipt_ref")},
        {"updated_at", member(identity, "updated_at")},
    };
    web["readback"] = readback ? *readback : json();

    const std::string* status = as_string(member(result, "status"));
    json case_number;
    const std::string* number = as_string(member(result, "portal_case_number"));
    if (status && *status == "completed" && number && !number->empty() && number->size() <= 32 &&
        std::all_of(number->begin(), number->end(), [](char c) { return c >= '0' && c <= '9'; }))
        case_number = *number;
    web["portal_case_number"] = std::move(case_number);

    if (status && *status == "failed") {
        const travik::FailureInfo info = travik::read_failure_info(result);
        if (info.code) {
            web["failure_code"] = std::string(travik::failure_code_word(*info.code));
            if (info.form)
                web["failure_form"] = *info.form;
        }
    }
    return web;
}

async::Task<ServiceResult<WebResultReply>>
post_web_result(CallContext context, std::string receipt_id, SecretString lumero, WebResult body) {
    // The receipt id becomes part of the path, so it is encoded and checked like the other
    // identifiers.
    auto url =
        service_url(context.services->lumero_base, "/v0/applications/{}/receipts/{}/web-result",
                    {context.application_id, receipt_id});
    if (!url)
        co_return std::unexpected(k_network);
    auto call =
        call_service(std::move(context), std::move(*url), std::move(lumero), std::move(body), true);
    auto reply = co_await std::move(call);
    if (!reply)
        co_return std::unexpected(std::move(reply).error());
    auto read = read_web_result_reply(*reply);
    wipe_secret_bytes(std::move(*reply));
    co_return read;
}

// Reports the end of a run to the account service and then to Lumero, one after the other. A
// failure is written to standard error and goes no further, so a failed first report does not hold
// back the second. What Lumero answers is left in the context for the caller, who must keep the
// context alive until this task has ended.
async::Task<void> report_run_results(FillContext& context, Tokens tokens, json result,
                                     std::optional<json> server_identity,
                                     std::optional<json> readback) {
    // Each call takes the fill's tokens as they are at that moment: the page may refresh them
    // while an earlier call is still under way.
    const auto refresh_tokens = [&context, &tokens] {
        // Without a handle the tokens passed in stay in use for all the calls.
        if (context.fill_handle)
            tokens = context.fill_handle->fill_tokens();
    };
    // The identity is posted just as the runtime gave it; without an object this report is
    // skipped.
    if (server_identity && server_identity->is_object()) {
        refresh_tokens();
        std::string url = context.call_context.services->account_base + "/travik/v1/task-results";
        auto call = call_service(context.call_context, std::move(url), tokens.travik,
                                 *server_identity, false);
        auto recorded = co_await std::move(call);
        if (!recorded)
            write_error_line("portal: task result not recorded by Travik (" +
                             format_service_error(recorded.error()) + ")\n");
    }

    // The web result is posted under the receipt id, so without one there is nowhere to send it,
    // and next_is_fill stays as it was.
    if (!context.support_ref)
        co_return;
    WebResult body = build_web_result(result, server_identity, readback);
    const std::string receipt_id = *context.support_ref;
    refresh_tokens();
    auto first = post_web_result(context.call_context, receipt_id, tokens.lumero, body);
    auto outcome = co_await std::move(first);
    if (!outcome) {
        const auto* refused = std::get_if<service_error::Status>(&outcome.error());
        // Sent again once, and only for a 400 to a body with failure fields. Without those fields
        // the second body would be the same as the one just refused.
        if (refused && refused->status == 400 &&
            (body.contains("failure_code") || body.contains("failure_form"))) {
            write_error_line(
                "portal: web result refused with its failure fields; sending it without them\n");
            WebResult without = body;
            without.erase("failure_code");
            without.erase("failure_form");
            refresh_tokens();
            auto second = post_web_result(context.call_context, receipt_id, tokens.lumero,
                                          std::move(without));
            // Replaces the first outcome, so the checks below and the line on standard error speak
            // of the last attempt.
            outcome = co_await std::move(second);
        }
    }
    if (!outcome) {
        write_error_line("portal: web result not recorded by Lumero (" +
                         format_service_error(outcome.error()) + ")\n");
        co_return;
    }
    // A reply without as_of leaves the value that came with the payload, whereas next_is_fill is
    // set anew by each accepted report.
    if (outcome->as_of)
        context.as_of = std::move(outcome->as_of);
    context.next_is_fill = outcome->next_is_fill;
}

} // namespace pellora::portal
