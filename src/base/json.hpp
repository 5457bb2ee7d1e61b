// The one reader of outside JSON: exactly one JSON value, no byte-order mark before it, no NUL
// byte anywhere, nesting at most k_max_json_depth arrays and objects deep, valid UTF-8 in its
// strings. A value it
// accepts can be written out again without exhausting the stack. For texts that carry secrets,
// JsonCursor walks the same texts in place, with the same refusals.
#pragma once

#include <bitset>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace pellora {

inline constexpr std::size_t k_max_json_depth = 128;

// The error names what was wrong: "JSON nested deeper than 128 levels", "JSON starts with a
// byte-order mark", "JSON holds a NUL byte", or the parser's own message.
Result<nlohmann::json> read_json(std::string_view text);

// The same for a value whose object members keep their order of appearance.
Result<nlohmann::ordered_json> read_ordered_json(std::string_view text);

// The deepest nesting of arrays and objects in a text (strings skipped); stops counting once
// past `limit`.
std::size_t json_depth(std::string_view text, std::size_t limit = k_max_json_depth);

// The same reader for any nlohmann value type. The library's parser keeps the text of every
// token in buffers of its own and frees them unwiped: a text that carries secrets is read with
// JsonCursor below instead.
template <class J> Result<J> read_json_as(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail("JSON starts with a byte-order mark");
    // The library's lexer takes a NUL for the end of the input and would accept a value
    // followed by anything at all. Valid JSON never holds a raw NUL, not even in a string.
    if (text.find('\0') != std::string_view::npos)
        return fail("JSON holds a NUL byte");
    if (json_depth(text) > k_max_json_depth)
        return fail("JSON nested deeper than " + std::to_string(k_max_json_depth) + " levels");
    try {
        return J::parse(text);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

// Walks one JSON text in place, for texts that carry secrets. A string is unescaped straight
// into a SecretString; every other value is checked and passed over; nothing of the text is
// copied anywhere else (the library's parser keeps the text of every token in buffers of its
// own, which are freed unwiped). It accepts exactly what read_json accepts: one value, no
// byte-order mark, no NUL byte, at most k_max_json_depth levels deep, valid UTF-8 in its
// strings, numbers within the range of a double. A refusal carries no text, so no byte of the
// input can reach an error message; after one, every call fails.
class JsonCursor {
  public:
    enum class Kind { object, array, string, other, none };

    explicit JsonCursor(std::string_view text);

    // The kind of the value at the cursor; none after a refusal or where no value starts.
    Kind peek();
    // Opens the object or array at the cursor.
    [[nodiscard]] bool open();
    // In an open object: true with the next member's key read into `key`, the cursor at its
    // value; false once the object has closed, or on a refusal.
    [[nodiscard]] bool next_member(SecretString& key);
    // In an open array: true when another element follows, the cursor at it; false once the
    // array has closed, or on a refusal.
    [[nodiscard]] bool next_element();
    // The string at the cursor, unescaped into `out` in place of what it held.
    [[nodiscard]] bool read_string(SecretString& out);
    // Checks and passes over the value at the cursor, whatever its kind.
    [[nodiscard]] bool skip();
    // True when the one value has been read whole, only white space follows it, and nothing
    // was refused.
    [[nodiscard]] bool finish();

  private:
    bool refuse();
    void skip_space();
    bool at(char c) const;
    bool begin_value();
    bool enter();
    bool next_item(bool object);
    bool member_key(SecretString* key);
    bool skip_value();
    bool scan_string(SecretString* out);
    bool scan_number();
    bool scan_word(std::string_view word);

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_depth = 0;
    // For each open level: whether it is an object, and whether nothing has been read in it yet.
    std::bitset<k_max_json_depth + 1> m_object;
    std::bitset<k_max_json_depth + 1> m_first;
    bool m_started = false;
    bool m_failed = false;
};

} // namespace pellora
