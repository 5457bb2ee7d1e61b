// The readers of the runtime's task results: a reply is terminal exactly when "ok" is true and
// the result's status is one of the three end words; a code need names the fact ref of the
// first code-phase need; fact needs never hand the login refs to the user; the readback's kept
// and left refs are well-formed, unrepeated and apart; and a failed status made from any result
// is written for the page as JSON that reads back.
#include <algorithm>
#include <string>

#include "base/json.hpp"
#include "fuzz/fuzz_support.hpp"
#include "portal/flow/results.hpp"

namespace {

using namespace pellora;
using nlohmann::json;

// The login check in check_needs only has an effect when an input spells out one of these two
// texts exactly, "input:" and then 64 times the same letter. A corpus file meant to reach that
// check has to use the same values.
const portal::LoginRefs k_login{"input:" + std::string(64, 'a'), "input:" + std::string(64, 'b')};

// An absent member, or a value that is no object, gives a shared null, so calls can be nested on
// any JSON without testing each level. That null equals neither a text nor true. Otherwise the
// reference points into the value passed in, which must outlive it.
const json& member(const json& value, const char* name) {
    static const json k_absent;
    if (!value.is_object() || !value.contains(name))
        return k_absent;
    // The const operator[] is undefined for a missing key, so the test above has to come first.
    return value[name];
}

// One context for every input: it starts a client thread, which is too slow to do each time.
const portal::FillContext& context() {
    static const portal::FillContext made = [] {
        auto client = net::HttpClient::create(net::services_client_settings());
        PELLORA_FUZZ_CHECK(client.has_value());
        auto [sender, receiver] = async::unbounded_channel<portal::Answer>();
        // A sender left local to the lambda would be destroyed when it returns, leaving the
        // receiver in the context without its sender. Held in a static, it lasts as long as the
        // context does.
        static auto kept_sender = std::move(sender);
        return portal::make_fill_context(
            portal::FillStart{.application_id = "app",
                              .task_id = "task",
                              .service_client = std::move(*client),
                              .fill_handle = std::make_shared<portal::FillHandle>(portal::Tokens{}),
                              .answers = std::move(receiver)});
    }();
    return made;
}

// Works from the verdict back to the JSON: whatever parse_needs claims must be borne out by the
// raw members. A verdict of some other kind passes without a check.
void check_needs(const json& result, const std::optional<portal::LoginRefs>& login) {
    const auto verdict = portal::parse_needs(result, login);
    const json& needs = member(result, "needs");
    if (const auto* code = std::get_if<portal::need::Code>(&verdict)) {
        PELLORA_FUZZ_CHECK(needs.is_array());
        // With the phases "credentials", "passcode", "security_question" in that order, the second
        // need is the one the verdict must name.
        const auto first = std::find_if(needs.begin(), needs.end(), [](const json& need) {
            const json& phase = member(need, "phase");
            return phase == "passcode" || phase == "security_question";
        });
        PELLORA_FUZZ_CHECK(first != needs.end());
        PELLORA_FUZZ_CHECK(member(*first, "fact_ref") == code->need.fact_ref);
        // Only a security question may carry a question text, and it may also come without one; a
        // passcode need must have none.
        PELLORA_FUZZ_CHECK(code->need.phase == portal::CodePhase::security_question ||
                           !code->need.question);
    } else if (const auto* facts = std::get_if<portal::need::Facts>(&verdict)) {
        // Only the boolean true counts as a review here; an absent member, 1 or "true" does not
        // rule out a facts verdict.
        PELLORA_FUZZ_CHECK(member(result, "review") != true);
        PELLORA_FUZZ_CHECK(needs.is_array() && !needs.empty());
        PELLORA_FUZZ_CHECK(facts->count == needs.size());
        PELLORA_FUZZ_CHECK(facts->labels == portal::need_labels(needs));
        // A need may go without a label, so the count is held apart from the labels and compared
        // with the array itself.
        PELLORA_FUZZ_CHECK(facts->labels.size() <= facts->count);
        for (const json& need : needs) {
            PELLORA_FUZZ_CHECK(need.is_object() && need.contains("fact_ref"));
            PELLORA_FUZZ_CHECK(member(need, "phase") != "credentials");
            if (login)
                PELLORA_FUZZ_CHECK(member(need, "fact_ref") != login->username &&
                                   member(need, "fact_ref") != login->password);
        }
    } else if (std::holds_alternative<portal::need::Review>(verdict)) {
        PELLORA_FUZZ_CHECK(member(result, "review") == true);
    }
}

// A summary exists exactly when the readback has a text as its status. The argument may be any
// JSON, including the null that member() gives for an absent readback.
void check_readback(const json& readback) {
    const auto summary = portal::summarize_readback(readback);
    PELLORA_FUZZ_CHECK(summary.has_value() == member(readback, "status").is_string());
    if (summary) {
        for (const auto* refs : {&summary->kept_refs, &summary->left_refs}) {
            for (std::size_t i = 0; i < refs->size(); ++i) {
                PELLORA_FUZZ_CHECK(portal::is_fact_ref((*refs)[i]));
                // Each ref is compared with those after it in its own list. For the last one the
                // search starts at end(), so the range is empty.
                PELLORA_FUZZ_CHECK(std::find(refs->begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                             refs->end(), (*refs)[i]) == refs->end());
            }
        }
        // Both dump() and parse() throw on text they cannot handle, and nothing here catches it,
        // so unreadable output ends the run as a failed check would.
        const json written = json::parse(portal::write_readback_summary(*summary).dump());
        PELLORA_FUZZ_CHECK(written.is_object());
    }
    // Runs whether or not there was a summary.
    for (const auto& ref : portal::collect_fact_refs(readback))
        PELLORA_FUZZ_CHECK(portal::is_fact_ref(ref));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = read_json(fuzz::as_text(data, size));
    if (!value)
        return 0;

    const json& result = member(*value, "result");
    const json& status = member(result, "status");
    // Worked out separately from is_terminal_result: {"ok":true,"result":{"status":"failed"}} is
    // terminal, while the status "running", or an "ok" of 1, is not.
    const bool terminal = member(*value, "ok") == true &&
                          (status == "failed" || status == "completed" || status == "cancelled");
    PELLORA_FUZZ_CHECK(portal::is_terminal_result(*value) == terminal);

    // The whole document and its "result" both take the part of a result and of a readback, so a
    // corpus file can hold a full reply or just the inner piece.
    for (const json* candidate : {&*value, &result}) {
        check_needs(*candidate, std::nullopt);
        check_needs(*candidate, k_login);
        check_readback(member(*candidate, "readback"));
        check_readback(*candidate);
    }

    // The result goes in whatever its status, and as null when the reply has none, so building the
    // failed status must cope with any JSON.
    const auto failed =
        portal::failed_status_from_result(context(), portal::FailureReason::fill_failed, result);
    PELLORA_FUZZ_CHECK(portal::state_word(failed) == "failed");
    const auto page = read_json(portal::write_fill_status(failed, std::nullopt).dump());
    PELLORA_FUZZ_CHECK(page && (*page)["state"] == "failed");
    return 0;
}
