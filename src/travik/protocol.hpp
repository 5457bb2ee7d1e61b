// The Travik runtime's local request protocol: one new loopback TCP connection per request,
// one compact JSON line out (request id, per-launch token, the command's members), one reply
// read until the runtime closes the connection. Also the small records of the runtime contract
// that replies carry: failure codes, the failure form, reference texts and the page PDF.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "async/asio.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace pellora::travik {

// The longest request line accepted, without its line feed.
inline constexpr std::size_t k_max_request_bytes = 8388608;

// The `secrets` member of a task command: the base object's members that no override names,
// in byte order of their keys, then each override pair in list order as a JSON string.
struct Secrets {
    std::optional<nlohmann::json> base;
    std::vector<std::pair<std::string, SecretString>> overrides;
};

struct TaskStart {
    std::string task_id;
    std::string run_id;
    nlohmann::json capsule;
    std::optional<nlohmann::json> preparation;   // left out when absent
    std::optional<nlohmann::json> login_capsule; // left out when absent
    Secrets secrets;
    std::string credential_custody;
    std::string after_fill;
    bool show_browser = false;
    std::optional<std::string> page_pdf_path; // written as {"path": ...}; left out when absent
};

struct TaskResumeWithSecrets {
    std::string task_id;
    Secrets secrets;
};

struct TaskResumeWithAction {
    std::string task_id;
    std::string action;
    std::uint64_t expected_passcode_epoch = 0;
};

struct TaskCancel {
    std::string task_id;
};

struct TaskStatus {
    std::string task_id;
};

using HostCommand =
    std::variant<TaskStart, TaskResumeWithSecrets, TaskResumeWithAction, TaskCancel, TaskStatus>;

// Sends an untyped command object (its members in byte order of their keys) to the runtime on
// 127.0.0.1:port. The reply, or none on every failure: no random source, a command that is not
// an object or cannot be written, a line over the limit, no connection, a transport error, or no
// usable reply line. No time limit of its own; the request line is wiped on every path.
async::Task<std::optional<nlohmann::json>>
send_local_request(std::uint16_t port, SecretString token, nlohmann::json command);

// The same framing for a typed command, its members in the command's own order.
async::Task<std::optional<nlohmann::json>> send_host_command(std::uint16_t port, SecretString token,
                                                             HostCommand command);

// The complete request line (with its line feed) for a command, as it would be sent. None when
// it cannot be built or is over the limit.
std::optional<SecretString> build_request_line(std::string_view request_id,
                                               const SecretString& token,
                                               const nlohmann::json& command);
std::optional<SecretString> build_request_line(std::string_view request_id,
                                               const SecretString& token,
                                               const HostCommand& command);

// Appends the `secrets` object (without its key). False when a text cannot be written.
[[nodiscard]] bool write_secrets(SecretString& out, const Secrets& secrets);

// A reply's bytes as the runtime sent them: decoded leniently as UTF-8, split into lines, blank
// lines skipped; the first other line is the reply when it is JSON, else none.
std::optional<nlohmann::json> read_reply(std::string_view bytes);

enum class FailureCode {
    case_not_found,
    case_mismatch,
    case_list_unreadable,
    portal_error,
    step_failed,
    site_slow,
    login_rejected,
    login_locked,
    login_failed,
    readback_mismatch,
    manual_edit_conflict,
    answers_refused,
    program_gap,
    wait_expired,
    executor_error,
};

std::string_view failure_code_word(FailureCode code);

// A code from its word, or from an object whose only member is named with the word and holds
// null. Errors name what was wrong.
Result<FailureCode> read_failure_code(const nlohmann::json& value);

struct FailureInfo {
    std::optional<FailureCode> code;
    std::optional<std::string> form; // only together with a code
};

// `failure_code` and `failure_form` of a task result; never fails.
FailureInfo read_failure_info(const nlohmann::json& result);

// 1 to 256 bytes, an ASCII letter or digit first, then letters, digits, '-', '.', ':' or '_'.
bool is_valid_ref(std::string_view text);

struct PagePdf {
    std::string path;
    std::uint32_t pages = 0;
    bool operator==(const PagePdf&) const = default;
};

// From {"path": ..., "pages": ...} with no other member, or from [path, pages].
std::optional<PagePdf> read_page_pdf(const nlohmann::json& value);
nlohmann::ordered_json write_page_pdf(const PagePdf& pdf);

} // namespace pellora::travik
