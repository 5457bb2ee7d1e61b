// The bridge's forwarded-header list: an accepted list is an array of [name, value] strings
// that reads back the same after it is written out, and the filter passes on only allow-listed
// lower-case names with values free of control characters, in their order.
#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "bridge/api_bridge.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace pellora;

bool allowed(std::string_view name) {
    return std::find(bridge::k_forwarded_header_names.begin(),
                     bridge::k_forwarded_header_names.end(),
                     name) != bridge::k_forwarded_header_names.end();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const auto pairs = bridge::parse_header_pairs(text);
    if (!pairs) {
        PELLORA_FUZZ_CHECK(pairs.error() == "malformed x-pellora-headers JSON");
        return 0;
    }
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    PELLORA_FUZZ_CHECK(parsed.is_array() && parsed.size() == pairs->size());

    std::string written;
    bridge::write_string_pairs(written, *pairs);
    const auto again = bridge::parse_header_pairs(written);
    PELLORA_FUZZ_CHECK(again && *again == *pairs);

    const auto forwarded = bridge::filter_forwarded_headers(*pairs);
    if (!forwarded) {
        PELLORA_FUZZ_CHECK(forwarded.error() == "invalid header name" ||
                           forwarded.error() == "invalid header value");
        return 0;
    }
    // Each forwarded pair comes from an input pair, in order.
    std::size_t next = 0;
    for (const auto& [name, value] : *forwarded) {
        PELLORA_FUZZ_CHECK(allowed(name));
        for (const char c : value) {
            const auto b = static_cast<unsigned char>(c);
            PELLORA_FUZZ_CHECK(b == '\t' || (b >= 0x20 && b != 0x7F));
        }
        while (next < pairs->size() && (*pairs)[next].second != value)
            ++next;
        PELLORA_FUZZ_CHECK(next < pairs->size());
        ++next;
    }
    // Every pair whose trimmed name is allow-listed (in any letter case) is forwarded.
    const auto wanted = std::count_if(pairs->begin(), pairs->end(), [](const auto& pair) {
        std::string name(trim_unicode(pair.first));
        std::transform(name.begin(), name.end(), name.begin(), [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        });
        return allowed(name);
    });
    PELLORA_FUZZ_CHECK(static_cast<std::size_t>(wanted) == forwarded->size());
    return 0;
}
