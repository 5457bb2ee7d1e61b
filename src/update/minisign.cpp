/*
 * Reads minisign public keys and checks minisign signature files with OpenSSL. Both kinds of file
 * are split into lines, and their base64 lines must decode to exact sizes, so the later code can
 * cut out fields at fixed offsets. A key read once can be used for many checks. A check goes from
 * form to algorithm to key id, then verifies the signature over the message, and last the one over
 * the trusted comment; the first step that fails gives the error.
 */
#include "update/minisign.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/text.hpp"

namespace pellora::update {
namespace {

constexpr std::string_view k_untrusted_prefix = "untrusted comment: ";
constexpr std::string_view k_trusted_prefix = "trusted comment: ";
constexpr std::string_view k_bad_key = "the update key is not a minisign public key";
constexpr std::string_view k_bad_signature = "the update signature is not a minisign signature";

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The lines of a file, without their line ends; a final line end adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    // An empty text gives no lines, and "a\n\n" gives two, "a" and "". An extra blank line at the
    // end therefore changes the count, and the readers refuse the file.
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The exact size is what lets callers use substr and copy_n at fixed offsets without further
// checks.
std::optional<std::string> decode_exact(std::string_view base64, std::size_t size) {
    auto bytes = base64_decode(base64);
    if (!bytes || bytes->size() != size)
        return std::nullopt;
    return bytes;
}

bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
    std::unique_ptr<EVP_PKEY, KeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx)
        return false;
    // No digest is named because Ed25519 does its own hashing and OpenSSL takes the message in one
    // call.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Only 1 means a match; 0 and negative results are both refused, so an OpenSSL error reads as
    // a mismatch.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b_512(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 64> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) !=
            1 ||
        size != digest.size())
        return std::nullopt;
    return digest;
}

} // namespace

Result<PublicKey> read_public_key_file(std::string_view text) {
    const auto lines = lines_of(text);
    // The blank after the colon is not required here, unlike in a signature file.
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
        return fail(std::string(k_bad_key));
    // "Ed", the key id, the Ed25519 key.
    const auto bytes = decode_exact(lines[1], 2 + 8 + 32);
    if (!bytes || bytes->compare(0, 2, "Ed") != 0)
        return fail(std::string(k_bad_key));
    PublicKey key;
    // Of the 42 bytes, 0 and 1 are the algorithm, 2 to 9 the key id and 10 to 41 the key.
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

Result<PublicKey> read_public_key_base64(std::string_view base64) {
    const auto text = base64_decode(base64);
    if (!text)
        return fail(std::string(k_bad_key));
    return read_public_key_file(*text);
}

Result<> verify_minisign(const PublicKey& key, std::string_view signature_file,
                         std::span<const std::uint8_t> message) {
    const auto lines = lines_of(signature_file);
    if (lines.size() != 4 || !lines[0].starts_with(k_untrusted_prefix) ||
        !lines[2].starts_with(k_trusted_prefix))
        return fail(std::string(k_bad_signature));
    // The algorithm, the key id and the Ed25519 signature.
    const auto signature = decode_exact(lines[1], 2 + 8 + 64);
    const auto global = decode_exact(lines[3], 64);
    if (!signature || !global)
        return fail(std::string(k_bad_signature));
    const auto algorithm = std::string_view(*signature).substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return fail("the update signature uses an unknown algorithm");
    // These views point into `signature`, which has to outlive them.
    const auto signed_by = as_bytes(std::string_view(*signature).substr(2, 8));
    // The key id only selects a clearer error; a matching id proves nothing until the signature
    // verifies.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), signed_by.begin()))
        return fail("the update was signed with another key");
    const auto sig_bytes = as_bytes(std::string_view(*signature).substr(10));

    bool matches;
    if (algorithm == "ED") {
        // With "ED" the signed message is the 64-byte digest, not the package, so passing the
        // package itself would never match.
        const auto digest = blake2b_512(message);
        if (!digest)
            return fail("BLAKE2b-512 is not available");
        matches = ed25519_verify(key, sig_bytes, *digest);
    } else {
        matches = ed25519_verify(key, sig_bytes, message);
    }
    if (!matches)
        return fail("the update package does not match its signature");

    // The global signature covers the signature and the trusted comment after its prefix.
    std::string bound(sig_bytes.begin(), sig_bytes.end());
    // For "trusted comment: timestamp:1" the bound text is the 64 signature bytes and the 11 bytes
    // of "timestamp:1", 75 in all. Neither the prefix nor the line end is part of it.
    bound += lines[2].substr(k_trusted_prefix.size());
    if (!ed25519_verify(key, as_bytes(*global), as_bytes(bound)))
        return fail("the trusted comment of the update signature does not verify");
    return {};
}

} // namespace pellora::update
