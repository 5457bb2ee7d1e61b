// The sealed refresh-token file: whatever a file holds, unsealing gives nothing or a token
// that seals again to a file that unseals to it; a sealed file changed anywhere never unseals
// to a different token; the key ignores blanks around the identifier and its ASCII letter case,
// and another identifier's key opens nothing.
#include <algorithm>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "device/sealed_token.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace pellora;

constexpr std::string_view k_identifier = "4c4c4544-0042-3510-8052-b4c04f564433";
constexpr std::string_view k_same_identifier = " \t4C4C4544-0042-3510-8052-B4C04F564433\n";
constexpr std::string_view k_other_identifier = "4c4c4544-0042-3510-8052-b4c04f564434";

void check_reseal(const SecretString& token) {
    const auto again = device::seal_refresh_token(k_identifier, token.view());
    PELLORA_FUZZ_CHECK(again.has_value());
    const auto opened = device::unseal_refresh_token(k_identifier, *again);
    PELLORA_FUZZ_CHECK(opened && *opened == token);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();

    if (mode % 2 == 0) {
        if (const auto token = device::unseal_refresh_token(k_identifier, input.rest())) {
            PELLORA_FUZZ_CHECK(!token->empty() && is_valid_utf8(token->view()));
            check_reseal(*token);
        }
        return 0;
    }

    // A token sealed here, then the file changed at a chosen place.
    const std::uint8_t place_high = input.byte();
    const std::uint8_t place_low = input.byte();
    const std::uint8_t cut = input.byte();
    const std::string_view replacement = input.until('\0');
    const std::string token = utf8_lossy(input.rest());
    const auto sealed = device::seal_refresh_token(k_identifier, token);
    if (token.empty()) {
        PELLORA_FUZZ_CHECK(!sealed && sealed.error() == "cannot seal empty secret");
        return 0;
    }
    PELLORA_FUZZ_CHECK(sealed.has_value() && sealed->ends_with('\n'));
    // The token is nowhere in the file's values (a shorter one could match base64 by chance).
    const auto file = read_json(*sealed);
    PELLORA_FUZZ_CHECK(file && file->is_object() && file->size() == 3 && (*file)["v"] == 1);
    if (token.size() >= 12)
        for (const char* key : {"nonce", "ct"})
            PELLORA_FUZZ_CHECK(file->at(key).get<std::string>().find(token) == std::string::npos);
    const auto opened = device::unseal_refresh_token(k_identifier, *sealed);
    PELLORA_FUZZ_CHECK(opened && opened->view() == token);
    const auto same = device::unseal_refresh_token(k_same_identifier, *sealed);
    PELLORA_FUZZ_CHECK(same && same->view() == token);
    PELLORA_FUZZ_CHECK(!device::unseal_refresh_token(k_other_identifier, *sealed));

    std::string changed = *sealed;
    const std::size_t at = ((std::size_t{place_high} << 8) | place_low) % (changed.size() + 1);
    changed.replace(at, std::min<std::size_t>(cut % 8, changed.size() - at), replacement);
    if (const auto reopened = device::unseal_refresh_token(k_identifier, changed))
        PELLORA_FUZZ_CHECK(reopened->view() == token);
    return 0;
}
