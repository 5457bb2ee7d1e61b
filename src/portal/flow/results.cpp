#include "portal/flow/results.hpp"

#include <algorithm>
#include <utility>

#include "base/json_members.hpp"
#include "travik/protocol.hpp"

namespace pellora::portal {
namespace {

using nlohmann::json;

bool has_member(const json& value, std::string_view name) {
    return value.is_object() && value.contains(name);
}

// A number written without fraction or exponent, from 0 to 2^64 - 1. The parser reads such a
// number as unsigned; a value built in code may hold it as a signed integer.
std::optional<std::uint64_t> as_unsigned(const json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

bool is_word(const json& value, std::string_view word) {
    const std::string* text = as_string(value);
    return text && *text == word;
}

std::optional<std::string> valid_ref(const json& value) {
    const std::string* text = as_string(value);
    if (text && travik::is_valid_ref(*text))
        return *text;
    return std::nullopt;
}

HumanNeed code_need(const json& need) {
    const std::string* fact_ref = as_string(member(need, "fact_ref"));
    if (!fact_ref)
        return need::Unusable{};
    CodeNeed code;
    code.fact_ref = *fact_ref;
    const json& hints = member(need, "hints");
    if (is_word(member(need, "phase"), "security_question")) {
        code.phase = CodePhase::security_question;
        if (const std::string* label = as_string(member(need, "label")))
            code.question = *label;
    } else {
        code.phase = CodePhase::passcode;
        code.passcode_epoch = as_unsigned(member(hints, "passcode_epoch"));
    }
    code.retry =
        is_true(member(hints, "resent")) || is_true(member(hints, "last_answer_incorrect"));
    return need::Code{std::move(code)};
}

bool unusable_fact_need(const json& need, const std::optional<LoginRefs>& login_refs) {
    if (is_word(member(need, "phase"), "credentials"))
        return true;
    if (login_refs) {
        const std::string* fact_ref = as_string(member(need, "fact_ref"));
        if (fact_ref && (*fact_ref == login_refs->username || *fact_ref == login_refs->password))
            return true;
    }
    if (is_word(member(need, "obtain"), "host_self_correct"))
        return true;
    // A fact_ref member with any value (null included) will do; none at all will not.
    return !has_member(need, "fact_ref");
}

} // namespace

bool is_terminal_result(const json& reply) {
    if (!is_true(member(reply, "ok")))
        return false;
    const std::string* status = as_string(member(member(reply, "result"), "status"));
    return status && (*status == "failed" || *status == "completed" || *status == "cancelled");
}

HumanNeed parse_needs(const json& result, const std::optional<LoginRefs>& login_refs) {
    if (is_true(member(result, "review")))
        return need::Review{};
    const json& needs = member(result, "needs");
    if (!needs.is_array() || needs.empty())
        return need::Unusable{};
    for (const json& need : needs) {
        if (is_word(member(need, "phase"), "passcode") ||
            is_word(member(need, "phase"), "security_question"))
            return code_need(need);
    }
    for (const json& need : needs) {
        if (unusable_fact_need(need, login_refs))
            return need::Unusable{};
    }
    return need::Facts{need_labels(needs), needs.size()};
}

std::vector<std::string> need_labels(const json& needs) {
    std::vector<std::string> labels;
    if (!needs.is_array())
        return labels;
    for (const json& need : needs) {
        if (const std::string* label = as_string(member(need, "label")))
            labels.push_back(*label);
    }
    return labels;
}

std::optional<ReadbackSummary> summarize_readback(const std::optional<json>& readback) {
    if (!readback)
        return std::nullopt;
    const std::string* status = as_string(member(*readback, "status"));
    if (!status)
        return std::nullopt;
    ReadbackSummary summary;
    summary.status = *status;
    summary.written = as_unsigned(member(*readback, "fields_written")).value_or(0);
    summary.compared = as_unsigned(member(*readback, "fields_compared")).value_or(0);
    const json& mismatches = member(*readback, "mismatches");
    summary.mismatches = mismatches.is_array() ? mismatches.size() : 0;
    summary.kept_refs = readback_refs(readback, false);
    summary.left_refs = readback_refs(readback, true);
    return summary;
}

std::vector<std::string> readback_refs(const std::optional<json>& readback, bool different) {
    std::vector<std::string> refs;
    if (!readback)
        return refs;
    const json& kept = member(*readback, "portal_kept");
    if (!kept.is_array())
        return refs;
    for (const json& entry : kept) {
        const std::string* fact_ref = as_string(member(entry, "fact_ref"));
        if (!fact_ref || !is_fact_ref(*fact_ref))
            continue;
        if (is_true(member(entry, "different")) != different)
            continue;
        if (std::find(refs.begin(), refs.end(), *fact_ref) == refs.end())
            refs.push_back(*fact_ref);
    }
    return refs;
}

std::vector<std::string> collect_fact_refs(const std::optional<json>& readback) {
    std::vector<std::string> refs;
    if (!readback)
        return refs;
    const json& mismatches = member(*readback, "mismatches");
    if (!mismatches.is_array())
        return refs;
    for (const json& entry : mismatches) {
        const std::string* fact_ref = as_string(member(entry, "fact_ref"));
        if (fact_ref && is_fact_ref(*fact_ref))
            refs.push_back(*fact_ref);
    }
    return refs;
}

bool is_fact_ref(std::string_view text) {
    constexpr std::string_view prefix = "input:";
    if (text.size() != prefix.size() + 64 || !text.starts_with(prefix))
        return false;
    return std::all_of(text.begin() + prefix.size(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

FillStatus failed_status_from_result(const FillContext& context, FailureReason reason,
                                     const json& result) {
    FillStatus status = failed_status(reason, context);
    FillFailure& failure = std::get<status::Failed>(status).failure;
    travik::FailureInfo info = travik::read_failure_info(result);
    failure.code = info.code;
    failure.form = std::move(info.form);
    FailureTrace trace{valid_ref(member(result, "status")), valid_ref(member(result, "task_ref")),
                       valid_ref(member(result, "run_ref"))};
    if (trace.ended || trace.task_ref || trace.run_ref)
        failure.trace = std::move(trace);
    return status;
}

} // namespace pellora::portal
