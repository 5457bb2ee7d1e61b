// The release manifest and the versions in it: an accepted manifest holds exactly the strings
// of the JSON object it was read from, and reads back the same once written out; the version
// order is a total order that ignores build metadata and ranks a pre-release below its
// release.
#include <compare>
#include <string>

#include "base/json.hpp"
#include "fuzz/fuzz_support.hpp"
#include "update/manifest.hpp"
#include "update/semver.hpp"

namespace {

using namespace pellora;
using nlohmann::json;

// A missing member and a null one both count as no value. Any other type than a string makes get
// throw, which ends the run, so an accepted manifest cannot hold a number here.
std::optional<std::string> optional_text(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    return found->get<std::string>();
}

void check_manifest(std::string_view text) {
    const auto manifest = update::read_release_manifest(text);
    if (!manifest) {
        // Every refusal must carry this prefix, whatever the cause.
        PELLORA_FUZZ_CHECK(manifest.error().starts_with("the release manifest"));
        return;
    }
    const auto value = read_json(text);
    PELLORA_FUZZ_CHECK(value && value->is_object());
    // Comparing JSON with a string also checks the type: a number or null never equals a string.
    PELLORA_FUZZ_CHECK((*value)["version"] == manifest->version);
    PELLORA_FUZZ_CHECK((*value)["url"] == manifest->url);
    PELLORA_FUZZ_CHECK((*value)["signature"] == manifest->signature);
    PELLORA_FUZZ_CHECK(optional_text(*value, "notes") == manifest->notes);
    PELLORA_FUZZ_CHECK(optional_text(*value, "pub_date") == manifest->pub_date);

    // pub_date is left out on purpose, so the second reading must report none, while notes are
    // written only when present, which keeps an empty text distinct from no text.
    json written = {
        {"version", manifest->version}, {"url", manifest->url}, {"signature", manifest->signature}};
    if (manifest->notes)
        written["notes"] = *manifest->notes;
    const auto again = update::read_release_manifest(written.dump());
    PELLORA_FUZZ_CHECK(again && again->version == manifest->version &&
                       again->url == manifest->url && again->signature == manifest->signature &&
                       again->notes == manifest->notes && !again->pub_date);
}

void check_versions(std::string_view a_text, std::string_view b_text, std::string_view c_text) {
    const auto a = update::parse_version(a_text);
    const auto b = update::parse_version(b_text);
    const auto c = update::parse_version(c_text);
    if (a) {
        PELLORA_FUZZ_CHECK(update::compare_versions(*a, *a) == std::strong_ordering::equal);
        PELLORA_FUZZ_CHECK(!a->major.empty() && !a->minor.empty() && !a->patch.empty());
        // The same version without its build metadata ranks the same; its release (without the
        // pre-release) ranks above it.
        update::Version plain = *a;
        // The order of clearing matters: 1.2.0-rc.1+5 is first compared with 1.2.0-rc.1, which
        // must be equal, and then with 1.2.0, which must rank higher.
        plain.build.clear();
        PELLORA_FUZZ_CHECK(update::compare_versions(*a, plain) == std::strong_ordering::equal);
        if (!a->pre_release.empty()) {
            plain.pre_release.clear();
            PELLORA_FUZZ_CHECK(update::compare_versions(*a, plain) == std::strong_ordering::less);
        }
    }
    if (a && b) {
        const auto ab = update::compare_versions(*a, *b);
        const auto ba = update::compare_versions(*b, *a);
        // Swapping the sides must mirror the result. The two checks also settle the third case: if
        // ab is greater, ba can be neither greater nor equal, so it is less.
        PELLORA_FUZZ_CHECK((ab == std::strong_ordering::less) ==
                           (ba == std::strong_ordering::greater));
        PELLORA_FUZZ_CHECK((ab == std::strong_ordering::equal) ==
                           (ba == std::strong_ordering::equal));
        if (c) {
            const auto bc = update::compare_versions(*b, *c);
            const auto ac = update::compare_versions(*a, *c);
            // Transitivity: a <= b and b <= c must give a <= c. Other arrangements of the three
            // are not judged here.
            if (ab != std::strong_ordering::greater && bc != std::strong_ordering::greater)
                PELLORA_FUZZ_CHECK(ac != std::strong_ordering::greater);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputReader input(data, size);
    if (input.byte() % 2 == 0) {
        check_manifest(input.rest());
        return 0;
    }
    // Both texts are read into variables first because C++ leaves the evaluation order of call
    // arguments open, and each read depends on where the one before stopped.
    const std::string_view a = input.until(' ');
    const std::string_view b = input.until(' ');
    check_versions(a, b, input.rest());
    return 0;
}
