// The self-update facility: reads the release manifest at the update endpoint, tells whether
// it names a release newer than the running one, downloads its package and verifies it
// against the built-in public key, and installs it over the running program's files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "async/asio.hpp"
#include "base/result.hpp"
#include "base/types.hpp"
#include "net/http_client.hpp"
#include "update/manifest.hpp"
#include "update/package.hpp"

namespace pellora::update {

// The facility's description of an available update: the manifest that named it.
using AvailableUpdate = ReleaseManifest;

struct UpdaterSettings {
    // The manifest address; "{{target}}" and "{{arch}}" stand for the operating system and the
    // processor architecture.
    std::string endpoint;
    // The minisign public-key file, standard base64.
    std::string pubkey;
    // The running program's version.
    std::string current_version;
    // Where the running program is installed.
    InstallTarget install;
    // How long the release store may send nothing (no answer, no byte of a body) before the
    // request fails.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
};

// The operating system and processor architecture the endpoint names: "linux", and "x86_64"
// on this machine.
inline constexpr std::string_view k_update_target = "linux";
std::string_view update_arch();

// The largest manifest and package read; past them the request fails.
inline constexpr std::size_t k_max_manifest_bytes = 1u << 20;
inline constexpr std::size_t k_max_package_bytes = 512u << 20;

// The settings of the configuration record's "updater" section ({"endpoints": [address],
// "pubkey": key}) with the running version and installation.
Result<UpdaterSettings> settings_from_section(const nlohmann::json& section,
                                              std::string current_version, InstallTarget install);

// Where the running executable lies (from /proc/self/exe).
Result<InstallTarget> running_install_target();

// settings_from_section for the running program's installation.
Result<UpdaterSettings> running_program_settings(const nlohmann::json& section,
                                                 std::string current_version);

class Updater {
  public:
    // Error: the key is not a minisign public key, the running version is not a semantic
    // version, or no endpoint is given.
    static Result<Updater> create(UpdaterSettings settings, net::HttpClient client);

    // The manifest's release when it is newer than the running version; nothing when the store
    // answers 204 or names a release that is not newer. An error for any other status, an
    // unreadable manifest or a version that is not a semantic version.
    async::Task<Result<std::optional<AvailableUpdate>>> check() const;

    // The package, fetched with Accept "application/octet-stream" and verified against the
    // key. A status other than success fails with "Download request failed with status: N".
    async::Task<Result<Bytes>> download(const AvailableUpdate& update) const;

    // Installs a verified package (install_package). Blocking.
    Result<> install(std::span<const std::uint8_t> package) const;

    // The installed executable, which a restart runs.
    std::filesystem::path executable() const;
    // The manifest address with the target and architecture filled in.
    const std::string& manifest_url() const;

    struct State;

  private:
    explicit Updater(std::shared_ptr<const State> state) : m_state(std::move(state)) {}
    std::shared_ptr<const State> m_state;
};

// The facility as start-up registers it: the settings, and one HTTP client made on first use
// and shared by every updater it prepares.
class UpdateFacility {
  public:
    explicit UpdateFacility(Result<UpdaterSettings> settings) : m_settings(std::move(settings)) {}

    // An updater from the registered settings, or why there is none.
    Result<Updater> prepare();

  private:
    Result<UpdaterSettings> m_settings;
    std::mutex m_mutex;
    std::optional<net::HttpClient> m_client;
};

} // namespace pellora::update
