// What a fill reads from the Travik runtime's task replies: whether a reply ends the task, what
// a task that waits for the user asks for, the summary of what was written into the portal and
// read back, the fact refs whose read-back value differs, and the failed status a result makes.
// Every reader here is lenient and never fails: a member that is absent or of another type
// counts as absent, "true" is only the JSON value true, and words are compared byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "portal/services/calls.hpp"
#include "portal/services/context.hpp"
#include "portal/status.hpp"

namespace pellora::portal {

// The code or answer a waiting task asks for.
struct CodeNeed {
    std::string fact_ref;
    CodePhase phase = CodePhase::passcode;
    std::optional<std::string> question;         // the label of a security question
    std::optional<std::uint64_t> passcode_epoch; // present: the passcode can be resent
    bool retry = false;                          // resent, or the last answer was wrong
    bool operator==(const CodeNeed&) const = default;
};

namespace need {
struct Code {
    CodeNeed need;
    bool operator==(const Code&) const = default;
};
struct Facts {
    std::vector<std::string> labels; // the string labels only, so it may be shorter than count
    std::uint64_t count = 0;         // the number of needs
    bool operator==(const Facts&) const = default;
};
struct Review {
    bool operator==(const Review&) const = default;
};
// The task cannot go on with what the user could give; the fill cancels it.
struct Unusable {
    bool operator==(const Unusable&) const = default;
};
} // namespace need

using HumanNeed = std::variant<need::Code, need::Facts, need::Review, need::Unusable>;

// True exactly when `ok` is true and `result.status` is "failed", "completed" or "cancelled".
bool is_terminal_result(const nlohmann::json& reply);

// The verdict on a "human_required" result: a review stop first, then the first passcode or
// security-question need, else fact needs (unusable when one asks for the login itself, for
// credentials, for self-correction, or has no fact_ref member).
HumanNeed parse_needs(const nlohmann::json& result, const std::optional<LoginRefs>& login_refs);

// The string labels of the needs, in order.
std::vector<std::string> need_labels(const nlohmann::json& needs);

// The summary of a readback object; none without one or when its status is no string.
std::optional<ReadbackSummary> summarize_readback(const std::optional<nlohmann::json>& readback);

// The fact refs of the `portal_kept` entries whose `different` is (true) or is not (false)
// true, in order of first appearance without repeats.
std::vector<std::string> readback_refs(const std::optional<nlohmann::json>& readback,
                                       bool different);

// The fact refs of the readback's `mismatches` entries, in order, repeats kept.
std::vector<std::string> collect_fact_refs(const std::optional<nlohmann::json>& readback);

// "input:" followed by exactly 64 characters of 0-9 and a-f.
bool is_fact_ref(std::string_view text);

// "failed" with the reason, the context's stage, support_ref and create, the result's failure
// code and form, and a trace of the result's status, task_ref and run_ref (each only when it is
// a valid reference text; no trace when none is).
FillStatus failed_status_from_result(const FillContext& context, FailureReason reason,
                                     const nlohmann::json& result);

} // namespace pellora::portal
