// The calls a fill makes to the maker's services: the Lumero service (web payload, credential
// release, web result) and the Travik endpoints of the account service (task issue, task
// result). Every call is one POST through call_service with the services HTTP client, and every
// failure is a ServiceError.
//
// Bodies are compact JSON with the members of every object in byte order of their keys. Reply
// bodies live in wiping buffers and are wiped once their record has been read out. The bearer
// token never appears in an error, a log line or a printed ServiceError.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "async/asio.hpp"
#include "base/secret.hpp"
#include "portal/services/context.hpp"
#include "portal/status.hpp"

namespace pellora::portal {

// The client version every call announces in X-VQ-Client-Version.
inline constexpr std::string_view k_client_version = "0.1.8";

// --- errors ---------------------------------------------------------------------------------

namespace service_error {
// An answer outside 200-299, other than the two creation refusals below.
struct Status {
    std::uint16_t status = 0;
    std::string code; // error.code, else error when a string, else "unknown"
    bool operator==(const Status&) const = default;
};
// Not built or not sent, no complete answer, or a success answer that is not the record.
struct Network {
    bool operator==(const Network&) const = default;
};
// 409 with code "portal_create_unconfirmed".
struct CreateUnconfirmed {
    std::optional<std::string> issued_at; // error.details.issued_at when a string
    bool operator==(const CreateUnconfirmed&) const = default;
};
// 409 with code "portal_create_needs_confirmation".
struct CreateNeedsConfirmation {
    bool operator==(const CreateNeedsConfirmation&) const = default;
};
} // namespace service_error

using ServiceError =
    std::variant<service_error::Status, service_error::Network, service_error::CreateUnconfirmed,
                 service_error::CreateNeedsConfirmation>;

template <class T> using ServiceResult = std::expected<T, ServiceError>;

// The form used in the portal's standard-error lines: `Status { status: 500, code: "unknown" }`,
// `Network`, `CreateUnconfirmed { issued_at: Some("...") }` or `... None }`,
// `CreateNeedsConfirmation`. Texts are quoted with backslash escapes.
std::string format_service_error(const ServiceError& error);

// The final status of a fill for a failed web-payload fetch, task issue or credential release:
// 409 "not_ready" fails with not_ready, any other Status with service, Network with network;
// the two creation refusals become create_unconfirmed (with issued_at) and
// create_needs_confirmation.
FillStatus map_payload_error(const FillContext& context, const ServiceError& error);

// --- records --------------------------------------------------------------------------------

enum class PayloadStep { create, fill };

// The fact refs under which the released portal user name and password go to the runtime
// (the `login_refs` of a web payload).
struct LoginRefs {
    std::string username;
    std::string password;
    bool operator==(const LoginRefs&) const = default;
};

struct PayloadBinding {
    std::string as_of;
};

// The task's web payload.
struct Payload {
    std::string receipt_id;      // the fill's support_ref
    nlohmann::json request;      // the body of the task issue, unchanged
    nlohmann::json local_inputs; // an object: the base of task_start's secrets
    std::optional<LoginRefs> login_refs;
    PayloadBinding binding;
    std::optional<PayloadStep> step; // none: the task is a fill
};

// The task the account service issued; the three JSON values go to task_start unchanged.
struct Issued {
    std::string task_id;
    std::string run_id;
    nlohmann::json capsule;
    std::optional<nlohmann::json> preparation;   // null counts as absent
    std::optional<nlohmann::json> login_capsule; // null counts as absent
};

// The released portal login; both texts are wiped when the record goes.
struct Released {
    SecretString username;
    SecretString password;
};

// The body of the web-result call: a JSON object (members serialize in byte order of keys).
using WebResult = nlohmann::json;

struct WebResultReply {
    std::optional<std::string> as_of;
    bool next_is_fill = false; // the reply's `next` is exactly "fill"
};

// Record readers for success bodies: an object (unlisted members ignored, a listed member given
// twice is unreadable) or an array of the values in member order; an optional member may be
// null. Anything unreadable is Network.
ServiceResult<Payload> read_payload(const SecretBytes& body);
ServiceResult<Issued> read_issued(const SecretBytes& body);
ServiceResult<Released> read_released(const SecretBytes& body);
// Any JSON: as_of when a string, next_is_fill when next is "fill"; no JSON at all is Network.
ServiceResult<WebResultReply> read_web_result_reply(const SecretBytes& body);

// --- the calls ------------------------------------------------------------------------------

// One POST to the URL with, in this order: Authorization "Bearer <token>", Accept
// "application/json", X-VQ-Client-Version, Idempotency-Key (a fresh 32-hex value, only when
// `idempotent`), and Content-Type "application/json" with the compact body (only when a body is
// given). No timeout of its own: the client's apply. The reply body on 2xx; an error answer's
// body is read for its code and wiped.
async::Task<ServiceResult<SecretBytes>> call_service(CallContext context, std::string url,
                                                     SecretString token,
                                                     std::optional<nlohmann::json> body,
                                                     bool idempotent);

// The URL of a service path whose `{}` places each take one identifier, percent-encoded as one
// segment (every byte but A-Z a-z 0-9 - . _ ~ as %XX). None for an empty, "." or ".."
// identifier: such a call is not sent and fails with Network.
std::optional<std::string> service_url(std::string_view base, std::string_view path_template,
                                       std::initializer_list<std::string_view> identifiers);

// POST lumero_base/v0/applications/{applicationId}/tasks/{taskId}/web-payload with the Lumero
// token, idempotent; body by mode: ask none, confirmed {"confirm_create":true}, again
// {"confirm_create":true,"confirm_create_again":true}.
async::Task<ServiceResult<Payload>> fetch_web_payload(CallContext context, SecretString lumero,
                                                      CreateMode mode);

// POST account_base/travik/v1/tasks with the Travik token and the payload's request as body,
// not idempotent. The caller tells a 422 (not_open) from the rest (map_payload_error).
async::Task<ServiceResult<Issued>> issue_task(CallContext context, SecretString travik,
                                              nlohmann::json request);

// POST lumero_base/v0/applications/{applicationId}/portal-credentials/release with the Lumero
// token and {"task_id": taskId}, not idempotent. The caller tells 409
// "portal_credential_missing" and 409 "web_payload_required" from the rest.
async::Task<ServiceResult<Released>> release_credentials(CallContext context, SecretString lumero);

// The web result of a finished run: path "app", the result's status, the travik references
// (task_ref and run_ref of the result, five members of the server identity), the readback, the
// case number of a completed result (1 to 32 ASCII digits, else null), and for a failed result
// with a usable failure code its failure_code and failure_form.
WebResult build_web_result(const nlohmann::json& result,
                           const std::optional<nlohmann::json>& server_identity,
                           const std::optional<nlohmann::json>& readback);

// POST lumero_base/v0/applications/{applicationId}/receipts/{receipt_id}/web-result with the
// Lumero token and the web result, idempotent.
async::Task<ServiceResult<WebResultReply>>
post_web_result(CallContext context, std::string receipt_id, SecretString lumero, WebResult body);

// The reports at the end of a run whose reply is terminal: the task result (the server
// identity, when there is one, to account_base/travik/v1/task-results with the Travik token),
// then the web result (when the context has a support_ref), sent once more without its failure
// fields after a 400 for a body that had them. Failures only write one line each to standard
// error; a web-result reply replaces the context's as_of (when it has one) and sets
// next_is_fill.
async::Task<void> report_run_results(FillContext& context, Tokens tokens, nlohmann::json result,
                                     std::optional<nlohmann::json> server_identity,
                                     std::optional<nlohmann::json> readback);

} // namespace pellora::portal
