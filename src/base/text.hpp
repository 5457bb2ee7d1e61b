// UTF-8, white space, percent-decoding, hexadecimal and base64 helpers.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pellora {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Each byte taken as ISO-8859-1 and written as UTF-8 (0xE9 becomes U+00E9).
std::string latin1_to_utf8(std::string_view bytes);

// The UTF-8 encoding of one code point (at most U+10FFFF, not a surrogate).
struct Utf8Bytes {
    char bytes[4] = {};
    std::size_t size = 0;
    std::string_view view() const { return {bytes, size}; }
};
Utf8Bytes encode_utf8(char32_t code_point);

// The value of a hexadecimal digit of either case, or -1 for any other character.
int hex_value(char c);

// True for code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// The text without leading and trailing Unicode white space. Input must be valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// True for the ASCII white space characters tab, newline, form feed, carriage return, space.
inline bool is_ascii_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Every '%' followed by two hexadecimal digits becomes that byte; any other '%' and every '+'
// stay as they are. The result may be any bytes.
std::string percent_decode(std::string_view text);

// Lower-case hexadecimal, high half first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Standard base64 with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
// Strict standard base64: padding required, no white space, no stray bits.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe base64 without padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// URL-safe base64; padding is accepted but not required.
std::optional<std::string> base64url_decode(std::string_view text);

// An unsigned decimal with an optional leading '+': one or more digits and nothing else, within
// the range of T.
template <std::unsigned_integral T> std::optional<T> parse_unsigned_decimal(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    T value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace pellora
