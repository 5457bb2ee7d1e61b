// The bridge's target address: whatever path the page sends, an accepted target has the
// service's scheme, host and port, no user or password, no fragment, and a path below the
// base's path with no parent segment for a server to resolve, even after one more round of
// percent-decoding.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

#include "base/text.hpp"
#include "bridge/api_bridge.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace pellora;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Gives null for text that libcurl refuses. With flags 0 the parser resolves dot segments itself,
// so "/subscriptions-api/../x" comes back as "/x", and it is the later comparison with the base's
// path that catches it.
Url parse(const std::string& text) {
    Url url(curl_url());
    PELLORA_FUZZ_CHECK(url != nullptr);
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return nullptr;
    return url;
}

// A part the URL lacks comes back as nullopt. The calls here leave the flags at 0, so percent
// escapes stay as written and a missing port is not filled in from the scheme.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr)
        return std::nullopt;
    // Copied first, because the buffer belongs to the caller and is gone after curl_free.
    std::string value(text);
    curl_free(text);
    return value;
}

// True when a '/'-separated segment is "..", which a server resolves to the parent.
bool has_parent_segment(std::string_view path) {
    std::size_t start = 0;
    // The bound includes the size so that the segment after the last slash is looked at too:
    // "/a/.." gives "", "a" and ".." from 0, 1 and 3, and the next start, 6, ends the loop.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto segment = path.substr(start, end - start);
        if (segment == "..")
            return true;
        start = end + 1;
    }
    return false;
}

const bridge::ServiceBases k_bases{
    "https://accounts.example.test",
    "https://lumero.example.test:8443",
    "http://127.0.0.1:47613",
    "https://web.example.test/subscriptions-api",
};

const std::string& base_text(bridge::BridgeService service) {
    switch (service) {
    case bridge::BridgeService::Accountd:
        return k_bases.accountd;
    case bridge::BridgeService::Lumero:
        return k_bases.lumero;
    case bridge::BridgeService::Cindral:
        return k_bases.cindral;
    case bridge::BridgeService::Subscriptions:
        break;
    }
    return k_bases.subscriptions;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputReader input(data, size);
    const auto service = static_cast<bridge::BridgeService>(input.byte() % 4);
    const std::string_view path_value = input.rest();
    const auto target = bridge::build_target_url(k_bases, service, path_value);
    if (!target) {
        PELLORA_FUZZ_CHECK(!target.error().empty());
        return 0;
    }

    const std::string& base = base_text(service);
    PELLORA_FUZZ_CHECK(target->starts_with(base + "/"));
    PELLORA_FUZZ_CHECK(target->find('#') == std::string::npos);
    PELLORA_FUZZ_CHECK(is_valid_utf8(*target));
    // Leaves 0x21 to 0x7E, so a blank, a control character or a non-ASCII byte has to be
    // percent-encoded in the target.
    for (const char c : *target)
        PELLORA_FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 &&
                           static_cast<unsigned char>(c) < 0x7F);

    const Url base_url = parse(base);
    const Url url = parse(*target);
    PELLORA_FUZZ_CHECK(base_url && url);
    PELLORA_FUZZ_CHECK(part(url.get(), CURLUPART_SCHEME) == part(base_url.get(), CURLUPART_SCHEME));
    PELLORA_FUZZ_CHECK(part(url.get(), CURLUPART_HOST) == part(base_url.get(), CURLUPART_HOST));
    // Two missing ports are both nullopt and compare equal.
    PELLORA_FUZZ_CHECK(part(url.get(), CURLUPART_PORT) == part(base_url.get(), CURLUPART_PORT));
    PELLORA_FUZZ_CHECK(!part(url.get(), CURLUPART_USER));
    PELLORA_FUZZ_CHECK(!part(url.get(), CURLUPART_PASSWORD));
    PELLORA_FUZZ_CHECK(!part(url.get(), CURLUPART_FRAGMENT));

    const std::string path = part(url.get(), CURLUPART_PATH).value_or("/");
    const std::string base_path = part(base_url.get(), CURLUPART_PATH).value_or("/");
    // A base without a path parses to "/", and adding a slash to that would demand "//".
    PELLORA_FUZZ_CHECK(path.starts_with(base_path == "/" ? "/" : base_path + "/"));
    PELLORA_FUZZ_CHECK(!has_parent_segment(path));
    // Decoding comes before the split, since it can make new separators: "%2e%2e%2fx" turns into
    // "../x". A backslash is refused outright because the split knows '/' alone.
    const std::string decoded_once_more = percent_decode(path);
    PELLORA_FUZZ_CHECK(!has_parent_segment(decoded_once_more));
    PELLORA_FUZZ_CHECK(decoded_once_more.find('\\') == std::string::npos);
    return 0;
}
