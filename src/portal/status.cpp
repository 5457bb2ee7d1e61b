/*
 * Turns fill statuses into JSON for the user interface and reads answers, tokens and start options
 * back from it. Writing sets the state word, lets a visitor append the variant's own fields to the
 * same object, and ends with the page PDF. Reading accepts an object or array form for answers,
 * tokens and start options: both are reduced to pointers to the members, which shared field
 * readers then check, so the two forms meet the same type rules. Word tables tie the texts to enum
 * values and variant positions, so their order is part of the logic.
 */
#include "portal/status.hpp"

#include <array>
#include <cstddef>

namespace pellora::portal {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Looked up by the variant's index, so the order must be that of FillStatus: NeedsCode is
// alternative 5 and entry 5 is "needs_code".
constexpr std::array<std::string_view, 14> k_state_words = {
    "starting",
    "creating",
    "filling",
    "reconnecting",
    "needs_login",
    "needs_code",
    "needs_facts",
    "review",
    "done",
    "mismatch",
    "failed",
    "cancelled",
    "create_unconfirmed",
    "create_needs_confirmation",
};
// Catches a variant added without its word, or the reverse. It compares counts only, so two
// swapped words would still compile and must be kept in order by hand.
static_assert(k_state_words.size() == std::variant_size_v<FillStatus>);

// Looked up by the numeric value of FailureReason: wait_ended is 5 and so is its word's position.
// An enumerator inserted in the middle needs its word at the same place, or the later reasons are
// reported under their neighbour's word.
constexpr std::array<std::string_view, 10> k_failure_reason_words = {
    "not_open",
    "not_ready",
    "executor_missing",
    "executor_incompatible",
    "fill_failed",
    "wait_ended",
    "lost",
    "service",
    "network",
    "internal",
};

// The positions are the case numbers in answer_of_kind, and read_answer takes entry 0 to be the
// one kind that carries a value. Reordering the words means changing both.
constexpr std::array<std::string_view, 5> k_answer_words = {"code", "resend", "relogin", "finish",
                                                            "cancel"};
// Used in both directions: create_mode_word indexes it with the enum value, and read_create_mode
// casts a found position back to the enum. The order must therefore equal that of CreateMode.
constexpr std::array<std::string_view, 3> k_create_words = {"ask", "confirmed", "again"};

// --- writing --------------------------------------------------------------------------------

ordered_json optional_text(const std::optional<std::string>& text) {
    // Both branches are spelled out as ordered_json because the conditional operator needs one
    // common type.
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json text_list(const std::vector<std::string>& texts) {
    // Created as an array explicitly: a default-constructed value is null, and an empty list has
    // to come out as [] instead.
    ordered_json out = ordered_json::array();
    for (const auto& text : texts)
        out.push_back(text);
    return out;
}

ordered_json optional_readback(const std::optional<ReadbackSummary>& readback) {
    return readback ? write_readback_summary(*readback) : ordered_json(nullptr);
}

// No trace gives null, while a trace with nothing filled in gives an object of three nulls, so a
// reader can tell the two apart.
ordered_json write_trace(const std::optional<FailureTrace>& trace) {
    if (!trace)
        return nullptr;
    ordered_json out = ordered_json::object();
    out["ended"] = optional_text(trace->ended);
    out["task_ref"] = optional_text(trace->task_ref);
    out["run_ref"] = optional_text(trace->run_ref);
    return out;
}

// Shared by review, done and mismatch, which keeps these three members alike in name and order
// across those states.
void write_outcome_fields(ordered_json& out, const std::optional<ReadbackSummary>& readback,
                          const std::optional<std::string>& as_of,
                          const std::optional<std::string>& payload_receipt_id) {
    out["readback"] = optional_readback(readback);
    out["as_of"] = optional_text(as_of);
    out["payload_receipt_id"] = optional_text(payload_receipt_id);
}

// The variant's own fields, in their declared order, after `state`.
struct FieldWriter {
    // The object being built, borrowed for the visit. ordered_json keeps insertion order, so the
    // order of the assignments below is the order of the members in the reply.
    ordered_json& out;

    void operator()(const status::Starting&) const {}
    void operator()(const status::Creating&) const {}
    void operator()(const status::Filling&) const {}
    void operator()(const status::Reconnecting&) const {}
    void operator()(const status::NeedsLogin& s) const {
        out["reason"] = login_reason_word(s.reason);
    }
    void operator()(const status::NeedsCode& s) const {
        out["phase"] = code_phase_word(s.phase);
        out["question"] = optional_text(s.question);
        out["can_resend"] = s.can_resend;
        out["retry"] = s.retry;
    }
    void operator()(const status::NeedsFacts& s) const {
        out["count"] = s.count;
        out["labels"] = text_list(s.labels);
        out["support_ref"] = optional_text(s.support_ref);
    }
    void operator()(const status::Review& s) const {
        write_outcome_fields(out, s.readback, s.as_of, s.payload_receipt_id);
    }
    void operator()(const status::Done& s) const {
        write_outcome_fields(out, s.readback, s.as_of, s.payload_receipt_id);
    }
    void operator()(const status::Mismatch& s) const {
        // The readback is not optional in this variant. It converts to a filled optional here, so
        // a mismatch writes the object and never null.
        write_outcome_fields(out, s.readback, s.as_of, s.payload_receipt_id);
        out["mismatch_refs"] = text_list(s.mismatch_refs);
    }
    void operator()(const status::Failed& s) const {
        const FillFailure& f = s.failure;
        out["reason"] = failure_reason_word(f.reason);
        out["stage"] = failure_stage_word(f.stage);
        out["code"] =
            f.code ? ordered_json(travik::failure_code_word(*f.code)) : ordered_json(nullptr);
        out["form"] = optional_text(f.form);
        out["support_ref"] = optional_text(f.support_ref);
        out["create"] = f.create;
        out["trace"] = write_trace(f.trace);
    }
    void operator()(const status::Cancelled&) const {}
    void operator()(const status::CreateUnconfirmed& s) const {
        out["issued_at"] = optional_text(s.issued_at);
    }
    void operator()(const status::CreateNeedsConfirmation&) const {}
};

// --- reading --------------------------------------------------------------------------------
// The messages name what was found by its kind only, never by its value: a misplaced token must
// not end up in an error text.

std::string_view kind_of(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "a boolean";
    // The parser stores 3 as unsigned and -3 as signed; both are plain integers to whoever reads
    // the message.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "an integer";
    case json::value_t::number_float:
        return "a floating point number";
    case json::value_t::string:
        return "a string";
    case json::value_t::array:
        return "an array";
    case json::value_t::object:
        return "an object";
    default:
        return "an unsupported value";
    }
}

std::string invalid_type(const json& value, std::string_view expected) {
    return "invalid type: " + std::string(kind_of(value)) + ", expected " + std::string(expected);
}

// Like invalid_type, but for a value with a known field name: a 7 given for travik reads "invalid
// type for `travik`: an integer, expected a string".
std::string invalid_field_type(std::string_view field, const json& value,
                               std::string_view expected) {
    return "invalid type for `" + std::string(field) + "`: " + std::string(kind_of(value)) +
           ", expected " + std::string(expected);
}

std::string missing_field(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

template <std::size_t N>
std::string unknown_variant(std::string_view word, const std::array<std::string_view, N>& words) {
    std::string message = "unknown variant `" + std::string(word) + "`, expected one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0)
            message += ", ";
        message += "`" + std::string(words[i]) + "`";
    }
    return message;
}

// Compares exactly, letter case included: "again" is found at 2 in the create words, "Again" is
// not found.
template <std::size_t N>
std::optional<std::size_t> word_index(std::string_view word,
                                      const std::array<std::string_view, N>& words) {
    for (std::size_t i = 0; i < N; ++i)
        if (words[i] == word)
            return i;
    return std::nullopt;
}

// The member of an object, or nullptr.
const json* member(const json& object, std::string_view key) {
    // A member that holds null still yields a pointer, to a JSON null. Only a missing key yields
    // nullptr, which lets the field readers report "missing field" and "invalid type" separately.
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A string that is a secret, taken straight into wiping storage.
Result<SecretString> read_secret_field(const json* value, std::string_view field) {
    if (!value)
        return fail(missing_field(field));
    // Must stay ahead of get_ref, which throws when the value is not a string.
    if (!value->is_string())
        return fail(invalid_field_type(field, *value, "a string"));
    // get_ref reads the text in place; get would first build one more ordinary string holding the
    // secret.
    return SecretString(value->get_ref<const std::string&>());
}

Result<bool> read_bool_field(const json* value, std::string_view field) {
    if (!value)
        return fail(missing_field(field));
    // No conversion is attempted: 1 and "true" are refused like any other value that is not a
    // boolean.
    if (!value->is_boolean())
        return fail(invalid_field_type(field, *value, "a boolean"));
    return value->get<bool>();
}

// Missing or null: none; a string: the name.
Result<std::optional<std::string>> read_optional_text_field(const json* value,
                                                            std::string_view field) {
    if (!value || value->is_null())
        return std::optional<std::string>();
    if (!value->is_string())
        return fail(invalid_field_type(field, *value, "a string or null"));
    return std::optional<std::string>(value->get<std::string>());
}

// The value is looked at only for a code. An object such as {"kind": "cancel", "value": 5} is
// therefore read as a plain cancel, and a code without a value fails with "missing field `value`".
Result<Answer> answer_of_kind(const json* kind, const json* value) {
    if (!kind)
        return fail(missing_field("kind"));
    if (!kind->is_string())
        return fail(invalid_field_type("kind", *kind, "a string"));
    const auto& word = kind->get_ref<const std::string&>();
    const auto index = word_index(word, k_answer_words);
    if (!index)
        return fail(unknown_variant(word, k_answer_words));
    switch (*index) {
    case 0:
        return Answer(answer::Code{PELLORA_TRY(read_secret_field(value, "value"))});
    case 1:
        return Answer(answer::Resend{});
    case 2:
        return Answer(answer::Relogin{});
    case 3:
        return Answer(answer::Finish{});
    // Reached only by position 4, "cancel", since word_index returns nothing beyond the table.
    default:
        return Answer(answer::Cancel{});
    }
}

} // namespace

std::string_view state_word(const FillStatus& status) {
    return k_state_words[status.index()];
}

std::string_view login_reason_word(LoginReason reason) {
    return reason == LoginReason::missing ? "missing" : "rejected";
}

std::string_view code_phase_word(CodePhase phase) {
    return phase == CodePhase::passcode ? "passcode" : "security_question";
}

std::string_view failure_reason_word(FailureReason reason) {
    return k_failure_reason_words[static_cast<std::size_t>(reason)];
}

std::string_view failure_stage_word(FailureStage stage) {
    switch (stage) {
    case FailureStage::before:
        return "before";
    case FailureStage::portal:
        return "portal";
    case FailureStage::after_code:
        return "after_code";
    }
    // Reached only by a number outside the enumeration. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point out a new stage.
    return "before";
}

nlohmann::ordered_json write_readback_summary(const ReadbackSummary& readback) {
    ordered_json out = ordered_json::object();
    out["status"] = readback.status;
    out["written"] = readback.written;
    out["compared"] = readback.compared;
    out["mismatches"] = readback.mismatches;
    out["kept_refs"] = text_list(readback.kept_refs);
    out["left_refs"] = text_list(readback.left_refs);
    return out;
}

nlohmann::ordered_json write_fill_status(const FillStatus& status,
                                         const std::optional<PagePdf>& page_pdf) {
    ordered_json out = ordered_json::object();
    out["state"] = state_word(status);
    // Runs between the two fixed members, which puts the variant's fields in the middle: a
    // rejected login without a page PDF gives {"state": "needs_login", "reason": "rejected",
    // "page_pdf": null}.
    std::visit(FieldWriter{out}, status);
    out["page_pdf"] = page_pdf ? travik::write_page_pdf(*page_pdf) : ordered_json(nullptr);
    return out;
}

Result<Answer> read_answer(const nlohmann::json& value) {
    if (value.is_object())
        return answer_of_kind(member(value, "kind"), member(value, "value"));
    if (value.is_array()) {
        // Has to come before value[0] is touched, as indexing past the end of a const array is
        // undefined.
        if (value.empty())
            return fail(invalid_length(0, "an array of a kind and, for a code, its value"));
        // A first element that is not a string counts as no code here, so [5] passes the length
        // check and answer_of_kind then reports the wrong type of the kind.
        const bool is_code =
            value[0].is_string() && value[0].get_ref<const std::string&>() == k_answer_words[0];
        const std::size_t expected = is_code ? 2 : 1;
        // ["code"] fails with length 1 and ["cancel", null] with length 2, so unlike the object
        // form the array allows no surplus value. The lower bound matters only for a code, because
        // an empty array has already been refused.
        if (value.size() > expected || (is_code && value.size() < expected))
            return fail(invalid_length(value.size(), is_code ? "an array of the kind and its value"
                                                             : "an array of the kind alone"));
        return answer_of_kind(&value[0], is_code ? &value[1] : nullptr);
    }
    return fail(invalid_type(value, "an answer object or array"));
}

Result<Tokens> read_tokens(const nlohmann::json& value) {
    if (value.is_object()) {
        // The fields are read one after the other and the first error ends the call: an empty
        // object reports lumero, and travik is reported only once lumero is in order.
        auto lumero = PELLORA_TRY(read_secret_field(member(value, "lumero"), "lumero"));
        auto travik = PELLORA_TRY(read_secret_field(member(value, "travik"), "travik"));
        return Tokens{std::move(lumero), std::move(travik)};
    }
    if (value.is_array()) {
        // The exact length makes both index accesses below valid, so the array form can fail on a
        // type but not on a missing field.
        if (value.size() != 2)
            return fail(invalid_length(value.size(), "an array of two strings"));
        auto lumero = PELLORA_TRY(read_secret_field(&value[0], "lumero"));
        auto travik = PELLORA_TRY(read_secret_field(&value[1], "travik"));
        return Tokens{std::move(lumero), std::move(travik)};
    }
    return fail(invalid_type(value, "tokens as an object or an array of two strings"));
}

std::string_view create_mode_word(CreateMode mode) {
    return k_create_words[static_cast<std::size_t>(mode)];
}

Result<CreateMode> read_create_mode(const nlohmann::json& value) {
    // Points at text inside the JSON value, either the string itself or the object's single key,
    // so it is usable only while the caller's value lives.
    const std::string* word = nullptr;
    if (value.is_string()) {
        word = value.get_ptr<const std::string*>();
    } else if (value.is_object()) {
        // Also turns away the empty object, without which begin() would have no member to refer
        // to.
        if (value.size() != 1)
            return fail("invalid value: an object with " + std::to_string(value.size()) +
                        " keys, expected a create mode as an object with exactly one key");
        word = &value.begin().key();
        // The null check applies to known words only. {"again": 5} is an invalid type for `again`,
        // while an unknown key falls through to the unknown-variant error whatever it holds.
        if (word_index(*word, k_create_words) && !value.begin().value().is_null())
            return fail(invalid_field_type(*word, value.begin().value(), "null"));
    } else {
        return fail(invalid_type(value, "a create mode"));
    }
    const auto index = word_index(*word, k_create_words);
    if (!index)
        return fail(unknown_variant(*word, k_create_words));
    // The cast needs no range check, as the position comes from the table: "confirmed" is found at
    // 1, the value of CreateMode::confirmed.
    return static_cast<CreateMode>(*index);
}

Result<StartOptions> read_start_options(const nlohmann::json& value) {
    // Both forms end up in these three pointers, and nullptr means that the object lacks the
    // member. The array form sets all of them.
    const json* show_browser = nullptr;
    const json* page_pdf = nullptr;
    const json* create = nullptr;
    if (value.is_object()) {
        show_browser = member(value, "show_browser");
        page_pdf = member(value, "page_pdf");
        create = member(value, "create");
    } else if (value.is_array()) {
        // Positions carry the meaning here, so nothing can be left out: without a page PDF the
        // array is [true, null, "ask"], where the object may simply omit page_pdf.
        if (value.size() != 3)
            return fail(
                invalid_length(value.size(), "an array of show_browser, page_pdf and create"));
        show_browser = &value[0];
        page_pdf = &value[1];
        create = &value[2];
    } else {
        return fail(invalid_type(value, "start options as an object or an array of three"));
    }
    StartOptions options;
    options.show_browser = PELLORA_TRY(read_bool_field(show_browser, "show_browser"));
    options.page_pdf = PELLORA_TRY(read_optional_text_field(page_pdf, "page_pdf"));
    // Checked here because read_create_mode takes a reference and cannot be given a missing
    // member. Coming last, it keeps the errors in field order.
    if (!create)
        return fail(missing_field("create"));
    options.create = PELLORA_TRY(read_create_mode(*create));
    return options;
}

} // namespace pellora::portal
