// The compiled-in configuration record and the embedded web files.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pellora::config {

// The custom scheme that serves the embedded web files; the page lives at
// "pellora://localhost/index.html".
inline constexpr std::string_view k_app_scheme = "pellora";
inline constexpr std::string_view k_app_origin = "pellora://localhost";
// The command bridge: the page POSTs to "ipc://localhost/<command>".
inline constexpr std::string_view k_ipc_scheme = "ipc";
inline constexpr std::string_view k_ipc_origin = "ipc://localhost";
// The loopback address of the bridge, listed in the policy beside the scheme.
inline constexpr std::string_view k_ipc_loopback_origin = "http://ipc.localhost";

// One embedded file: its URL path ("/index.html") and the file as one brotli stream.
struct WebFile {
    std::string_view path;
    std::span<const std::uint8_t> brotli;
};

// A script the shell injects into the page, with its policy hash ("'sha256-…'").
struct InjectedScript {
    std::string_view name;
    std::string_view source;
    std::string_view hash;
};

// The table of embedded web files with the policy's script hashes. Static data.
struct WebFiles {
    std::span<const WebFile> entries;
    std::span<const std::string_view> global_script_hashes;
    // Per-file hash lists, keyed by path.
    std::span<const std::pair<std::string_view, std::span<const std::string_view>>>
        file_script_hashes;
    std::span<const InjectedScript> injected_scripts;

    // Exact, case-sensitive lookup with no decoding; nullptr when absent.
    const WebFile* find(std::string_view path) const;
};

// The table the executable was built with (one generated table is linked into each program).
const WebFiles& embedded_web_files();

// Decompresses one brotli stream. Empty optional when the stream is damaged.
std::optional<std::string> decompress(std::span<const std::uint8_t> brotli);

struct SemanticVersion {
    unsigned major = 0, minor = 0, patch = 0;
};

struct WindowConfig {
    std::string label;
    std::string url; // relative to the app origin
    std::string title;
    int width = 0;
    int height = 0;
    bool drag_drop_enabled = true;
};

struct PackageInfo {
    std::string product_name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct BuildSettings {
    std::string dev_url;
    std::string frontend_dist;
};

struct BundleSettings {
    std::vector<std::string> icons;
    std::vector<std::string> external_binaries;
};

// The shell's own commands the web content of one window may call.
struct AccessRules {
    std::map<std::string, std::set<std::string>, std::less<>> allowed_by_window;
    // Command groups that are never open to web content.
    std::vector<std::string> denied_groups;

    bool allows(std::string_view window_label, std::string_view command) const;
};

struct ShellContext {
    std::string identifier;
    std::string product_name;
    std::string version;
    SemanticVersion semantic_version;
    std::vector<WindowConfig> windows;
    // The policy without the script hashes; see html_content_security_policy.
    std::string content_security_policy;
    BuildSettings build;
    BundleSettings bundle;
    PackageInfo package;
    // Plugin sections by name; "updater" holds {"endpoints": [...], "pubkey": "..."}.
    std::map<std::string, nlohmann::json, std::less<>> plugins;
    // The window icon: 32 x 32 RGBA.
    std::vector<std::uint8_t> window_icon_rgba;
    AccessRules access;
    const WebFiles* web_files = nullptr;
};

// What the build decides and the record carries.
struct BuildValues {
    std::string_view identifier;
    std::string_view update_endpoint; // empty: no "updater" section
    std::string_view update_pubkey;
};

// Builds the whole record. Panics on a malformed compiled-in value (a build fault).
ShellContext build_shell_context(const WebFiles& files, const BuildValues& values);

// The policy sent with every HTML file: the record's policy with the global script hashes
// added to its script sources.
std::string html_content_security_policy(const ShellContext& context);

// True when the identifier's last five bytes are exactly ".test".
bool is_test_identifier(std::string_view identifier);

// True when the record has a plugin section named exactly "updater".
bool has_updater_section(const ShellContext& context);

// The content type served for a path, from its extension.
std::string_view content_type_for(std::string_view path);

} // namespace pellora::config
