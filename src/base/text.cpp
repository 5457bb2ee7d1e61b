/*
 * Converts between raw bytes and text forms: UTF-8, Latin-1, percent-escapes, hexadecimal and two
 * base64 alphabets. The UTF-8 checking, repairing and trimming functions all step through their
 * input with one strict sequence checker, so they agree on what is well formed. The two base64
 * variants share one encoder and one decoder and differ only in alphabet and in how padding is
 * treated. Decoders report bad input as an empty optional, while the lossy and percent conversions
 * always produce a string. No state is kept between calls.
 */
#include "base/text.hpp"

#include <array>

namespace pellora {
namespace {

// Length of the well-formed UTF-8 sequence starting at bytes[i], or 0 when the bytes there
// do not begin one. On failure `consumed` holds the length of the maximal ill-formed prefix.
std::size_t utf8_sequence(std::string_view bytes, std::size_t i, std::size_t& consumed) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    // At least 1 even on failure, so a caller that skips `consumed` bytes always moves forward.
    consumed = 1;
    if (b0 < 0x80)
        return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; a lone
    // continuation byte (80 to BF) also falls through to the final else.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        // Only the second byte has a narrowed range. After E0 it starts at A0 and after F0 at 90,
        // which shuts out overlong forms; after ED it ends at 9F, which shuts out surrogates;
        // after F4 it ends at 8F, which caps the value at U+10FFFF.
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= bytes.size())
            return 0;
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h)
            return 0;
        // Counts the bytes accepted so far: E2 82 cut off by the end of the text leaves 2, while
        // ED A0 leaves 1 because A0 is already out of range.
        consumed = k + 1;
    }
    return need + 1;
}

// `len` must be the non-zero result of utf8_sequence at the same index, as nothing is checked
// again here.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t len) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (len == 1)
        return b0;
    // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
    // and 4. For E2 82 AC that gives 2, then 0x82, then 0x20AC.
    char32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return cp;
}

constexpr std::string_view k_standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view k_url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes may remain; they are placed at the top of the 24-bit group so the missing
    // low bits are zero, which is what decode64 demands of them.
    const std::size_t rest = in.size() - i;
    if (rest == 1) {
        const std::uint32_t v = in[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad)
            out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad)
            out += '=';
    }
    return out;
}

// Decodes unpadded base64 symbols; refuses characters outside the alphabet, a length that
// cannot occur, and non-zero bits after the last whole byte.
std::optional<std::string> decode64(std::string_view in, std::string_view alphabet) {
    std::array<int, 256> table;
    table.fill(-1);
    for (std::size_t k = 0; k < alphabet.size(); ++k)
        table[static_cast<unsigned char>(alphabet[k])] = static_cast<int>(k);
    // A single symbol left over carries only six bits, too few for a byte.
    if (in.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(in.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0)
            return std::nullopt;
        // Old bits may run off the top of `acc` harmlessly, since at most 12 of its low bits are
        // still needed.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // "QQ" leaves four zero bits after 0x41 and is accepted; "QR" leaves 0001 and is refused, so
    // each byte string has just one unpadded spelling.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

} // namespace

// Expects a Unicode scalar value; the range is not checked here. U+20AC takes the three-byte
// branch and becomes E2 82 AC.
Utf8Bytes encode_utf8(char32_t cp) {
    Utf8Bytes out;
    if (cp < 0x80) {
        out.bytes[0] = static_cast<char>(cp);
        out.size = 1;
    } else if (cp < 0x800) {
        out.bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
        out.bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
        out.size = 2;
    } else if (cp < 0x10000) {
        out.bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
        out.bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out.bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
        out.size = 3;
    } else {
        out.bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
        out.bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out.bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out.bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
        out.size = 4;
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t consumed = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = utf8_sequence(bytes, i, consumed);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t consumed = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = utf8_sequence(bytes, i, consumed);
        if (len == 0) {
            // One U+FFFD replaces each ill-formed prefix, not each byte: a truncated E2 82 yields
            // one, but ED A0 80 yields three. The output can therefore outgrow the reserved size.
            out += "\xEF\xBF\xBD";
            i += consumed;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Latin-1 byte values equal their code points, so E9 becomes C3 A9. The cast keeps a negative
    // char from turning into a huge code point.
    for (char c : bytes)
        out += encode_utf8(static_cast<unsigned char>(c)).view();
    return out;
}

bool is_unicode_white_space(char32_t cp) {
    switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        // Covers the run of spaces U+2000 to U+200A; the zero-width space U+200B is outside it.
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

// The result is a view into `text` and lives no longer than the memory behind it. Ill-formed bytes
// stop the trimming at either end and are kept.
std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0, consumed = 0;
    while (begin < text.size()) {
        const std::size_t len = utf8_sequence(text, begin, consumed);
        if (len == 0 || !is_unicode_white_space(decode_at(text, begin, len)))
            break;
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        // Backs up over continuation bytes to find where the last character starts, never going
        // below `begin`.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const std::size_t len = utf8_sequence(text, start, consumed);
        // The length must reach exactly to `end`: in a space followed by a stray 80, the sequence
        // found is the space alone, so nothing is cut.
        if (len == 0 || start + len != end || !is_unicode_white_space(decode_at(text, start, len)))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An incomplete or non-hexadecimal escape is copied as it stands, and '+' stays '+'.
        // Decoded output is not scanned again, so "%2541" gives "%41". The result may hold any
        // bytes, including NUL or invalid UTF-8.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return encode64(bytes, k_standard_alphabet, true);
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t pad = 0;
    // Strips at most two '='; a further one reaches decode64 and is refused there as outside the
    // alphabet.
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
        ++pad;
    return decode64(text.substr(0, text.size() - pad), k_standard_alphabet);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return encode64(bytes, k_url_alphabet, false);
}

std::optional<std::string> base64url_decode(std::string_view text) {
    // Padding is optional here but must be complete: "QQ" and "QQ==" both decode, while "QQ="
    // keeps its '=' and is refused.
    if (text.size() % 4 == 0) {
        std::size_t pad = 0;
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
            ++pad;
        text = text.substr(0, text.size() - pad);
    }
    return decode64(text, k_url_alphabet);
}

} // namespace pellora
