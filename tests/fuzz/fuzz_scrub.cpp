// The scrubber: the bounded result never exceeds its limit, is valid UTF-8, and is a fixed
// point of scrub-then-cut; a single pass gives valid UTF-8; and a bearer token set apart by
// blanks never survives, whatever text surrounds it.
#include <array>
#include <string>

#include "base/text.hpp"
#include "diagnostics/scrub.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace pellora;

constexpr std::array<std::size_t, 8> k_limits = {
    0, 1, 3, 17, 64, 300, diagnostics::k_message_limit, diagnostics::k_detail_limit};
constexpr std::string_view k_token = "Zq8xV3mK0pLr7TnYw2Bc5Hd9Jf4Gs6Ae";

void check_bounded(std::string_view text, std::size_t limit) {
    const std::string out = diagnostics::scrub_bounded(text, limit);
    PELLORA_FUZZ_CHECK(out.size() <= limit);
    PELLORA_FUZZ_CHECK(is_valid_utf8(out));
    PELLORA_FUZZ_CHECK(
        diagnostics::truncate_at_char_boundary(diagnostics::scrub_once(out), limit) == out);
    PELLORA_FUZZ_CHECK(diagnostics::scrub_bounded(out, limit) == out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputReader input(data, size);
    const std::uint8_t choice = input.byte();
    const std::size_t limit = k_limits[choice % k_limits.size()];

    if (choice & 0x80) {
        const std::string_view before = input.until('\0');
        const std::string_view after = input.rest();
        const std::string text = std::string(before) + " Authorization: Bearer " +
                                 std::string(k_token) + " " + std::string(after);
        PELLORA_FUZZ_CHECK(diagnostics::scrub_once(text).find(k_token) == std::string::npos);
        const std::string out = diagnostics::scrub_bounded(text, limit);
        PELLORA_FUZZ_CHECK(out.find(k_token) == std::string::npos);
        check_bounded(text, limit);
        return 0;
    }

    const std::string_view text = input.rest();
    const std::string once = diagnostics::scrub_once(text);
    PELLORA_FUZZ_CHECK(is_valid_utf8(once));
    const std::string cut = diagnostics::truncate_at_char_boundary(once, limit);
    PELLORA_FUZZ_CHECK(cut.size() <= limit && once.starts_with(cut) && is_valid_utf8(cut));
    check_bounded(text, limit);
    return 0;
}
