// The update signature check: with the trusted key, a signature file is accepted only when its
// signature and its trusted comment are the ones made for the package, however the rest of the
// file is changed, and only for the package that was signed; the key file reads back the key.
// The key pair and the genuine signature are made here from a fixed seed.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "base/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "update/minisign.hpp"

namespace {

using namespace pellora;

constexpr std::string_view k_package = "the bytes of pellora-desktop_0.2.0_amd64.tar.gz";
constexpr std::string_view k_trusted = "timestamp:1767225600\tfile:pellora-desktop.tar.gz";

struct Genuine {
    update::PublicKey key;
    std::string key_file;
    std::string signature_line; // base64 of "ED", key id, signature
    std::string global_line;    // base64 of the signature over signature and trusted comment
    std::string file;
};

std::string sign(EVP_PKEY* key, std::string_view message) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<std::uint8_t, 64> signature{};
    std::size_t size = signature.size();
    PELLORA_FUZZ_CHECK(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1);
    PELLORA_FUZZ_CHECK(EVP_DigestSign(ctx.get(), signature.data(), &size, as_bytes(message).data(),
                                      message.size()) == 1 &&
                       size == 64);
    return std::string(signature.begin(), signature.end());
}

Genuine make_genuine() {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
        EVP_PKEY_free);
    PELLORA_FUZZ_CHECK(key != nullptr);
    Genuine g;
    std::size_t size = g.key.key.size();
    PELLORA_FUZZ_CHECK(EVP_PKEY_get_raw_public_key(key.get(), g.key.key.data(), &size) == 1);
    g.key.key_id = {0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0x88};
    const std::string key_id(g.key.key_id.begin(), g.key.key_id.end());
    const std::string public_key(g.key.key.begin(), g.key.key.end());
    g.key_file = "untrusted comment: minisign public key 887A6B5C4D3E2F1F\n" +
                 base64_encode(as_bytes("Ed" + key_id + public_key)) + "\n";

    std::array<std::uint8_t, 64> digest{};
    unsigned int digest_size = 0;
    PELLORA_FUZZ_CHECK(EVP_Digest(k_package.data(), k_package.size(), digest.data(), &digest_size,
                                  EVP_blake2b512(), nullptr) == 1);
    const std::string signature =
        sign(key.get(), std::string_view(reinterpret_cast<const char*>(digest.data()), 64));
    g.signature_line = base64_encode(as_bytes("ED" + key_id + signature));
    g.global_line = base64_encode(as_bytes(sign(key.get(), signature + std::string(k_trusted))));
    g.file = "untrusted comment: signature from minisign secret key\n" + g.signature_line +
             "\ntrusted comment: " + std::string(k_trusted) + "\n" + g.global_line + "\n";
    return g;
}

const Genuine& genuine() {
    static const Genuine g = make_genuine();
    return g;
}

// An accepted file carries the genuine signature and trusted comment: nothing else verifies.
void check_accepted_file(std::string_view file) {
    const auto& g = genuine();
    if (!update::verify_minisign(g.key, file, as_bytes(k_package)))
        return;
    PELLORA_FUZZ_CHECK(file.find(g.signature_line) != std::string_view::npos);
    PELLORA_FUZZ_CHECK(file.find(g.global_line) != std::string_view::npos);
    PELLORA_FUZZ_CHECK(file.find("trusted comment: " + std::string(k_trusted)) !=
                       std::string_view::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& g = genuine();
    PELLORA_FUZZ_CHECK(update::verify_minisign(g.key, g.file, as_bytes(k_package)).has_value());
    fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();

    switch (mode % 4) {
    case 0:
        check_accepted_file(input.rest());
        break;
    case 1: {
        // The genuine file changed at a chosen place.
        const std::size_t at =
            ((std::size_t{input.byte()} << 8) | input.byte()) % (g.file.size() + 1);
        const std::size_t cut = std::min<std::size_t>(input.byte() % 8, g.file.size() - at);
        std::string changed = g.file;
        changed.replace(at, cut, input.rest());
        check_accepted_file(changed);
        break;
    }
    case 2: {
        const std::string_view package = input.rest();
        const bool accepted = update::verify_minisign(g.key, g.file, as_bytes(package)).has_value();
        PELLORA_FUZZ_CHECK(accepted == (package == k_package));
        break;
    }
    default: {
        const std::string_view text = input.rest();
        if (const auto key = update::read_public_key_file(text)) {
            const auto lines_end = text.find('\n');
            PELLORA_FUZZ_CHECK(lines_end != std::string_view::npos);
            if (text == g.key_file)
                PELLORA_FUZZ_CHECK(key->key == g.key.key && key->key_id == g.key.key_id);
        }
        const auto from_base64 =
            update::read_public_key_base64(base64_encode(as_bytes(g.key_file)));
        PELLORA_FUZZ_CHECK(from_base64 && from_base64->key == g.key.key &&
                           from_base64->key_id == g.key.key_id);
        break;
    }
    }
    return 0;
}
