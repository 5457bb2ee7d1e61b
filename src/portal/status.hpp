// The records that cross between a fill and the web user interface: the fill's status with its
// JSON form, the user's answers to a waiting fill, and the pair of access tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "travik/protocol.hpp"

namespace pellora::portal {

using travik::FailureCode;
using travik::PagePdf;

enum class LoginReason { missing, rejected };
enum class CodePhase { passcode, security_question };

enum class FailureReason {
    not_open,
    not_ready,
    executor_missing,
    executor_incompatible,
    fill_failed,
    wait_ended,
    lost,
    service,
    network,
    internal,
};

enum class FailureStage { before, portal, after_code };

struct ReadbackSummary {
    std::string status;
    std::uint64_t written = 0;
    std::uint64_t compared = 0;
    std::uint64_t mismatches = 0;
    std::vector<std::string> kept_refs;
    std::vector<std::string> left_refs;
    bool operator==(const ReadbackSummary&) const = default;
};

struct FailureTrace {
    std::optional<std::string> ended;
    std::optional<std::string> task_ref;
    std::optional<std::string> run_ref;
    bool operator==(const FailureTrace&) const = default;
};

struct FillFailure {
    FailureReason reason = FailureReason::internal;
    FailureStage stage = FailureStage::before;
    std::optional<FailureCode> code;
    std::optional<std::string> form;
    std::optional<std::string> support_ref;
    bool create = false;
    std::optional<FailureTrace> trace;
    bool operator==(const FillFailure&) const = default;
};

// One struct per variant, in the order of the variant list; the index of the variant is its
// position in FillStatus.
namespace status {
struct Starting {
    bool operator==(const Starting&) const = default;
};
struct Creating {
    bool operator==(const Creating&) const = default;
};
struct Filling {
    bool operator==(const Filling&) const = default;
};
struct Reconnecting {
    bool operator==(const Reconnecting&) const = default;
};
struct NeedsLogin {
    LoginReason reason = LoginReason::missing;
    bool operator==(const NeedsLogin&) const = default;
};
struct NeedsCode {
    CodePhase phase = CodePhase::passcode;
    std::optional<std::string> question;
    bool can_resend = false;
    bool retry = false;
    bool operator==(const NeedsCode&) const = default;
};
struct NeedsFacts {
    std::uint64_t count = 0;
    std::vector<std::string> labels;
    std::optional<std::string> support_ref;
    bool operator==(const NeedsFacts&) const = default;
};
struct Review {
    std::optional<ReadbackSummary> readback;
    std::optional<std::string> as_of;
    std::optional<std::string> payload_receipt_id;
    bool operator==(const Review&) const = default;
};
struct Done {
    std::optional<ReadbackSummary> readback;
    std::optional<std::string> as_of;
    std::optional<std::string> payload_receipt_id;
    bool operator==(const Done&) const = default;
};
struct Mismatch {
    ReadbackSummary readback;
    std::optional<std::string> as_of;
    std::optional<std::string> payload_receipt_id;
    std::vector<std::string> mismatch_refs;
    bool operator==(const Mismatch&) const = default;
};
struct Failed {
    FillFailure failure;
    bool operator==(const Failed&) const = default;
};
struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
struct CreateUnconfirmed {
    std::optional<std::string> issued_at;
    bool operator==(const CreateUnconfirmed&) const = default;
};
struct CreateNeedsConfirmation {
    bool operator==(const CreateNeedsConfirmation&) const = default;
};
} // namespace status

using FillStatus =
    std::variant<status::Starting, status::Creating, status::Filling, status::Reconnecting,
                 status::NeedsLogin, status::NeedsCode, status::NeedsFacts, status::Review,
                 status::Done, status::Mismatch, status::Failed, status::Cancelled,
                 status::CreateUnconfirmed, status::CreateNeedsConfirmation>;

// Variants 8 ("done") to 13 are finished; 0 ("starting") to 7 are not.
inline bool is_finished(const FillStatus& status) {
    return status.index() >= 8;
}

// The variant's word ("starting", "needs_code", ...).
std::string_view state_word(const FillStatus& status);

// The status reply of portal_status: one compact object, `state` first, then the variant's
// fields in order (absent optionals as null), then `page_pdf`.
nlohmann::ordered_json write_fill_status(const FillStatus& status,
                                         const std::optional<PagePdf>& page_pdf);

// A readback summary as an object with its members in declared order.
nlohmann::ordered_json write_readback_summary(const ReadbackSummary& readback);

std::string_view login_reason_word(LoginReason reason);
std::string_view code_phase_word(CodePhase phase);
std::string_view failure_reason_word(FailureReason reason);
std::string_view failure_stage_word(FailureStage stage);

// --- answers --------------------------------------------------------------------------------

namespace answer {
struct Code {
    SecretString value;
};
struct Resend {};
struct Relogin {};
struct Finish {};
struct Cancel {};
} // namespace answer

using Answer =
    std::variant<answer::Code, answer::Resend, answer::Relogin, answer::Finish, answer::Cancel>;

// From {"kind": ..., "value": ...} or [kind, value]; the error is the JSON reader's message.
Result<Answer> read_answer(const nlohmann::json& value);

// --- tokens ---------------------------------------------------------------------------------

struct Tokens {
    SecretString lumero;
    SecretString travik;
};

// From {"lumero": ..., "travik": ...} or an array of exactly two strings.
Result<Tokens> read_tokens(const nlohmann::json& value);

// --- start options --------------------------------------------------------------------------

enum class CreateMode { ask, confirmed, again };

std::string_view create_mode_word(CreateMode mode);

// From "ask" / "confirmed" / "again", or an object with exactly one of those keys holding null.
Result<CreateMode> read_create_mode(const nlohmann::json& value);

struct StartOptions {
    bool show_browser = false;
    std::optional<std::string> page_pdf;
    CreateMode create = CreateMode::ask;
};

// From {"show_browser", "page_pdf", "create"} or an array of exactly those three.
Result<StartOptions> read_start_options(const nlohmann::json& value);

} // namespace pellora::portal
