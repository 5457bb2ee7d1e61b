/*
 * Turns the machine's memory size into a small number that stays fixed for the life of the
 * process. The cached accessor runs the file reader on first use, and the reader passes the whole
 * text to the line parser. The parser validates the text before any decoding, since the decoder
 * reads continuation bytes without checking bounds. Unreadable or malformed input yields the
 * fallback, not an error.
 */
#include "app/concurrency.hpp"

#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "base/text.hpp"

namespace pellora::app {
namespace {

constexpr std::uint8_t k_fallback = 3;
// 8192 MiB counted in whole MiB: 8192 * 1024 kB plus the 1023 kB that still round down.
constexpr std::uint64_t k_small_machine_kb = 8192ull * 1024ull + 1023ull;

// Decodes one UTF-8 code point at `at`; the text is valid UTF-8.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t& length) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
        length = 1;
        return byte;
    }
    length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    // The shift leaves just the lead byte's payload bits: for E3 80 80 the length is 3, the mask
    // 0x0F and the start value 3, which the loop turns into 0x3000.
    char32_t value = byte & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return value;
}

// The first piece of the text between runs of Unicode white space, or nothing.
std::optional<std::string_view> first_piece(std::string_view text) {
    std::size_t at = 0, start = std::string_view::npos;
    while (at < text.size()) {
        std::size_t length = 1;
        const bool space = is_unicode_white_space(decode_at(text, at, length));
        if (space && start != std::string_view::npos)
            return text.substr(start, at - start);
        if (!space && start == std::string_view::npos)
            start = at;
        at += length;
    }
    if (start == std::string_view::npos)
        return std::nullopt;
    return text.substr(start);
}

} // namespace

std::uint8_t concurrency_hint_from_meminfo(std::string_view text) {
    if (!is_valid_utf8(text))
        return k_fallback;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!line.starts_with("MemTotal:"))
            continue;
        // Skips the 9 bytes of the label; "MemTotal:  8388608 kB" gives "8388608", and the unit
        // after it is not examined.
        const auto piece = first_piece(line.substr(9));
        if (!piece)
            return k_fallback;
        const auto kilobytes = parse_unsigned_decimal<std::uint64_t>(*piece);
        if (!kilobytes)
            return k_fallback;
        // 8389631 kB still gives 2, 8389632 kB gives 3.
        return *kilobytes <= k_small_machine_kb ? 2 : 3;
    }
    return k_fallback;
}

std::uint8_t compute_concurrency_hint(const std::filesystem::path& meminfo) {
    std::ifstream in(meminfo, std::ios::binary);
    if (!in)
        return k_fallback;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return k_fallback;
    return concurrency_hint_from_meminfo(text);
}

std::uint8_t concurrency_hint() {
    static std::once_flag once;
    static std::uint8_t hint = k_fallback;
    // Threads that arrive during the first computation wait here, so none reads a half-set hint.
    std::call_once(once, [] { hint = compute_concurrency_hint(); });
    return hint;
}

} // namespace pellora::app
