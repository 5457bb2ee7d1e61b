// Reading the runtime's task replies: terminal replies, the needs of a waiting task, the readback
// summary and its reference lists, and the failed status a result makes. Also the fill context's
// starting values and the common failed status.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/sync.hpp"
#include "net/http_client.hpp"
#include "portal/services/context.hpp"
#include "portal/flow/results.hpp"

namespace pellora::portal {
namespace {

using nlohmann::json;

// A fact ref made of one repeated hexadecimal character.
std::string ref(char c) {
    return "input:" + std::string(64, c);
}

json parse(const std::string& text) {
    return json::parse(text);
}

net::HttpClient client() {
    auto made = net::HttpClient::create(net::services_client_settings());
    if (!made)
        throw std::runtime_error(made.error());
    return std::move(*made);
}

struct ContextHolder {
    async::Sender<Answer> sender;
    FillContext context;
};

ContextHolder make_context() {
    auto [sender, receiver] = async::unbounded_channel<Answer>();
    FillStart start{.application_id = "app",
                    .task_id = "task",
                    .service_client = client(),
                    .fill_handle = std::make_shared<FillHandle>(Tokens{}),
                    .answers = std::move(receiver)};
    return {std::move(sender), make_fill_context(std::move(start))};
}

// --- is_terminal_result ---------------------------------------------------------------------

TEST(TerminalResult, OnlyOkTrueWithAnEndingStatusWord) {
    const struct {
        const char* reply;
        bool terminal;
    } cases[] = {
        {R"({"ok":true,"result":{"status":"completed"}})", true},
        {R"({"ok":true,"result":{"status":"failed"}})", true},
        {R"({"ok":true,"result":{"status":"cancelled"}})", true},
        {R"({"ok":"true","result":{"status":"completed"}})", false},
        {R"({"ok":1,"result":{"status":"completed"}})", false},
        {R"({"result":{"status":"completed"}})", false},
        {R"({"ok":true,"result":{"status":"Completed"}})", false},
        {R"({"ok":true,"result":{"status":"human_required"}})", false},
        {R"({"ok":true,"result":{"status":["completed"]}})", false},
        {R"({"ok":true,"result":"completed"})", false},
        {R"({"ok":true})", false},
        {R"([true,{"status":"completed"}])", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_terminal_result(parse(c.reply)), c.terminal) << c.reply;
}

// --- parse_needs ----------------------------------------------------------------------------

std::string needs_of(const std::string& needs, const std::string& extra = "") {
    return R"({"status":"human_required")" + extra + R"(,"needs":)" + needs + "}";
}

HumanNeed code(std::string fact_ref, CodePhase phase, std::optional<std::string> question,
               std::optional<std::uint64_t> epoch, bool retry) {
    return need::Code{CodeNeed{std::move(fact_ref), phase, std::move(question), epoch, retry}};
}

TEST(ParseNeeds, ReviewCodeFactsAndUnusableVerdicts) {
    const LoginRefs login{ref('1'), ref('2')};
    const std::string a = ref('a'), p = ref('b');
    const struct {
        const char* name;
        std::string result;
        bool with_login_refs;
        HumanNeed expected;
    } cases[] = {
        {"review wins over a passcode need",
         needs_of(R"([{"phase":"passcode","fact_ref":")" + p + R"("}])", R"(,"review":true)"),
         false, need::Review{}},
        {"review as a string is no review", R"({"status":"human_required","review":"true"})", false,
         need::Unusable{}},
        {"no needs", R"({"status":"human_required"})", false, need::Unusable{}},
        {"empty needs", needs_of("[]"), false, need::Unusable{}},
        {"needs not an array", needs_of(R"({"phase":"passcode"})"), false, need::Unusable{}},
        {"the first code need is taken, fact needs before it ignored",
         needs_of(R"([{"phase":"fact","fact_ref":")" + a +
                  R"("},{"phase":"passcode","fact_ref":")" + p +
                  R"(","hints":{"passcode_epoch":3}}])"),
         false, code(p, CodePhase::passcode, std::nullopt, 3, false)},
        {"a passcode need whose fact_ref is a number",
         needs_of(R"([{"phase":"fact","fact_ref":")" + a +
                  R"(","label":"A"},{"phase":"passcode","fact_ref":12}])"),
         false, need::Unusable{}},
        {"the code need's fact_ref form is not checked",
         needs_of(R"([{"phase":"passcode","fact_ref":"whatever"}])"), false,
         code("whatever", CodePhase::passcode, std::nullopt, std::nullopt, false)},
        {"passcode epoch 0 is present",
         needs_of(R"([{"phase":"passcode","fact_ref":")" + p +
                  R"(","hints":{"passcode_epoch":0}}])"),
         false, code(p, CodePhase::passcode, std::nullopt, 0, false)},
        {"passcode epoch -1 is none",
         needs_of(R"([{"phase":"passcode","fact_ref":")" + p +
                  R"(","hints":{"passcode_epoch":-1}}])"),
         false, code(p, CodePhase::passcode, std::nullopt, std::nullopt, false)},
        {"passcode epoch 1.5 is none",
         needs_of(R"([{"phase":"passcode","fact_ref":")" + p +
                  R"(","hints":{"passcode_epoch":1.5}}])"),
         false, code(p, CodePhase::passcode, std::nullopt, std::nullopt, false)},
        {"passcode epoch of digits in a string is none",
         needs_of(R"([{"phase":"passcode","fact_ref":")" + p +
                  R"(","hints":{"passcode_epoch":"4"}}])"),
         false, code(p, CodePhase::passcode, std::nullopt, std::nullopt, false)},
        {"largest passcode epoch",
         needs_of(R"([{"phase":"passcode","fact_ref":")" + p +
                  R"(","hints":{"passcode_epoch":18446744073709551615}}])"),
         false, code(p, CodePhase::passcode, std::nullopt, UINT64_MAX, false)},
        {"a passcode never shows its label",
         needs_of(R"([{"phase":"passcode","fact_ref":")" + p +
                  R"(","label":"Code sent to phone"}])"),
         false, code(p, CodePhase::passcode, std::nullopt, std::nullopt, false)},
        {"a security question asks its label and can never be resent",
         needs_of(R"([{"phase":"security_question","fact_ref":")" + p +
                  R"(","label":"First pet?","hints":{"passcode_epoch":4}}])"),
         false, code(p, CodePhase::security_question, "First pet?", std::nullopt, false)},
        {"a security question without a string label",
         needs_of(R"([{"phase":"security_question","fact_ref":")" + p + R"(","label":7}])"), false,
         code(p, CodePhase::security_question, std::nullopt, std::nullopt, false)},
        {"resent hint",
         needs_of(R"([{"phase":"passcode","fact_ref":")" + p + R"(","hints":{"resent":true}}])"),
         false, code(p, CodePhase::passcode, std::nullopt, std::nullopt, true)},
        {"last answer incorrect hint",
         needs_of(R"([{"phase":"security_question","fact_ref":")" + p +
                  R"(","hints":{"last_answer_incorrect":true}}])"),
         false, code(p, CodePhase::security_question, std::nullopt, std::nullopt, true)},
        {"hints false or not booleans",
         needs_of(R"([{"phase":"passcode","fact_ref":")" + p +
                  R"(","hints":{"resent":false,"last_answer_incorrect":"true"}}])"),
         false, code(p, CodePhase::passcode, std::nullopt, std::nullopt, false)},
        {"a phase word in capitals is a fact",
         needs_of(R"([{"phase":"Passcode","fact_ref":")" + a + R"(","label":"A"}])"), false,
         need::Facts{{"A"}, 1}},
        {"three facts, one without a label",
         needs_of(R"([{"fact_ref":")" + a + R"(","label":"A"},{"fact_ref":null},{"fact_ref":")" +
                  a + R"(","label":"C"}])"),
         false, need::Facts{{"A", "C"}, 3}},
        {"a credentials need",
         needs_of(R"([{"fact_ref":")" + a +
                  R"(","label":"A"},{"phase":"credentials","fact_ref":")" + p + R"("}])"),
         false, need::Unusable{}},
        {"a fact need for the username with login refs",
         needs_of(R"([{"fact_ref":")" + ref('1') + R"("}])"), true, need::Unusable{}},
        {"a fact need for the password with login refs",
         needs_of(R"([{"fact_ref":")" + ref('2') + R"("}])"), true, need::Unusable{}},
        {"the same need without login refs",
         needs_of(R"([{"fact_ref":")" + ref('1') + R"(","label":"User"}])"), false,
         need::Facts{{"User"}, 1}},
        {"a need to self-correct",
         needs_of(R"([{"fact_ref":")" + a + R"(","obtain":"host_self_correct"}])"), false,
         need::Unusable{}},
        {"another obtain word", needs_of(R"([{"fact_ref":")" + a + R"(","obtain":"ask_user"}])"),
         false, need::Facts{{}, 1}},
        {"a need without a fact_ref member", needs_of(R"([{"label":"A"}])"), false,
         need::Unusable{}},
        {"a need that is no object", needs_of(R"(["A"])"), false, need::Unusable{}},
    };
    for (const auto& c : cases) {
        const std::optional<LoginRefs> refs =
            c.with_login_refs ? std::optional<LoginRefs>(login) : std::nullopt;
        EXPECT_EQ(parse_needs(parse(c.result), refs), c.expected) << c.name;
    }
}

// --- readback -------------------------------------------------------------------------------

TEST(SummarizeReadback, CountsAndStatusWithOddShapes) {
    const struct {
        const char* name;
        std::optional<std::string> readback;
        std::optional<ReadbackSummary> expected;
    } cases[] = {
        {"no readback", std::nullopt, std::nullopt},
        {"not an object", R"("mismatch")", std::nullopt},
        {"status a number", R"({"status":7,"fields_written":3})", std::nullopt},
        {"status missing", R"({"fields_written":3})", std::nullopt},
        {"plain counts",
         R"({"status":"ok","fields_written":3,"fields_compared":2,"mismatches":[{},{}]})",
         ReadbackSummary{"ok", 3, 2, 2, {}, {}}},
        {"largest count", R"({"status":"ok","fields_written":18446744073709551615})",
         ReadbackSummary{"ok", UINT64_MAX, 0, 0, {}, {}}},
        {"counts that are no non-negative integers",
         R"({"status":"ok","fields_written":3.0,"fields_compared":-1,"mismatches":{"a":1}})",
         ReadbackSummary{"ok", 0, 0, 0, {}, {}}},
        {"counts in exponent form or strings",
         R"({"status":"ok","fields_written":1e2,"fields_compared":"2"})",
         ReadbackSummary{"ok", 0, 0, 0, {}, {}}},
        {"count past 2^64", R"({"status":"ok","fields_written":18446744073709551616})",
         ReadbackSummary{"ok", 0, 0, 0, {}, {}}},
    };
    for (const auto& c : cases) {
        const std::optional<json> readback =
            c.readback ? std::optional<json>(parse(*c.readback)) : std::nullopt;
        EXPECT_EQ(summarize_readback(readback), c.expected) << c.name;
    }
}

TEST(SummarizeReadback, KeptAndLeftRefsKeepFirstAppearanceWithoutRepeats) {
    const std::string a = ref('a'), b = ref('b'), c = ref('c'), d = ref('d');
    const std::string upper = "input:" + std::string(64, 'A');
    const json readback = parse(R"({"status":"mismatch","portal_kept":[)"
                                R"({"fact_ref":")" +
                                a +
                                R"(","different":false},)"
                                R"({"fact_ref":")" +
                                b +
                                R"(","different":true},)"
                                R"({"fact_ref":")" +
                                a +
                                R"(","different":false},)"
                                R"({"fact_ref":")" +
                                c +
                                R"("},)"
                                R"({"fact_ref":")" +
                                c +
                                R"(","different":null},)"
                                R"({"fact_ref":")" +
                                d +
                                R"(","different":"true"},)"
                                R"({"fact_ref":")" +
                                b +
                                R"(","different":false},)"
                                R"({"fact_ref":")" +
                                upper +
                                R"(","different":true},)"
                                R"({"fact_ref":")" +
                                upper +
                                R"("},)"
                                R"({"fact_ref":5},"stray",)"
                                R"({"fact_ref":")" +
                                b + R"(","different":true}]})");
    const auto summary = summarize_readback(readback);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->kept_refs, (std::vector<std::string>{a, c, d, b}));
    EXPECT_EQ(summary->left_refs, (std::vector<std::string>{b}));
    EXPECT_EQ(readback_refs(std::nullopt, true), std::vector<std::string>{});
    EXPECT_EQ(readback_refs(parse(R"({"portal_kept":{"fact_ref":"x"}})"), false),
              std::vector<std::string>{});
}

TEST(CollectFactRefs, MismatchRefsInOrderWithRepeats) {
    const std::string a = ref('a'), b = ref('b');
    const json readback =
        parse(R"({"mismatches":[{"fact_ref":")" + a + R"("},{"fact_ref":")" + b +
              R"("},{"fact_ref":"input:short"},{"other":1},7,{"fact_ref":")" + a + R"("}]})");
    EXPECT_EQ(collect_fact_refs(readback), (std::vector<std::string>{a, b, a}));
    EXPECT_TRUE(collect_fact_refs(std::nullopt).empty());
    EXPECT_TRUE(collect_fact_refs(parse(R"({"mismatches":{"fact_ref":"x"}})")).empty());
}

TEST(FactRef, Form) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {ref('0'), true},
        {"input:" + std::string(32, 'f') + std::string(32, '9'), true},
        {"input:" + std::string(63, 'a'), false},
        {"input:" + std::string(65, 'a'), false},
        {"input:" + std::string(63, 'a') + "A", false},
        {"input:" + std::string(63, 'a') + "g", false},
        {"Input:" + std::string(64, 'a'), false},
        {"input;" + std::string(64, 'a'), false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_fact_ref(c.text), c.valid) << c.text;
}

// --- failed statuses ------------------------------------------------------------------------

const FillFailure& failure_of(const FillStatus& status) {
    return std::get<status::Failed>(status).failure;
}

TEST(FailedStatusFromResult, CodeFormAndTraceFromTheResult) {
    auto holder = make_context();
    FillContext& context = holder.context;
    context.stage = FailureStage::portal;
    context.support_ref = "receipt-9";
    context.create = true;

    const struct {
        const char* name;
        const char* result;
        std::optional<FailureTrace> trace;
        std::optional<FailureCode> code;
        std::optional<std::string> form;
    } cases[] = {
        {"failed with a task ref and no run ref",
         R"({"status":"failed","task_ref":"task:1","failure_code":"portal_error","failure_form":"case-form_2"})",
         FailureTrace{"failed", "task:1", std::nullopt}, FailureCode::portal_error, "case-form_2"},
        {"all three refs", R"({"status":"completed","task_ref":"t.1","run_ref":"r_2"})",
         FailureTrace{"completed", "t.1", "r_2"}, std::nullopt, std::nullopt},
        {"none of the three", R"({"failure_code":{"site_slow":null}})", std::nullopt,
         FailureCode::site_slow, std::nullopt},
        {"refs that are no valid references",
         R"({"status":"human required","task_ref":"-t","run_ref":7})", std::nullopt, std::nullopt,
         std::nullopt},
        {"a form without a code", R"({"status":"failed","failure_form":"form"})",
         FailureTrace{"failed", std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
        {"not an object", R"("failed")", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const FillStatus status =
            failed_status_from_result(context, FailureReason::wait_ended, parse(c.result));
        const FillFailure expected{FailureReason::wait_ended,
                                   FailureStage::portal,
                                   c.code,
                                   c.form,
                                   "receipt-9",
                                   true,
                                   c.trace};
        EXPECT_EQ(failure_of(status), expected) << c.name;
    }
}

TEST(FillContext, StartingValues) {
    auto [sender, receiver] = async::unbounded_channel<Answer>();
    const auto handle = std::make_shared<FillHandle>(Tokens{});
    FillStart start{.application_id = "app-7",
                    .task_id = "task-8",
                    .show_browser = true,
                    .page_pdf_target = PagePdfTarget{"/tmp/folder", "page.pdf"},
                    .create = CreateMode::confirmed,
                    .service_client = client(),
                    .fill_handle = handle,
                    .answers = std::move(receiver)};
    const FillContext context = make_fill_context(std::move(start));

    EXPECT_FALSE(context.rejected_login);
    ASSERT_TRUE(context.page_pdf_target);
    EXPECT_EQ(context.page_pdf_target->folder, "/tmp/folder");
    EXPECT_EQ(context.page_pdf_target->file_name, "page.pdf");
    EXPECT_TRUE(context.show_browser);
    EXPECT_FALSE(context.support_ref);
    EXPECT_FALSE(context.as_of);
    EXPECT_FALSE(context.pending_final);
    EXPECT_FALSE(context.review_readback);
    EXPECT_EQ(context.call_context.application_id, "app-7");
    EXPECT_EQ(context.call_context.task_id, "task-8");
    EXPECT_EQ(context.fill_handle, handle);
    EXPECT_FALSE(context.create);
    EXPECT_FALSE(context.next_is_fill);
    EXPECT_FALSE(context.cancel_pending);
    EXPECT_FALSE(context.ended_in_wait);
    EXPECT_EQ(context.create_mode, CreateMode::confirmed);
    EXPECT_EQ(context.stage, FailureStage::before);

    // The context holds the one receiving end: an answer sent now is there to read.
    EXPECT_TRUE(sender.send(answer::Finish{}));
}

TEST(FillContext, HashKeysAreFreshForEveryFill) {
    const auto first = make_context();
    const auto second = make_context();
    const auto& a = first.context.hash_keys;
    const auto& b = second.context.hash_keys;
    EXPECT_FALSE(a[0] == b[0] && a[1] == b[1]);
    EXPECT_FALSE(a[0] == 0 && a[1] == 0);
}

TEST(FailedStatus, CommonFieldsFromTheContext) {
    auto holder = make_context();
    FillContext& context = holder.context;
    // Before the first payload: no support_ref, not a creation, stage before.
    EXPECT_EQ(failure_of(failed_status(FailureReason::network, context)),
              (FillFailure{FailureReason::network, FailureStage::before, std::nullopt, std::nullopt,
                           std::nullopt, false, std::nullopt}));

    context.stage = FailureStage::after_code;
    context.support_ref = "receipt-1";
    context.create = true;
    context.as_of = "2024-01-01";
    EXPECT_EQ(failure_of(failed_status(FailureReason::lost, context)),
              (FillFailure{FailureReason::lost, FailureStage::after_code, std::nullopt,
                           std::nullopt, "receipt-1", true, std::nullopt}));
}

} // namespace
} // namespace pellora::portal
