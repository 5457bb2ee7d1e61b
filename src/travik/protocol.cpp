#include "travik/protocol.hpp"

#include <array>

#include "base/json.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "travik/json_writer.hpp"

namespace pellora::travik {
namespace {

using detail::append_json_key;
using detail::append_json_string;
using detail::append_json_value;

// The position of a word is the numeric value of its FailureCode: failure_code_word and
// read_failure_code cast between the two. The order must therefore match the enum's, and a new
// code needs its word at the same position.
constexpr std::array<std::string_view, 15> k_failure_words = {
    "case_not_found", "case_mismatch",     "case_list_unreadable", "portal_error",
    "step_failed",    "site_slow",         "login_rejected",       "login_locked",
    "login_failed",   "readback_mismatch", "manual_edit_conflict", "answers_refused",
    "program_gap",    "wait_expired",      "executor_error",
};

// Writes `,"key":"text"`.
bool member_string(SecretString& out, std::string_view key, std::string_view text) {
    // The comma comes first, so this may only follow a member already in the object; build_line
    // ensures that by writing request_id before anything else.
    out.push_back(',');
    return append_json_key(out, key) && append_json_string(out, text);
}

bool member_value(SecretString& out, std::string_view key, const nlohmann::json& value) {
    out.push_back(',');
    return append_json_key(out, key) && append_json_value(out, value);
}

bool write_command_members(SecretString& out, const TaskStart& c) {
    if (!member_string(out, "command", "task_start") || !member_string(out, "task_id", c.task_id) ||
        !member_string(out, "run_id", c.run_id) || !member_value(out, "capsule", c.capsule))
        return false;
    // An absent optional part is left out of the line altogether; it is not written as null.
    if (c.preparation && !member_value(out, "preparation", *c.preparation))
        return false;
    if (c.login_capsule && !member_value(out, "login_capsule", *c.login_capsule))
        return false;
    out.push_back(',');
    if (!append_json_key(out, "secrets") || !write_secrets(out, c.secrets))
        return false;
    if (!member_string(out, "credential_custody", c.credential_custody) ||
        !member_string(out, "after_fill", c.after_fill))
        return false;
    out.push_back(',');
    if (!append_json_key(out, "show_browser"))
        return false;
    out.append(c.show_browser ? "true" : "false");
    if (c.page_pdf_path) {
        out.push_back(',');
        if (!append_json_key(out, "page_pdf"))
            return false;
        out.push_back('{');
        if (!append_json_key(out, "path") || !append_json_string(out, *c.page_pdf_path))
            return false;
        out.push_back('}');
    }
    return true;
}

bool write_command_members(SecretString& out, const TaskResumeWithSecrets& c) {
    if (!member_string(out, "command", "task_resume") || !member_string(out, "task_id", c.task_id))
        return false;
    out.push_back(',');
    return append_json_key(out, "secrets") && write_secrets(out, c.secrets);
}

bool write_command_members(SecretString& out, const TaskResumeWithAction& c) {
    if (!member_string(out, "command", "task_resume") ||
        !member_string(out, "task_id", c.task_id) || !member_string(out, "action", c.action))
        return false;
    out.push_back(',');
    if (!append_json_key(out, "expected_passcode_epoch"))
        return false;
    // Appended without quotes, so the daemon reads a JSON number and not a string.
    out.append(std::to_string(c.expected_passcode_epoch));
    return true;
}

bool write_command_members(SecretString& out, const TaskCancel& c) {
    return member_string(out, "command", "task_cancel") && member_string(out, "task_id", c.task_id);
}

bool write_command_members(SecretString& out, const TaskStatus& c) {
    return member_string(out, "command", "task_status") && member_string(out, "task_id", c.task_id);
}

// Splices the members of a ready-made object into the request: {"command":"doctor"} adds
// ,"command":"doctor" after the token. Any other kind of value has no members to splice and is
// refused. The object should not hold request_id or token, since both are already in the line and
// its keys are added unchecked.
bool write_command_members(SecretString& out, const nlohmann::json& command) {
    if (!command.is_object())
        return false;
    // nlohmann::json keeps object members in byte order of their keys.
    for (const auto& [key, value] : command.items()) {
        if (!member_value(out, key, value))
            return false;
    }
    return true;
}

// The type of the command selects the write_command_members overload. A doctor command gives
// {"request_id":"...","token":"...","command":"doctor"} and a line feed.
template <class Command>
std::optional<SecretString> build_line(std::string_view request_id, const SecretString& token,
                                       const Command& command) {
    SecretString line;
    line.reserve(128);
    line.push_back('{');
    if (!append_json_key(line, "request_id") || !append_json_string(line, request_id))
        return std::nullopt;
    if (!member_string(line, "token", token.view()))
        return std::nullopt;
    if (!write_command_members(line, command))
        return std::nullopt;
    line.push_back('}');
    // Measured before the line feed is added: an object of exactly k_max_request_bytes still
    // passes and is sent with one byte more.
    if (line.size() > k_max_request_bytes)
        return std::nullopt; // the line wipes itself on the way out
    line.push_back('\n');
    return line;
}

// One request on a connection of its own. Every exit releases `line`, which wipes it.
async::Task<std::optional<nlohmann::json>> exchange(std::uint16_t port,
                                                    std::optional<SecretString> line) {
    if (!line)
        co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(executor);
    std::error_code ec;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return std::nullopt;
    // async_write completes only when the whole buffer is sent or an error occurs, and it reads
    // from `line` until then, so the wipe has to come after it.
    co_await asio::async_write(socket, asio::buffer(line->data(), line->size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    // Done before the error check, so the token is gone from this buffer after a failed write too,
    // and does not stay there during the wait for the reply.
    wipe_secret_string(std::move(*line));
    line.reset();
    if (ec)
        co_return std::nullopt;

    std::string reply;
    std::array<char, 8192> chunk;
    while (true) {
        const std::size_t got = co_await socket.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        // Bytes are kept before the error is looked at, so none that arrive with it are lost. End
        // of file is the normal end of a reply: the peer has to close its side before anything is
        // parsed. No time limit applies here; shutdown_host races the request against one of its
        // own.
        reply.append(chunk.data(), got);
        if (ec == asio::error::eof)
            break;
        if (ec)
            co_return std::nullopt;
    }
    co_return read_reply(reply);
}

} // namespace

// Merges the two sources into one object in which an override replaces the base member of the same
// name. Base {"a":"1","b":"2"} with an override of b to 3 gives {"a":"1","b":"3"}. A base that is
// absent or not an object counts as empty, so with no overrides either the result is {}.
bool write_secrets(SecretString& out, const Secrets& secrets) {
    out.push_back('{');
    bool first = true;
    // Either source may contribute nothing and base members may be skipped, so the comma depends
    // on what was really written, not on a loop index.
    auto separate = [&] {
        if (!first)
            out.push_back(',');
        first = false;
    };
    if (secrets.base && secrets.base->is_object()) {
        for (const auto& [key, value] : secrets.base->items()) {
            bool overridden = false;
            for (const auto& pair : secrets.overrides)
                overridden = overridden || pair.first == key;
            // Skipped here and written by the second loop; otherwise the key would appear twice in
            // the object.
            if (overridden)
                continue;
            separate();
            if (!append_json_key(out, key) || !append_json_value(out, value))
                return false;
        }
    }
    for (const auto& [ref, text] : secrets.overrides) {
        separate();
        if (!append_json_key(out, ref) || !append_json_string(out, text.view()))
            return false;
    }
    out.push_back('}');
    return true;
}

std::optional<SecretString> build_request_line(std::string_view request_id,
                                               const SecretString& token,
                                               const nlohmann::json& command) {
    return build_line(request_id, token, command);
}

std::optional<SecretString> build_request_line(std::string_view request_id,
                                               const SecretString& token,
                                               const HostCommand& command) {
    // Unpacks the variant so that build_line sees the concrete command type; a new alternative
    // needs a write_command_members overload of its own.
    return std::visit([&](const auto& c) { return build_line(request_id, token, c); }, command);
}

namespace {

// One request under a fresh request id; no id, no request.
template <class Command>
async::Task<std::optional<nlohmann::json>> send_request(std::uint16_t port, SecretString token,
                                                        Command command) {
    auto id = random_hex_id(8);
    if (!id)
        co_return std::nullopt;
    const std::string request_id = "pellora-" + *id;
    // A line that could not be built is passed on as it is: exchange then returns nothing without
    // opening a connection.
    auto line = build_request_line(request_id, token, command);
    auto request = exchange(port, std::move(line));
    co_return co_await std::move(request);
}

} // namespace

async::Task<std::optional<nlohmann::json>>
send_local_request(std::uint16_t port, SecretString token, nlohmann::json command) {
    // A plain function, not a coroutine: the arguments move into the frame of send_request, so the
    // returned task does not refer to the caller's variables. An empty result stands for any
    // failure, from a missing request id to an unreadable reply.
    return send_request(port, std::move(token), std::move(command));
}

async::Task<std::optional<nlohmann::json>> send_host_command(std::uint16_t port, SecretString token,
                                                             HostCommand command) {
    return send_request(port, std::move(token), std::move(command));
}

// The first line that is not blank decides the result. From a blank line, {"ok":true} and a third
// line, the object is returned and the third line is never looked at. If the deciding line is not
// JSON, the reply is refused without trying later ones.
std::optional<nlohmann::json> read_reply(std::string_view bytes) {
    const std::string text = utf8_lossy(bytes);
    std::string_view rest = text;
    while (true) {
        const auto feed = rest.find('\n');
        // Without a line feed `feed` is npos, and substr then takes all the remaining text, so an
        // unterminated last line is read as well.
        std::string_view line = rest.substr(0, feed);
        if (feed != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (!trim_unicode(line).empty()) {
            auto parsed = read_json(line);
            if (!parsed)
                return std::nullopt;
            return std::move(*parsed);
        }
        if (feed == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(feed + 1);
    }
}

std::string_view failure_code_word(FailureCode code) {
    // The index is not checked: the code must be an enumerator that has a word in the table.
    return k_failure_words[static_cast<std::size_t>(code)];
}

// Accepts two spellings of a code: the word itself, as in "step_failed", or an object whose only
// member has that name and holds null, as in {"step_failed":null}.
Result<FailureCode> read_failure_code(const nlohmann::json& value) {
    const std::string* word = nullptr;
    if (value.is_string()) {
        word = value.get_ptr<const std::string*>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        // Points at the key inside `value`, as the string case does, so nothing is copied; `word`
        // is valid only while `value` is.
        word = &value.begin().key();
    } else if (value.is_object()) {
        return fail("expected a failure code word or an object with one member holding null");
    } else {
        return fail("invalid type: expected a failure code");
    }
    for (std::size_t i = 0; i < k_failure_words.size(); ++i) {
        if (*word == k_failure_words[i])
            return static_cast<FailureCode>(i);
    }
    std::string message = "unknown variant `" + *word + "`, expected one of ";
    for (std::size_t i = 0; i < k_failure_words.size(); ++i) {
        message += i == 0 ? "" : ", ";
        message += "`" + std::string(k_failure_words[i]) + "`";
    }
    return fail(std::move(message));
}

// Reports no error: what cannot be read is left unset. The form is looked at only after a readable
// code, so a form without one is dropped, while a bad form leaves the code in place.
FailureInfo read_failure_info(const nlohmann::json& result) {
    FailureInfo info;
    if (!result.is_object())
        return info;
    const auto code_it = result.find("failure_code");
    if (code_it == result.end() || code_it->is_null())
        return info;
    auto code = read_failure_code(*code_it);
    if (!code)
        return info;
    info.code = *code;
    const auto form_it = result.find("failure_form");
    if (form_it == result.end() || !form_it->is_string())
        return info;
    const auto& form = form_it->get_ref<const std::string&>();
    auto lower_letter = [](char c) { return c >= 'a' && c <= 'z'; };
    // A form has 1 to 64 characters, starts with a lower-case letter and goes on with lower-case
    // letters, digits, underscores or hyphens: "date-field_2" is kept, "2nd" and "Date" are not.
    bool good = !form.empty() && form.size() <= 64 && lower_letter(form[0]);
    for (std::size_t i = 1; good && i < form.size(); ++i) {
        const char c = form[i];
        good = lower_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }
    if (good)
        info.form = form;
    return info;
}

// Accepts 1 to 256 characters, the first an ASCII letter or digit: "case:12.a" passes, ".case"
// does not. The ranges are spelled out, so the locale has no influence and bytes of non-ASCII
// characters are refused.
bool is_valid_ref(std::string_view text) {
    if (text.empty() || text.size() > 256)
        return false;
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(text[0]))
        return false;
    for (char c : text.substr(1)) {
        if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '_')
            return false;
    }
    return true;
}

// Takes an object or a pair in fixed order: {"path":"a.pdf","pages":3} and ["a.pdf",3] give the
// same result.
std::optional<PagePdf> read_page_pdf(const nlohmann::json& value) {
    const nlohmann::json* path = nullptr;
    const nlohmann::json* pages = nullptr;
    if (value.is_object()) {
        // Two members with both names present means no others. The check must precede the lookups
        // below, because operator[] on a const object requires the key to exist.
        if (value.size() != 2 || !value.contains("path") || !value.contains("pages"))
            return std::nullopt;
        path = &value["path"];
        pages = &value["pages"];
    } else if (value.is_array() && value.size() == 2) {
        path = &value[0];
        pages = &value[1];
    } else {
        return std::nullopt;
    }
    if (!path->is_string())
        return std::nullopt;
    std::uint64_t count = 0;
    // The parser stores non-negative integers as unsigned, but a value built in code from an int
    // is signed, hence the second branch. A negative number or a fraction such as 3.0 is refused.
    if (pages->is_number_unsigned())
        count = pages->get<std::uint64_t>();
    else if (pages->is_number_integer() && pages->get<std::int64_t>() >= 0)
        count = static_cast<std::uint64_t>(pages->get<std::int64_t>());
    else
        return std::nullopt;
    // The largest count accepted is 4294967295; without this check 4294967296 would become 0 in
    // the cast below.
    if (count > 0xFFFFFFFFull)
        return std::nullopt;
    return PagePdf{path->get<std::string>(), static_cast<std::uint32_t>(count)};
}

// The ordered type keeps path before pages, as inserted; plain nlohmann::json would sort the keys
// and put pages first.
nlohmann::ordered_json write_page_pdf(const PagePdf& pdf) {
    nlohmann::ordered_json out;
    out["path"] = pdf.path;
    out["pages"] = pdf.pages;
    return out;
}

} // namespace pellora::travik
