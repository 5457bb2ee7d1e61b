// The keyed hash of a released portal login: what the fill remembers of a login that the portal
// rejected, so that the same username and password are not handed to the runtime again.
#pragma once

#include <cstdint>
#include <string_view>

namespace pellora::portal {

// SipHash-1-3 under the two keys over the username's bytes, 0xFF, the password's bytes, 0xFF.
std::uint64_t released_login_hash(const std::uint64_t (&keys)[2], std::string_view username,
                                  std::string_view password);

} // namespace pellora::portal
