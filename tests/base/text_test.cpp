/*
 * Checks the text helpers: UTF-8 repair and validation, Unicode trimming, percent decoding, hex,
 * Latin-1 conversion and both Base64 alphabets. Tables pair inputs with expected outputs, and
 * related functions are also held against each other, so repaired text must validate and Base64
 * decoding must undo encoding. The Base64 decoders refuse malformed input with an empty optional,
 * whereas percent_decode leaves a malformed escape in the text as it stands.
 */
#include "base/text.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellora {
namespace {

const std::string k_fffd = "\xEF\xBF\xBD";

// The texts are std::string, so that a case with an embedded NUL keeps its full length.
struct LossyCase {
    const char* name;
    std::string input;
    std::string expected;
};

// Each maximal ill-formed subsequence becomes exactly one U+FFFD; a byte that cannot start or
// continue a sequence becomes one U+FFFD of its own.
TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
    // How far a sequence gets before it breaks decides the count. In E2 82 z the byte 82 is a
    // proper second byte, so both go into one U+FFFD and z stays. After E0 only A0 to BF may
    // follow, so in E0 80 80 the start byte is replaced alone and each 80 gets its own, three in
    // all.
    const std::vector<LossyCase> cases = {
        {"ascii", "plain text", "plain text"},
        {"empty", "", ""},
        {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", "a" + k_fffd + "z"},
        {"two continuations", "\x80\xBF", k_fffd + k_fffd},
        {"C0 and C1 never start", "\xC0\xAF\xC1\xBF", k_fffd + k_fffd + k_fffd + k_fffd},
        {"F5 and above never start", "\xF5\x80\xFF", k_fffd + k_fffd + k_fffd},
        {"truncated two-byte at end", "a\xC3", "a" + k_fffd},
        {"truncated three-byte is one", "\xE2\x82z", k_fffd + "z"},
        {"truncated four-byte is one", "\xF0\x9F\x98z", k_fffd + "z"},
        {"overlong three-byte", "\xE0\x80\x80", k_fffd + k_fffd + k_fffd},
        {"surrogate", "\xED\xA0\x80", k_fffd + k_fffd + k_fffd},
        {"past U+10FFFF", "\xF4\x90\x80\x80", k_fffd + k_fffd + k_fffd + k_fffd},
        {"overlong four-byte", "\xF0\x80\x80\x80", k_fffd + k_fffd + k_fffd + k_fffd},
        {"start byte interrupts", "\xE2\x82\xC3\xA9", k_fffd + "\xC3\xA9"},
        // The example of the Unicode Standard (chapter 3, U+FFFD substitution of maximal subparts).
        {"unicode example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + k_fffd + k_fffd + k_fffd + "b" + k_fffd + "c" + k_fffd + k_fffd + "d"},
        {"nul is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.name;
        // Repair leaves a text unchanged exactly when it was valid, so the same table gives the
        // validator's expected answer.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.input))) << c.name;
    }
}

TEST(Utf8Valid, BoundaryCodePoints) {
    // The refused entries lie just beyond accepted ones. E0 A0 80 is U+0800, the first code point
    // that needs three bytes, so E0 9F BF, which would be U+07FF, is overlong. In the same way F0
    // 90 80 80 is U+10000 and F0 8F BF BF would be U+FFFF.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"\x7F", true},
        {"\xC2\x80", true},
        {"\xDF\xBF", true},
        {"\xE0\xA0\x80", true},
        {"\xED\x9F\xBF", true}, // U+D7FF, last before the surrogates
        {"\xEE\x80\x80", true}, // U+E000, first after them
        {"\xEF\xBF\xBF", true},
        {"\xF0\x90\x80\x80", true},
        {"\xF4\x8F\xBF\xBF", true}, // U+10FFFF
        {"\xE0\x9F\xBF", false},
        {"\xED\xBF\xBF", false},
        {"\xF0\x8F\xBF\xBF", false},
        {"\xF4\x90\x80\x80", false},
    };
    for (const auto& [bytes, valid] : cases)
        EXPECT_EQ(is_valid_utf8(bytes), valid) << testing::PrintToString(bytes);
}

TEST(TrimUnicode, RemovesWhiteSpaceSetOnly) {
    // Only the ends are trimmed, so the blank in "a b" stays. The last case has a two-byte
    // character before the blank; trimming from the end has to stop at the whole character C3 A9.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"   ", ""},
        {" \t\n\v\f\r x \r\n", "x"},
        {"\xC2\x85x\xC2\xA0", "x"},                     // U+0085, U+00A0
        {"\xE1\x9A\x80x\xE2\x80\x80", "x"},             // U+1680, U+2000
        {"\xE2\x80\x8Ax\xE2\x80\xA8\xE2\x80\xA9", "x"}, // U+200A, U+2028, U+2029
        {"\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"}, // U+202F, U+205F, U+3000
        {"a b", "a b"},
        // Not White_Space: zero width space U+200B, BOM U+FEFF, U+180E, NUL.
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
        {std::string("\0x", 2), std::string("\0x", 2)},
        {"\xC3\xA9 ", "\xC3\xA9"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(trim_unicode(input), expected) << testing::PrintToString(input);
}

TEST(UnicodeWhiteSpace, MatchesPropertyOverBmpSample) {
    const std::vector<char32_t> white = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                         0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // The bound lies just above U+3000, the highest entry of the list, so every entry is reached
    // and every other code point below 0x3100 must be refused.
    for (char32_t cp = 0; cp < 0x3100; ++cp) {
        const bool expected = std::find(white.begin(), white.end(), cp) != white.end() ||
                              (cp >= 0x2000 && cp <= 0x200A);
        EXPECT_EQ(is_unicode_white_space(cp), expected) << std::hex << static_cast<unsigned>(cp);
    }
}

TEST(PercentDecode, OnlyPercentWithTwoHexDigitsDecodes) {
    // A percent sign without two hex digits is copied and scanning goes on at the next byte: in
    // "%%41" the first sign stays and %41 becomes A. The result is plain bytes with no UTF-8
    // check, as "%ff%FE" shows.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a%20b", "a b"},
        {"%41%42", "AB"},
        {"%4a%4A", "JJ"},
        {"a+b", "a+b"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz", "%zz"},
        {"%4g", "%4g"},
        {"%%41", "%A"},
        {"%2541", "%41"}, // decoded once only
        {"%00", std::string("\0", 1)},
        {"%ff%FE", "\xFF\xFE"},
        {"x%41", "xA"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(percent_decode(input), expected) << input;
}

TEST(Hex, LowerCaseHighHalfFirst) {
    // 0x00 and 0x0F show that leading zeros are kept, two digits for each byte.
    const std::uint8_t bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(hex_lower(bytes), "000fa5ff");
    EXPECT_EQ(hex_lower({}), "");
}

TEST(Latin1, EveryByteBecomesItsCodePoint) {
    // 0xE9 is split into its top two bits, 3, and its low six, 0x29, which gives 0xC0 + 3 = C3 and
    // 0x80 + 0x29 = A9.
    EXPECT_EQ(latin1_to_utf8("caf\xE9"), "caf\xC3\xA9");
    EXPECT_EQ(latin1_to_utf8("\x80\xFF"), "\xC2\x80\xC3\xBF");
    EXPECT_EQ(latin1_to_utf8("ascii"), "ascii");
}

TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
    std::string data;
    // The data grows at the end of each round, so lengths 0 to 63 are tested, with every remainder
    // modulo three and so every amount of padding.
    for (int n = 0; n < 64; ++n) {
        const std::string encoded = base64_encode(as_bytes(data));
        EXPECT_EQ(encoded.size() % 4, 0u);
        EXPECT_EQ(base64_decode(encoded), data) << encoded;
        const std::string url = base64url_encode(as_bytes(data));
        EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(base64url_decode(url), data) << url;
        // 37 is odd, so the 64 values stay distinct modulo 256, and they include bytes above 0x7F.
        data += static_cast<char>(n * 37 + 250);
    }
}

TEST(Base64, KnownVectors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
        EXPECT_EQ(base64_decode(encoded), plain);
    }
    // FB FF splits into the six-bit values 62, 63 and 60. The first two are where the alphabets
    // differ, hence +/8= above and -_8 here.
    EXPECT_EQ(base64url_encode(as_bytes(std::string("\xFB\xFF"))), "-_8");
}

TEST(Base64, StrictStandardDecodingRefusesMalformedInput) {
    // "Zh==" and "Zm9=" have the right shape but leave nonzero bits after the last whole byte: h
    // is 33, binary 100001, and its low four bits belong to no byte. Accepting them would give
    // several encodings for one text.
    for (const char* bad : {"Zg", "Zg=", "Zm8", "Z===", "====", "Zg=a", "Z=g=", "Zm9v Yg==",
                            "Zm9v\n", "Zh==", "Zm9=", "-_8=", "Zg==Zg==", "Zg==="}) {
        EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
    }
}

TEST(Base64, UrlDecodingAcceptsOptionalPaddingOnly) {
    EXPECT_EQ(base64url_decode("-_8"), "\xFB\xFF");
    EXPECT_EQ(base64url_decode("-_8="), "\xFB\xFF");
    EXPECT_EQ(base64url_decode("Zg"), "f");
    EXPECT_EQ(base64url_decode("Zg=="), "f");
    // A lone last character, as in "Z" or "Zm9vY", carries six bits and cannot make a byte.
    // Padding may be left out but not cut short, so "Zg=" is refused.
    for (const char* bad : {"+/8", "Z", "Zh", "-_9", "Zg=", "a b", "Zm9vY"})
        EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
}

} // namespace
} // namespace pellora
