// The refresh token sealed on disk: AES-256-GCM under a key derived with HKDF-SHA256 from the
// machine's hardware identifier, in `desktop/pellora-refresh-token.sealed` of the application
// home, written atomically with mode 0600. A file that grants anything to group or others, or
// that cannot be unsealed, counts as absent and is left as it is. Keys and decrypted bytes live
// in wiping memory. Every call blocks; run them on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "device/machine_identity.hpp"

namespace pellora::device {

inline constexpr std::string_view k_sealed_token_name = "pellora-refresh-token.sealed";

// Where the identity comes from; the commands pass the process's cached one.
using IdentityLookup = std::function<Result<MachineIdentity>()>;

// The application home joined with "desktop", then with the sealed file's name.
std::filesystem::path sealed_token_path(const std::filesystem::path& app_home);

// 32 bytes of HKDF-SHA256 over the identifier without surrounding white space and with ASCII
// capitals made small. Error: "cannot derive sealing key from empty hardware UUID".
Result<SecretBytes> derive_sealing_key(std::string_view identifier);

// The file's content for a token: {"v":1,"nonce":…,"ct":…} and a newline, with a fresh nonce.
// Errors: "cannot seal empty secret", the key's, "OS random source failed: …",
// "token encryption failed".
Result<std::string> seal_refresh_token(std::string_view identifier, std::string_view token);

// The token of a sealed file's content, or nothing for anything that does not unseal.
std::optional<SecretString> unseal_refresh_token(std::string_view identifier,
                                                 std::string_view file_bytes);

// Seals the token into the application home's file, replacing it whole. A failure leaves the
// old file as it was.
Result<> seal_and_store_token(const SecretString& token, const IdentityLookup& identity);

// The stored token, or nothing when there is no file, the file is readable by group or others,
// or it does not unseal. Errors: "refusing symlink: {path}", "refusing non-regular file:
// {path}", the identity's, or the system's.
Result<std::optional<SecretString>> load_and_unseal_token(const IdentityLookup& identity);

// Deletes the file; no file is success. Errors: "refusing to remove symlink: {path}",
// "no home directory", or the system's.
Result<> remove_sealed_token();

} // namespace pellora::device
