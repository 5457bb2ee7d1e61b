// Verification of minisign signatures: Ed25519 over the signed bytes themselves (the legacy
// algorithm "Ed") or over their BLAKE2b-512 hash (the prehashed algorithm "ED"), a key id that
// must name the trusted key, and the global signature that binds the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace pellora::update {

struct PublicKey {
    // As minisign writes it: little-endian, the way it appears in the files.
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The text of a minisign public-key file: an untrusted comment line, then the key line.
// Error: "the update key is not a minisign public key".
Result<PublicKey> read_public_key_file(std::string_view text);

// The same file given as standard base64, as builds carry it.
Result<PublicKey> read_public_key_base64(std::string_view base64);

// Checks the bytes against the text of a minisign signature file (untrusted comment, signature,
// trusted comment, global signature). The error names what did not hold: the form of the file,
// the algorithm, the key, the signature over the bytes or the one over the trusted comment.
Result<> verify_minisign(const PublicKey& key, std::string_view signature_file,
                         std::span<const std::uint8_t> message);

} // namespace pellora::update
