// The machine identity: a stable hardware identifier that never leaves the process, the
// `machineId` hashed from it, a label from the host name and the client kind. It is computed
// once and then served from a cache; when the system offers no machine identifier, a random one
// is created once in the application home under an exclusive file lock, so that instances
// sharing the home agree on it. Every call blocks; run them on the blocking pool.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace pellora::device {

struct MachineIdentity {
    // The identifier as found, without surrounding white space. Key material: never sent.
    SecretString hardware_uuid;
    std::string machine_id; // 64 lower-case hexadecimal characters
    std::string label;      // host name label followed by " (Linux)"
    std::string client_kind = "desktop";
};

// The system's machine-id files, in the order they are tried.
inline const std::array<std::filesystem::path, 2> k_system_machine_id_files = {
    "/etc/machine-id", "/var/lib/dbus/machine-id"};

// The cached identity and the lock that serialises its computation. Once an identity is cached
// it is never replaced. A computation that ends by an exception while the lock is held poisons
// the cache for good.
class MachineIdentityCache {
  public:
    // The cache of the process.
    static MachineIdentityCache& process();

  private:
    friend Result<MachineIdentity>
    compute_machine_identity(MachineIdentityCache& cache,
                             std::span<const std::filesystem::path> id_files);
    std::mutex m_mutex;
    bool m_poisoned = false;
    std::optional<MachineIdentity> m_identity;
};

// The cached identity, or the first computation: the first of the id files that reads as UTF-8
// and holds more than white space, else the fallback identifier of the application home.
// Errors: "machine identity lock poisoned", the texts of the application home and its guards,
// or the system's. A failed computation caches nothing.
Result<MachineIdentity> compute_machine_identity(MachineIdentityCache& cache,
                                                 std::span<const std::filesystem::path> id_files);

// The process's identity from the system's machine-id files.
Result<MachineIdentity> compute_machine_identity();

// The identifier kept in `machine-id-fallback` of the directory, created (a random UUID and a
// newline, written atomically) when the file is missing, unreadable, not UTF-8 or blank. The
// caller holds the fallback lock. A failing random source is a panic.
Result<std::string> read_or_create_fallback_id(const std::filesystem::path& directory);

// SHA-256 of "vq-machine-id-v1:linux:" and the identifier without surrounding white space and
// with ASCII capitals made small, as lower-case hexadecimal.
std::string machine_id_from(std::string_view identifier);

// The label of a host name: ".local" dropped, only visible ASCII kept (runs of anything else
// become one space, curly single quotes become "'"), at most 56 characters, "unknown" when
// nothing is left, then " (Linux)".
std::string label_from_host_name(std::string_view host_name);

// The host name: the system's, else HOSTNAME, else the output of `hostname`, else "unknown".
std::string find_host_name();

// The answer of the command: `machineId`, `label`, `clientKind` in this order.
nlohmann::ordered_json identity_answer(const MachineIdentity& identity);

} // namespace pellora::device
