/*
 * Draws bytes through one replaceable source pointer and encodes them as identifiers or tokens.
 * The other generators all reach the source through fill_os_random, so they return either a
 * full-strength value or an error, and os_random_hex turns that error into a panic.
 */
#include "base/random.hpp"

#include <atomic>
#include <cerrno>
#include <sys/random.h>
#include <vector>

#include "base/panic.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"

namespace pellora {
namespace {

long system_getrandom(void* buffer, std::size_t length) {
    // With flags 0 the call blocks until the system's generator has been initialised.
    return getrandom(buffer, length, 0);
}

std::atomic<RandomSource> g_source{&system_getrandom};

constexpr const char* k_unavailable = "secure random unavailable";

} // namespace

void set_random_source_for_testing(RandomSource source) noexcept {
    g_source.store(source ? source : &system_getrandom);
}

Result<> fill_os_random(std::span<std::uint8_t> buffer) {
    // Loaded once, so a replacement made during the loop does not affect this fill.
    const RandomSource source = g_source.load();
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // If 32 bytes are wanted and 20 arrive, the next call asks for 12 at offset 20.
        const long got = source(buffer.data() + filled, buffer.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(k_unavailable);
        }
        // Zero bytes would make no progress and loop for ever, so it counts as a failure.
        if (got == 0)
            return fail(k_unavailable);
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

Result<std::string> random_hex_id(std::size_t byte_count) {
    if (byte_count == 0)
        return std::string();
    std::vector<std::uint8_t> bytes(byte_count, 0);
    PELLORA_TRY(fill_os_random(bytes));
    return hex_lower(bytes);
}

Result<std::string> random_token() {
    // The bytes behind a token are secret: the wiping container zeroes them on every way out.
    SecretBytes bytes(32, 0);
    PELLORA_TRY(fill_os_random(bytes));
    return base64url_encode(bytes);
}

Result<SecretString> random_secret_token() {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    SecretBytes bytes(32, 0);
    PELLORA_TRY(fill_os_random(bytes));
    SecretString token;
    // Reserving the full length keeps the secret in one allocation while it grows.
    token.reserve(43);
    // Ten whole groups of three bytes, then two bytes that give three symbols.
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        token.push_back(alphabet[(v >> 18) & 63]);
        token.push_back(alphabet[(v >> 12) & 63]);
        token.push_back(alphabet[(v >> 6) & 63]);
        token.push_back(alphabet[v & 63]);
    }
    // Here i is 30. The last 16 bits give two full symbols and a third holding four bits followed
    // by two zero bits, so 40 + 3 = 43 characters.
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    token.push_back(alphabet[(v >> 18) & 63]);
    token.push_back(alphabet[(v >> 12) & 63]);
    token.push_back(alphabet[(v >> 6) & 63]);
    return token;
}

std::string os_random_hex(std::size_t byte_count) {
    auto id = random_hex_id(byte_count);
    if (!id)
        panic("OS random source: " + id.error());
    return std::move(*id);
}

} // namespace pellora
