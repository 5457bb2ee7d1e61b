/*
 * Reads JSON either into a whole document or step by step through a cursor that checks the grammar
 * as it moves and builds no tree. The cursor keeps one position in the text plus, for each open
 * level, whether it is an object and whether its first item is still to come. A caller opens a
 * container, asks for the next member or element, reads, skips or opens its value before asking
 * again, and calls finish() at the end. The first refusal sticks, so false from a step may mean a
 * closed container or an error, and finish() settles which.
 */
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

#include "base/text.hpp"

namespace pellora {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Four hexadecimal digits at `i`, or none.
std::optional<char32_t> hex4(std::string_view text, std::size_t i) {
    // Checked first so that an escape cut short by the end of the string is never read past it.
    if (i + 4 > text.size())
        return std::nullopt;
    char32_t value = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
        const int digit = hex_value(text[k]);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<char32_t>(digit);
    }
    return value;
}

// Whether a well-formed JSON number is too large for a double (the library refuses such a
// number, and accepts one that is merely too close to zero). Out of range is told apart from
// underflow by the decimal exponent of the leading non-zero digit.
bool overflows_double(std::string_view number) {
    // from_chars gives the same error for too large and too small, so the digits are examined only
    // after that error. The text must already have passed the grammar in scan_number(): the
    // exponent loop below does not check its characters.
    double value;
    const auto read = std::from_chars(number.data(), number.data() + number.size(), value);
    if (read.ec != std::errc::result_out_of_range)
        return false;
    std::size_t i = number.starts_with('-') ? 1 : 0;
    // Power of ten of the first non-zero digit, before the exponent: 2 for 123, -3 for 0.001.
    long long lead = 0;
    bool nonzero = false;
    for (; i < number.size() && is_digit(number[i]); ++i) {
        if (nonzero)
            ++lead;
        else
            nonzero = number[i] != '0';
    }
    if (i < number.size() && number[i] == '.') {
        for (++i; i < number.size() && is_digit(number[i]); ++i) {
            if (!nonzero) {
                --lead;
                nonzero = number[i] != '0';
            }
        }
    }
    // A zero mantissa is zero whatever its exponent.
    if (!nonzero)
        return false;
    long long exponent = 0;
    if (i < number.size()) {
        ++i; // the 'e' or 'E'
        const bool negative = number[i] == '-';
        if (number[i] == '-' || number[i] == '+')
            ++i;
        // The cap keeps a very long exponent from overflowing the integer.
        for (; i < number.size(); ++i)
            exponent = std::min(exponent * 10 + (number[i] - '0'), 1'000'000'000LL);
        if (negative)
            exponent = -exponent;
    }
    // The limits of a double lie near 1e308 and 1e-308, so the sign alone decides: 123e400 gives 2
    // + 400, too large; 0.001e-400 gives -3 - 400, an underflow.
    return lead + exponent > 0;
}

} // namespace

// Counts nesting without checking that brackets match: [[1],{}] gives 2. Past the limit it stops
// early and returns limit + 1, not the full depth.
std::size_t json_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        // Brackets inside strings do not nest. An escape covers exactly one character, so an
        // escaped quote does not end the string, while a quote after an escaped backslash does.
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit)
                    return deepest;
            }
            break;
        case ']':
        case '}':
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return deepest;
}

Result<nlohmann::json> read_json(std::string_view text) {
    return read_json_as<nlohmann::json>(text);
}

// Unlike read_json(), the resulting objects keep their members in the order of the text.
Result<nlohmann::ordered_json> read_ordered_json(std::string_view text) {
    return read_json_as<nlohmann::ordered_json>(text);
}

// --- JsonCursor ------------------------------------------------------------------------------

JsonCursor::JsonCursor(std::string_view text) : m_text(text) {
    // A leading UTF-8 byte order mark is refused from the start, so every later step fails.
    m_failed = text.starts_with("\xEF\xBB\xBF");
}

// Returns false so that callers can record the failure and leave in one statement. Nothing here
// clears the flag again.
bool JsonCursor::refuse() {
    m_failed = true;
    return false;
}

void JsonCursor::skip_space() {
    while (m_pos < m_text.size() && is_space(m_text[m_pos]))
        ++m_pos;
}

bool JsonCursor::at(char c) const {
    return m_pos < m_text.size() && m_text[m_pos] == c;
}

// Moves past white space only and never refuses; Kind::other judges by the first character, so the
// value may still prove malformed.
JsonCursor::Kind JsonCursor::peek() {
    if (m_failed)
        return Kind::none;
    skip_space();
    if (m_pos >= m_text.size())
        return Kind::none;
    const char c = m_text[m_pos];
    if (c == '{')
        return Kind::object;
    if (c == '[')
        return Kind::array;
    if (c == '"')
        return Kind::string;
    if (c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n')
        return Kind::other;
    return Kind::none;
}

// A value starts at the cursor; at the top level only one may.
bool JsonCursor::begin_value() {
    if (m_failed)
        return false;
    if (m_depth == 0) {
        if (m_started)
            return refuse();
        m_started = true;
    }
    skip_space();
    return true;
}

// Opens the object or array at the cursor, one level deeper.
bool JsonCursor::enter() {
    // This limit also bounds the recursion of skip_value().
    if (m_depth >= k_max_json_depth)
        return refuse();
    const bool object = at('{');
    if (!object && !at('['))
        return refuse();
    ++m_pos;
    ++m_depth;
    // The depth is raised before it is used as an index, so levels run from 1 to k_max_json_depth
    // and slot 0 stays unused.
    m_object[m_depth] = object;
    m_first[m_depth] = true;
    return true;
}

bool JsonCursor::open() {
    return begin_value() && enter();
}

// Inside the open object or array: false once it closes (or on a refusal); true when another
// member or element follows, the cursor past the comma before it.
bool JsonCursor::next_item(bool object) {
    // Asking for a member in an array, or an element in an object, is refused as well.
    if (m_failed || m_depth == 0 || m_object[m_depth] != object)
        return refuse();
    skip_space();
    if (at(object ? '}' : ']')) {
        ++m_pos;
        --m_depth;
        return false;
    }
    if (!m_first[m_depth]) {
        if (!at(','))
            return refuse();
        // A closing bracket is not looked for after a comma, so [1,] yields true here and is
        // refused when the value is read.
        ++m_pos;
        skip_space();
    }
    m_first[m_depth] = false;
    return true;
}

// The next member of the open object, its key read into `key` (or only checked, without one).
bool JsonCursor::member_key(SecretString* key) {
    // Order matters: next_item() must pass the comma before the key can start at the cursor.
    if (!next_item(true) || !scan_string(key))
        return false;
    skip_space();
    if (!at(':'))
        return refuse();
    ++m_pos;
    return true;
}

bool JsonCursor::next_member(SecretString& key) {
    return member_key(&key);
}

bool JsonCursor::next_element() {
    return next_item(false);
}

bool JsonCursor::read_string(SecretString& out) {
    return begin_value() && scan_string(&out);
}

bool JsonCursor::skip() {
    return begin_value() && skip_value();
}

bool JsonCursor::finish() {
    // An unread or still open document gives false without being marked as refused; text left
    // after the value is refused.
    if (m_failed || !m_started || m_depth != 0)
        return false;
    skip_space();
    return m_pos == m_text.size() || refuse();
}

bool JsonCursor::skip_value() {
    skip_space();
    if (m_pos >= m_text.size())
        return refuse();
    switch (m_text[m_pos]) {
    case '{': {
        if (!enter())
            return false;
        while (member_key(nullptr)) {
            if (!skip_value())
                return false;
        }
        // The loop ends both on the closing brace and on a refusal; only the flag tells them
        // apart.
        return !m_failed;
    }
    case '[': {
        if (!enter())
            return false;
        while (next_item(false)) {
            if (!skip_value())
                return false;
        }
        return !m_failed;
    }
    case '"':
        return scan_string(nullptr);
    case 't':
        return scan_word("true");
    case 'f':
        return scan_word("false");
    case 'n':
        return scan_word("null");
    default:
        return scan_number();
    }
}

// The string at the cursor, its text unescaped into `out` when there is one.
bool JsonCursor::scan_string(SecretString* out) {
    if (!at('"'))
        return refuse();
    const std::size_t start = ++m_pos;
    std::size_t end = start;
    for (; end < m_text.size() && m_text[end] != '"'; ++end) {
        // Control characters must be escaped in JSON. One that directly follows a backslash slips
        // by here but matches no case of the switch below.
        if (static_cast<unsigned char>(m_text[end]) < 0x20)
            return refuse();
        if (m_text[end] == '\\')
            ++end; // the escape is checked below
    }
    // A backslash as the last character pushes the end one past the size, hence >= rather than ==.
    // Once this passes, every backslash in the raw text has a character after it.
    if (end >= m_text.size())
        return refuse();
    const std::string_view raw = m_text.substr(start, end - start);
    m_pos = end + 1;
    if (!is_valid_utf8(raw))
        return refuse();

    if (out) {
        out->clear();
        // Unescaping never lengthens the text: a six-byte u escape becomes at most three bytes, a
        // twelve-byte pair four.
        out->reserve(raw.size());
    }
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t escape = raw.find('\\', i);
        // Without a further escape the length is huge, and substr cuts it to the rest of the
        // string.
        if (out)
            out->append(raw.substr(i, escape - i));
        if (escape == std::string_view::npos)
            break;
        i = escape + 2;
        char plain = 0;
        switch (raw[escape + 1]) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            auto cp = hex4(raw, i);
            // A low surrogate cannot come first.
            if (!cp || (*cp >= 0xDC00 && *cp <= 0xDFFF))
                return refuse();
            i += 4;
            if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                // A high surrogate takes the low one that must follow it.
                const auto low =
                    raw.substr(i, 2) == "\\u" ? hex4(raw, i + 2) : std::optional<char32_t>();
                if (!low || *low < 0xDC00 || *low > 0xDFFF)
                    return refuse();
                // Skips the second escape whole. D83D and DE00 combine as 0x10000 + (0x3D << 10) +
                // 0x200 = 0x1F600.
                i += 6;
                *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
            }
            if (out)
                out->append(encode_utf8(*cp).view());
            continue;
        }
        default:
            return refuse();
        }
        if (out)
            out->push_back(plain);
    }
    return true;
}

bool JsonCursor::scan_number() {
    const std::size_t start = m_pos;
    const auto digits = [this] {
        const std::size_t first = m_pos;
        while (m_pos < m_text.size() && is_digit(m_text[m_pos]))
            ++m_pos;
        return m_pos > first;
    };
    if (at('-'))
        ++m_pos;
    // A leading zero stands alone: in 01 the number ends after 0, and the 1 is refused by the next
    // step, next_item() or finish().
    if (at('0'))
        ++m_pos;
    else if (!digits())
        return refuse();
    if (at('.')) {
        ++m_pos;
        if (!digits())
            return refuse();
    }
    if (at('e') || at('E')) {
        ++m_pos;
        if (at('+') || at('-'))
            ++m_pos;
        if (!digits())
            return refuse();
    }
    return !overflows_double(m_text.substr(start, m_pos - start)) || refuse();
}

bool JsonCursor::scan_word(std::string_view word) {
    // Near the end substr yields a shorter piece, which cannot match. Letters after the word, as
    // in truex, are left for the next step to refuse.
    if (m_text.substr(m_pos, word.size()) != word)
        return refuse();
    m_pos += word.size();
    return true;
}

} // namespace pellora
