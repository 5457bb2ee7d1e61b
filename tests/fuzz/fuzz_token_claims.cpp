// The claims of the Travik access token: whatever the token, reading never fails but with
// none, and the two claims put into a token's payload segment come back unchanged, whatever
// else the payload holds.
#include <string>

#include "base/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "travik/launch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellora;
    fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();

    if (mode % 2 == 0) {
        const std::string_view token = input.rest();
        if (const auto claims = travik::read_token_claims(token))
            PELLORA_FUZZ_CHECK(token.find('.') != std::string_view::npos);
        return 0;
    }

    // A token built from two claims and an extra member of any text.
    const std::string user = utf8_lossy(input.until('\0'));
    const std::string account = utf8_lossy(input.until('\0'));
    const std::string extra = utf8_lossy(input.rest());
    nlohmann::json payload = {{"platform_user_ref", user},
                              {"platform_account_ref", account},
                              {"extra", extra},
                              {"exp", 1767225600}};
    const std::string body = payload.dump();
    const std::string segment = base64url_encode(as_bytes(body));
    const std::string padded = segment + std::string((4 - segment.size() % 4) % 4, '=');
    for (const std::string& token :
         {"eyJhbGciOiJub25lIn0." + segment + ".c2ln", "h." + segment, "." + padded + "."}) {
        const auto claims = travik::read_token_claims(token);
        PELLORA_FUZZ_CHECK(claims && claims->user_ref == user && claims->account_ref == account);
    }
    return 0;
}
