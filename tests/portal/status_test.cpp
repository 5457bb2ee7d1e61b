// The fill status's JSON form and the readers of answers, tokens and start options.
#include "portal/status.hpp"

#include <gtest/gtest.h>

namespace pellora::portal {
namespace {

using nlohmann::json;

// Statuses are compared as dumped JSON text, so key order, explicit nulls and number spelling are
// all part of what is checked. In the other direction, parsed JSON goes through a reader that must
// give either the right value or one exact message. The readers accept an object form, and some
// also an array form whose length is strict. The tests are tables of cases that share no state, so
// they can run in any order, and a failing row is identified by its traced text.
std::string written(const FillStatus& status, const std::optional<PagePdf>& pdf = std::nullopt) {
    return write_fill_status(status, pdf).dump();
}

// The three counts differ (7 written, 6 compared, 1 mismatch), so swapped fields would show. One
// reference list is filled and the other empty, to cover both array forms.
ReadbackSummary sample_readback() {
    return {"complete", 7, 6, 1, {"input:aa"}, {}};
}

TEST(FillStatusJson, EveryVariantInItsExactForm) {
    // Sets each optional field of a failure, apart from the trace's middle reference, which shows
    // that a null can also stand inside the trace object. The plain failure in the table is its
    // counterpart: there the whole trace is null and create is false.
    const FillFailure full_failure{FailureReason::fill_failed,
                                   FailureStage::after_code,
                                   travik::FailureCode::login_locked,
                                   "login-form",
                                   "rcpt-1",
                                   true,
                                   FailureTrace{"wait", std::nullopt, "run-9"}};
    // Keys must come out in the order written here. A plain nlohmann::json object sorts its keys,
    // which would put "page_pdf" before "state". Unset optional fields appear as null instead of
    // being left out, so a reader finds the same keys for a given state. The facts count
    // 18446744073709551615 is the largest 64-bit unsigned value: through a signed type it would
    // turn negative, and through a double it would lose digits. A default readback in a mismatch
    // is still an object with empty and zero fields, unlike the null of a review without one.
    const struct {
        FillStatus status;
        std::string expected;
    } cases[] = {
        {status::Starting{}, R"({"state":"starting","page_pdf":null})"},
        {status::Creating{}, R"({"state":"creating","page_pdf":null})"},
        {status::Filling{}, R"({"state":"filling","page_pdf":null})"},
        {status::Reconnecting{}, R"({"state":"reconnecting","page_pdf":null})"},
        {status::NeedsLogin{LoginReason::missing},
         R"({"state":"needs_login","reason":"missing","page_pdf":null})"},
        {status::NeedsLogin{LoginReason::rejected},
         R"({"state":"needs_login","reason":"rejected","page_pdf":null})"},
        {status::NeedsCode{CodePhase::passcode, std::nullopt, true, false},
         R"({"state":"needs_code","phase":"passcode","question":null,"can_resend":true,"retry":false,"page_pdf":null})"},
        {status::NeedsCode{CodePhase::security_question, "First pet?", false, true},
         R"({"state":"needs_code","phase":"security_question","question":"First pet?","can_resend":false,"retry":true,"page_pdf":null})"},
        {status::NeedsFacts{0, {}, std::nullopt},
         R"({"state":"needs_facts","count":0,"labels":[],"support_ref":null,"page_pdf":null})"},
        {status::NeedsFacts{18446744073709551615u, {"Birth date", "Town"}, "rcpt-1"},
         R"({"state":"needs_facts","count":18446744073709551615,"labels":["Birth date","Town"],"support_ref":"rcpt-1","page_pdf":null})"},
        {status::Review{},
         R"({"state":"review","readback":null,"as_of":null,"payload_receipt_id":null,"page_pdf":null})"},
        {status::Review{sample_readback(), "2024-05-01", "rcpt-1"},
         R"({"state":"review","readback":{"status":"complete","written":7,"compared":6,"mismatches":1,"kept_refs":["input:aa"],"left_refs":[]},"as_of":"2024-05-01","payload_receipt_id":"rcpt-1","page_pdf":null})"},
        {status::Done{},
         R"({"state":"done","readback":null,"as_of":null,"payload_receipt_id":null,"page_pdf":null})"},
        {status::Mismatch{ReadbackSummary{}, std::nullopt, std::nullopt, {}},
         R"({"state":"mismatch","readback":{"status":"","written":0,"compared":0,"mismatches":0,"kept_refs":[],"left_refs":[]},"as_of":null,"payload_receipt_id":null,"mismatch_refs":[],"page_pdf":null})"},
        {status::Mismatch{sample_readback(), "2024-05-01", "rcpt-1", {"input:bb", "input:cc"}},
         R"({"state":"mismatch","readback":{"status":"complete","written":7,"compared":6,"mismatches":1,"kept_refs":["input:aa"],"left_refs":[]},"as_of":"2024-05-01","payload_receipt_id":"rcpt-1","mismatch_refs":["input:bb","input:cc"],"page_pdf":null})"},
        {status::Failed{FillFailure{FailureReason::lost, FailureStage::before}},
         R"({"state":"failed","reason":"lost","stage":"before","code":null,"form":null,"support_ref":null,"create":false,"trace":null,"page_pdf":null})"},
        {status::Failed{full_failure},
         R"({"state":"failed","reason":"fill_failed","stage":"after_code","code":"login_locked","form":"login-form","support_ref":"rcpt-1","create":true,"trace":{"ended":"wait","task_ref":null,"run_ref":"run-9"},"page_pdf":null})"},
        {status::Cancelled{}, R"({"state":"cancelled","page_pdf":null})"},
        {status::CreateUnconfirmed{},
         R"({"state":"create_unconfirmed","issued_at":null,"page_pdf":null})"},
        {status::CreateUnconfirmed{"2024-05-01T10:00:00Z"},
         R"({"state":"create_unconfirmed","issued_at":"2024-05-01T10:00:00Z","page_pdf":null})"},
        {status::CreateNeedsConfirmation{},
         R"({"state":"create_needs_confirmation","page_pdf":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(written(c.status), c.expected);
    }
}

// The words are part of the JSON form, so renaming an enumerator must not change them. Of the
// stages, "before" is covered by the plain failure in the table of variants.
TEST(FillStatusJson, WordsOfEveryReasonAndStage) {
    // A reason added to the enum needs a row here as well; nothing in this list notices a missing
    // one.
    const std::pair<FailureReason, std::string_view> reasons[] = {
        {FailureReason::not_open, "not_open"},
        {FailureReason::not_ready, "not_ready"},
        {FailureReason::executor_missing, "executor_missing"},
        {FailureReason::executor_incompatible, "executor_incompatible"},
        {FailureReason::fill_failed, "fill_failed"},
        {FailureReason::wait_ended, "wait_ended"},
        {FailureReason::lost, "lost"},
        {FailureReason::service, "service"},
        {FailureReason::network, "network"},
        {FailureReason::internal, "internal"},
    };
    for (const auto& [reason, word] : reasons)
        EXPECT_EQ(failure_reason_word(reason), word);
    EXPECT_EQ(failure_stage_word(FailureStage::portal), "portal");
    EXPECT_EQ(failure_stage_word(FailureStage::after_code), "after_code");
}

// The page PDF is the last key whatever the state, after all of the state's own fields.
TEST(FillStatusJson, PagePdfFollowsTheFields) {
    EXPECT_EQ(written(status::Done{}, PagePdf{"/home/u/Downloads/case.pdf", 3}),
              R"({"state":"done","readback":null,"as_of":null,"payload_receipt_id":null,)"
              R"("page_pdf":{"path":"/home/u/Downloads/case.pdf","pages":3}})");
    // 4294967295 is the largest 32-bit unsigned value; a signed 32-bit page count would print it
    // as -1. The relative path is written as given.
    EXPECT_EQ(written(status::Filling{}, PagePdf{"a.pdf", 4294967295u}),
              R"({"state":"filling","page_pdf":{"path":"a.pdf","pages":4294967295}})");
}

TEST(FillStatus, FinishedSplit) {
    // A review is unfinished: the fill still waits for an answer or an outcome, just as it does
    // for a login, a code or facts.
    const FillStatus unfinished[] = {
        status::Starting{},   status::Creating{},  status::Filling{},    status::Reconnecting{},
        status::NeedsLogin{}, status::NeedsCode{}, status::NeedsFacts{}, status::Review{}};
    // Both create outcomes belong here although their names suggest that something is still open:
    // the fill itself has ended, and going on takes a new start.
    const FillStatus finished[] = {
        status::Done{},      status::Mismatch{},          status::Failed{},
        status::Cancelled{}, status::CreateUnconfirmed{}, status::CreateNeedsConfirmation{}};
    for (const auto& s : unfinished)
        EXPECT_FALSE(is_finished(s)) << state_word(s);
    for (const auto& s : finished)
        EXPECT_TRUE(is_finished(s)) << state_word(s);
}

// --- answers --------------------------------------------------------------------------------

TEST(ReadAnswer, AcceptedForms) {
    // The object form is lenient: keys may come in either order, unknown keys are ignored, and a
    // value beside a kind that takes none is not even checked for its type, as with the 5 of
    // "relogin". An empty code is accepted as a code. The array form puts the kind first and
    // carries a value only for a code.
    const struct {
        const char* text;
        // Position of the alternative in the answer variant, from 0 for a code to 4 for cancel.
        // Reordering the variant's alternatives breaks these numbers even if the reader is right.
        std::size_t variant;
        // Compared only when the answer is a code; the other rows leave it empty.
        std::string code;
    } cases[] = {
        {R"({"kind":"code","value":"123456"})", 0, "123456"},
        {R"({"value":"","kind":"code"})", 0, ""},
        {R"({"kind":"code","value":"9","extra":[1,2]})", 0, "9"},
        {R"({"kind":"resend"})", 1, ""},
        {R"({"kind":"relogin","value":5})", 2, ""},
        {R"({"kind":"finish"})", 3, ""},
        {R"({"kind":"cancel"})", 4, ""},
        {R"(["code","4711"])", 0, "4711"},
        {R"(["resend"])", 1, ""},
        {R"(["cancel"])", 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto answer = read_answer(json::parse(c.text));
        ASSERT_TRUE(answer) << answer.error();
        // Checked before the code's value, so a code row read as some other kind fails here
        // instead of silently skipping the comparison below.
        EXPECT_EQ(answer->index(), c.variant);
        if (auto* code = std::get_if<answer::Code>(&*answer)) {
            EXPECT_EQ(code->value.view(), c.code);
        }
    }
}

TEST(ReadAnswer, RefusedFormsWithTheReadersMessage) {
    // An absent value and a null one give different messages: "missing field" against a type
    // error. The kind is matched with its letter case, so "Cancel" is unknown, and the message
    // repeats the word received. In an array the kind decides the length: "code" needs two
    // elements and "finish" just one, so even a null after "finish" is refused. An empty array has
    // no kind to decide by and gets a message of its own.
    const struct {
        const char* text;
        std::string error;
    } cases[] = {
        {R"({"kind":"code"})", "missing field `value`"},
        {R"({"kind":"code","value":1234})",
         "invalid type for `value`: an integer, expected a string"},
        {R"({"kind":"code","value":null})", "invalid type for `value`: null, expected a string"},
        {R"({"value":"1"})", "missing field `kind`"},
        {R"({"kind":3})", "invalid type for `kind`: an integer, expected a string"},
        {R"({"kind":"Cancel"})",
         "unknown variant `Cancel`, expected one of `code`, `resend`, `relogin`, `finish`, "
         "`cancel`"},
        {R"(["code"])", "invalid length 1, expected an array of the kind and its value"},
        {R"(["code","1","2"])", "invalid length 3, expected an array of the kind and its value"},
        {R"(["finish",null])", "invalid length 2, expected an array of the kind alone"},
        {R"([])", "invalid length 0, expected an array of a kind and, for a code, its value"},
        {R"([7])", "invalid type for `kind`: an integer, expected a string"},
        {R"("cancel")", "invalid type: a string, expected an answer object or array"},
        {R"(null)", "invalid type: null, expected an answer object or array"},
        {R"(true)", "invalid type: a boolean, expected an answer object or array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto answer = read_answer(json::parse(c.text));
        ASSERT_FALSE(answer);
        // The whole text is compared, so rewording a message in the reader means changing its row
        // too.
        EXPECT_EQ(answer.error(), c.error);
    }
}

// --- tokens ---------------------------------------------------------------------------------

TEST(ReadTokens, AcceptedForms) {
    // Keys identify the tokens in an object, in any order and with extra keys ignored. In an array
    // only the position does: lumero first, then travik. Swapping the two would raise no type
    // error, as both are strings.
    const char* forms[] = {
        R"({"lumero":"L-tok","travik":"T-tok"})",
        R"({"travik":"T-tok","lumero":"L-tok","user":"someone"})",
        R"(["L-tok","T-tok"])",
    };
    for (const char* text : forms) {
        SCOPED_TRACE(text);
        auto tokens = read_tokens(json::parse(text));
        ASSERT_TRUE(tokens) << tokens.error();
        EXPECT_EQ(tokens->lumero.view(), "L-tok");
        EXPECT_EQ(tokens->travik.view(), "T-tok");
    }
}

TEST(ReadTokens, RefusedFormsNeverEchoAToken) {
    // Messages may name the field, the type found or the length, but never the value. This differs
    // from the readers of answers and create modes, which repeat an unknown word. Each string
    // token in the table contains "secret", which makes an echo easy to find.
    const struct {
        const char* text;
        std::string error;
    } cases[] = {
        {R"({"lumero":"secret-L"})", "missing field `travik`"},
        {R"({"travik":"secret-T"})", "missing field `lumero`"},
        {R"({"lumero":"secret-L","travik":7})",
         "invalid type for `travik`: an integer, expected a string"},
        {R"({"lumero":null,"travik":"secret-T"})",
         "invalid type for `lumero`: null, expected a string"},
        {R"(["secret-L","secret-T","secret-X"])",
         "invalid length 3, expected an array of two strings"},
        {R"(["secret-L"])", "invalid length 1, expected an array of two strings"},
        {R"(["secret-L",["secret-T"]])", "invalid type for `travik`: an array, expected a string"},
        {R"("secret-L")",
         "invalid type: a string, expected tokens as an object or an array of two strings"},
        {R"(12)", "invalid type: an integer, expected tokens as an object or an array of two "
                  "strings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto tokens = read_tokens(json::parse(c.text));
        ASSERT_FALSE(tokens);
        EXPECT_EQ(tokens.error(), c.error);
        // Looks redundant after the exact comparison, but still fails if someone updates both the
        // reader and the expected text so that a token appears in the message.
        EXPECT_EQ(tokens.error().find("secret"), std::string::npos);
    }
}

// --- start options --------------------------------------------------------------------------

TEST(ReadCreateMode, WordsAndOneKeyObjects) {
    // A mode is either a bare word or an object whose single key is the word and whose value is
    // null; both forms give the same result.
    const std::pair<const char*, CreateMode> accepted[] = {
        {R"("ask")", CreateMode::ask},        {R"("confirmed")", CreateMode::confirmed},
        {R"("again")", CreateMode::again},    {R"({"again":null})", CreateMode::again},
        {R"({"ask":null})", CreateMode::ask},
    };
    for (const auto& [text, mode] : accepted) {
        SCOPED_TRACE(text);
        auto read = read_create_mode(json::parse(text));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, mode);
    }
    // The object form is strict where the answer reader is lenient: no extra key is ignored. Two
    // keys are refused by their number although both are known words, and a known key with a value
    // other than null is a type error. An array is not a third form, even with one valid word in
    // it.
    const std::pair<const char*, std::string> refused[] = {
        {R"("Ask")", "unknown variant `Ask`, expected one of `ask`, `confirmed`, `again`"},
        {R"({"later":null})", "unknown variant `later`, expected one of `ask`, `confirmed`, "
                              "`again`"},
        {R"({"again":true})", "invalid type for `again`: a boolean, expected null"},
        {R"({})", "invalid value: an object with 0 keys, expected a create mode as an object "
                  "with exactly one key"},
        {R"({"ask":null,"again":null})", "invalid value: an object with 2 keys, expected a "
                                         "create mode as an object with exactly one key"},
        {R"(["ask"])", "invalid type: an array, expected a create mode"},
        {R"(1)", "invalid type: an integer, expected a create mode"},
    };
    for (const auto& [text, error] : refused) {
        SCOPED_TRACE(text);
        auto read = read_create_mode(json::parse(text));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), error);
    }
}

TEST(ReadStartOptions, AcceptedForms) {
    // Only the page PDF may be left out of an object, and leaving it out means the same as null.
    // An array has no names to go by, so its null must be written to keep the create mode in third
    // place. The create mode can take its object form inside the options. The file name keeps its
    // letter case, as "Case.PDF" shows.
    const struct {
        const char* text;
        bool show_browser;
        std::optional<std::string> page_pdf;
        CreateMode create;
    } cases[] = {
        {R"({"show_browser":true,"create":"ask"})", true, std::nullopt, CreateMode::ask},
        {R"({"show_browser":false,"page_pdf":null,"create":"confirmed"})", false, std::nullopt,
         CreateMode::confirmed},
        {R"({"show_browser":false,"page_pdf":"Case.PDF","create":{"again":null},"x":1})", false,
         "Case.PDF", CreateMode::again},
        {R"([true,"a.pdf","again"])", true, "a.pdf", CreateMode::again},
        {R"([false,null,"ask"])", false, std::nullopt, CreateMode::ask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto options = read_start_options(json::parse(c.text));
        ASSERT_TRUE(options) << options.error();
        EXPECT_EQ(options->show_browser, c.show_browser);
        // Compares the optionals themselves, so an absent name and an empty one would count as
        // different.
        EXPECT_EQ(options->page_pdf, c.page_pdf);
        EXPECT_EQ(options->create, c.create);
    }
}

TEST(ReadStartOptions, RefusedForms) {
    // Nothing is converted to a boolean: both 1 and "yes" are refused for show_browser. Two array
    // elements are too few even when the missing one is at the end, and a fourth is not ignored,
    // although an extra key in an object is. An unknown create word gives the same message here as
    // in the create mode's own reader, without naming the field.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"create":"ask"})", "missing field `show_browser`"},
        {R"({"show_browser":true})", "missing field `create`"},
        {R"({"show_browser":"yes","create":"ask"})",
         "invalid type for `show_browser`: a string, expected a boolean"},
        {R"({"show_browser":1,"create":"ask"})",
         "invalid type for `show_browser`: an integer, expected a boolean"},
        {R"({"show_browser":true,"page_pdf":3,"create":"ask"})",
         "invalid type for `page_pdf`: an integer, expected a string or null"},
        {R"({"show_browser":true,"create":"later"})",
         "unknown variant `later`, expected one of `ask`, `confirmed`, `again`"},
        {R"([true,"a.pdf"])",
         "invalid length 2, expected an array of show_browser, page_pdf and create"},
        {R"([true,null,"ask",1])",
         "invalid length 4, expected an array of show_browser, page_pdf and create"},
        {R"("ask")",
         "invalid type: a string, expected start options as an object or an array of three"},
        {R"(null)", "invalid type: null, expected start options as an object or an array of "
                    "three"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto options = read_start_options(json::parse(text));
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error(), error);
    }
}

} // namespace
} // namespace pellora::portal
