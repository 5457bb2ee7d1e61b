/*
 * Computes a 64-bit keyed hash of a login with the SIPHASH algorithm of OpenSSL's EVP_MAC
 * interface. The key is laid out as bytes, the login is fed in piece by piece, and the eight
 * output bytes are put together into one number. Smart pointers free the algorithm and its context
 * on return. An OpenSSL call that fails ends in a panic, so a caller gets no number that is not
 * the hash.
 */
#include "portal/flow/login_hash.hpp"

#include <array>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/panic.hpp"
#include "base/secret.hpp"

namespace pellora::portal {
namespace {

struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// Writes the least byte first whatever the machine's own byte order: 0x0102 becomes 02 01 and six
// zeros.
void put_le64(std::uint8_t* out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

} // namespace

std::uint64_t released_login_hash(const std::uint64_t (&keys)[2], std::string_view username,
                                  std::string_view password) {
    // The 128-bit key is the two keys in little-endian order, first key first.
    std::array<std::uint8_t, 16> key{};
    put_le64(key.data(), keys[0]);
    put_le64(key.data() + 8, keys[1]);

    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
    if (!mac)
        panic("SipHash unavailable");
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx)
        panic("SipHash unavailable");
    // OpenSSL's defaults are 2 and 4 rounds and a 16-byte output, so all three are set here. The
    // params hold pointers to these locals, which must live until EVP_MAC_init has read them.
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    std::size_t size = 8;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    // Keeps the two texts apart: "ab" with "c" and "a" with "bc" would otherwise feed in the same
    // bytes.
    const std::uint8_t separator = 0xFF;
    std::array<std::uint8_t, 8> out{};
    std::size_t out_length = 0;
    const bool ok =
        EVP_MAC_init(ctx.get(), key.data(), key.size(), params) == 1 &&
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(username.data()),
                       username.size()) == 1 &&
        EVP_MAC_update(ctx.get(), &separator, 1) == 1 &&
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(password.data()),
                       password.size()) == 1 &&
        EVP_MAC_update(ctx.get(), &separator, 1) == 1 &&
        EVP_MAC_final(ctx.get(), out.data(), &out_length, out.size()) == 1 && out_length == 8;
    secure_zero(key.data(), key.size());
    if (!ok)
        panic("SipHash failed");
    std::uint64_t value = 0;
    // Goes from the last byte to the first, so out[0] ends up as the lowest byte.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | out[static_cast<std::size_t>(i)];
    return value;
}

} // namespace pellora::portal
