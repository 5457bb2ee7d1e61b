// Random values from the operating system's random source (getrandom) only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace pellora {

// Fills the buffer completely, continuing short reads and retrying interrupted calls.
// Error: "secure random unavailable".
Result<> fill_os_random(std::span<std::uint8_t> buffer);

// n random bytes as 2n lower-case hexadecimal characters; "" for n = 0 without reading.
Result<std::string> random_hex_id(std::size_t byte_count);

// 32 random bytes as 43 characters of URL-safe base64 without padding.
Result<std::string> random_token();

// The same token written straight into a wiping container, for tokens that are secrets: no
// unwiped copy of the text or of its bytes is left behind.
Result<SecretString> random_secret_token();

// random_hex_id, with a failure of the random source treated as a broken invariant.
std::string os_random_hex(std::size_t byte_count);

// Replaces the random source, for tests that need it to fail. nullptr restores getrandom.
using RandomSource = long (*)(void* buffer, std::size_t length);
void set_random_source_for_testing(RandomSource source) noexcept;

} // namespace pellora
