// The text helpers of base: each decoder accepts only the canonical form its encoder writes,
// the lossy UTF-8 decoder always gives valid UTF-8 and leaves valid text alone, and trimming
// and percent-decoding stay inside their input.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace pellora;

// The fuzz text is used in two roles: as encoded text that the decoder may reject, and as raw
// bytes that must survive encoding and decoding. A decoder that accepts two spellings of the same
// bytes fails the first check.
void check_base64(std::string_view text) {
    if (const auto decoded = base64_decode(text))
        PELLORA_FUZZ_CHECK(base64_encode(as_bytes(*decoded)) == text);
    const std::string encoded = base64_encode(as_bytes(text));
    PELLORA_FUZZ_CHECK(encoded.size() % 4 == 0);
    PELLORA_FUZZ_CHECK(base64_decode(encoded) == std::string(text));

    // The URL-safe decoder takes text with trailing '=' while its encoder writes none, so the
    // padding is stripped before the comparison.
    if (const auto decoded = base64url_decode(text)) {
        std::string_view unpadded = text;
        while (unpadded.ends_with('='))
            unpadded.remove_suffix(1);
        PELLORA_FUZZ_CHECK(base64url_encode(as_bytes(*decoded)) == unpadded);
    }
    const std::string url = base64url_encode(as_bytes(text));
    PELLORA_FUZZ_CHECK(url.find_first_of("+/=") == std::string::npos);
    PELLORA_FUZZ_CHECK(base64url_decode(url) == std::string(text));
}

void check_utf8(std::string_view text) {
    const bool valid = is_valid_utf8(text);
    const std::string lossy = utf8_lossy(text);
    PELLORA_FUZZ_CHECK(is_valid_utf8(lossy));
    // This holds in both directions: valid text comes back unchanged, and invalid text must come
    // back changed.
    PELLORA_FUZZ_CHECK(valid == (lossy == text));
    PELLORA_FUZZ_CHECK(utf8_lossy(lossy) == lossy);

    const std::string latin = latin1_to_utf8(text);
    PELLORA_FUZZ_CHECK(is_valid_utf8(latin));
    // Latin-1 bytes from 0x80 up take two bytes in UTF-8 and the others one, so 0xE9 becomes 0xC3
    // 0xA9 and each high byte adds exactly one to the size.
    const auto high = static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; }));
    PELLORA_FUZZ_CHECK(latin.size() == text.size() + high);

    if (!valid)
        return;
    const std::string_view trimmed = trim_unicode(text);
    // An empty result is exempt, since an empty view need not point into the input.
    PELLORA_FUZZ_CHECK(trimmed.empty() ||
                       (trimmed.data() >= text.data() &&
                        trimmed.data() + trimmed.size() <= text.data() + text.size()));
    PELLORA_FUZZ_CHECK(is_valid_utf8(trimmed));
    PELLORA_FUZZ_CHECK(trim_unicode(trimmed) == trimmed);
}

void check_percent(std::string_view text) {
    const std::string decoded = percent_decode(text);
    PELLORA_FUZZ_CHECK(decoded.size() <= text.size());
    if (text.find('%') == std::string_view::npos)
        PELLORA_FUZZ_CHECK(decoded == text);
    // Three bytes of input become one only for '%' and two hexadecimal digits.
    const auto percents = static_cast<std::size_t>(std::count(text.begin(), text.end(), '%'));
    // Each '%' can account for at most two lost bytes: "%41" decodes to one byte, and 1 + 2 * 1
    // reaches the input's 3.
    PELLORA_FUZZ_CHECK(decoded.size() + 2 * percents >= text.size());
}

void check_decimal(std::string_view text) {
    const auto value = parse_unsigned_decimal<std::uint16_t>(text);
    if (!value)
        return;
    std::string_view digits = text;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    PELLORA_FUZZ_CHECK(!digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; }));
    // Leading zeros are dropped before comparing, so "+007" compares as "7", and "000", which has
    // no other digit, as "0". A value wrapped to 16 bits would show here: 65537 would print as
    // "1".
    const auto first = digits.find_first_not_of('0');
    const std::string_view significant =
        first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
    PELLORA_FUZZ_CHECK(std::to_string(*value) == significant);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    check_base64(text);
    check_utf8(text);
    check_percent(text);
    check_decimal(text);
    return 0;
}
