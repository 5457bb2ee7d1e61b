/*
 * Builds the desktop shell's settings from compiled-in constants and the values of the build, and
 * answers lookups on them. build_shell_context fills one ShellContext with the window, content
 * policy, package data, icon and access rules, which html_content_security_policy,
 * has_updater_section and AccessRules::allows read. The context points to the WebFiles it was
 * given and does not own them, so they must outlive it. WebFiles::find, decompress and
 * content_type_for locate a file by path, unpack Brotli data and choose a content type.
 */
#include "config/config.hpp"

#include <algorithm>
#include <charconv>

#include <brotli/decode.h>

#include "base/panic.hpp"

namespace pellora::config {
namespace {

constexpr std::string_view k_product_name = "Pellora";
// Must stay three plain numbers: parse_semantic_version panics on a suffix such as "0.1.8-rc", and
// build_shell_context runs it each time.
constexpr std::string_view k_version = "0.1.8";

// The shell commands of the web content's window: event subscription, the close request's
// destroy, and a few window queries. Dialogs and self-update stay with native code alone.
constexpr std::string_view k_main_window_commands[] = {
    "shell:event|listen",      "shell:event|unlisten", "shell:event|emit",
    "shell:window|destroy",    "shell:window|title",   "shell:window|inner_size",
    "shell:window|is_focused",
};

constexpr std::string_view k_denied_groups[] = {"shell:dialog", "shell:updater"};

SemanticVersion parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    // The loop fills these in turn, so "0.1.8" gives 0, 1 and 8. A missing part, a number too
    // large for unsigned or text after the third number panics.
    unsigned* parts[] = {&version.major, &version.minor, &version.patch};
    std::size_t index = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    while (true) {
        auto [next, error] = std::from_chars(p, end, *parts[index]);
        if (error != std::errc() || next == p)
            panic("invalid compiled-in version");
        // Semantic versions allow no leading zeros.
        if (*p == '0' && next - p > 1)
            panic("invalid compiled-in version");
        p = next;
        if (++index == 3)
            break;
        if (p == end || *p != '.')
            panic("invalid compiled-in version");
        ++p;
    }
    if (p != end)
        panic("invalid compiled-in version");
    return version;
}

// The window icon: a 32 x 32 RGBA disc in the product colour on a transparent ground.
std::vector<std::uint8_t> make_window_icon() {
    constexpr int size = 32;
    std::vector<std::uint8_t> rgba(size * size * 4, 0);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // The centre lies between the middle pixels, which keeps the disc symmetrical. At x =
            // 1, y = 15 the squared distance is 210.25 + 0.25 = 210.5, within 225, so the pixel is
            // painted; at x = 0 it is 240.5 and the pixel stays transparent.
            const double dx = x - 15.5, dy = y - 15.5;
            if (dx * dx + dy * dy > 15.0 * 15.0)
                continue;
            std::uint8_t* px = &rgba[(y * size + x) * 4];
            px[0] = 0x2f;
            px[1] = 0x5d;
            px[2] = 0xa8;
            px[3] = 0xff;
        }
    }
    return rgba;
}

} // namespace

const WebFile* WebFiles::find(std::string_view path) const {
    // A binary search, so entries must be sorted by path; otherwise files that exist could be
    // missed. lower_bound gives the first path not less than the one sought, hence the test for
    // equality after it.
    const auto it =
        std::lower_bound(entries.begin(), entries.end(), path,
                         [](const WebFile& f, std::string_view p) { return f.path < p; });
    if (it == entries.end() || it->path != path)
        return nullptr;
    return &*it;
}

std::optional<std::string> decompress(std::span<const std::uint8_t> brotli) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state)
        return std::nullopt;
    std::string out;
    std::size_t available_in = brotli.size();
    const std::uint8_t* next_in = brotli.data();
    std::uint8_t buffer[64 * 1024];
    BrotliDecoderResult result;
    do {
        // The buffer is reused each round and only the part written is appended, while the decoder
        // moves next_in and available_in forward itself. Input that is empty or stops early ends
        // the loop asking for more input, which counts as failure below.
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Released before the result is examined, so that both returns below leave nothing allocated.
    BrotliDecoderDestroyInstance(state);
    // Trailing bytes after the stream's end count as damage too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
        return std::nullopt;
    return out;
}

// Denied groups are tested first and win over the window's own list. The '|' must follow the group
// name at once: "shell:dialog" refuses "shell:dialog|open" but does not match
// "shell:dialogs|open". A window without a list is allowed nothing.
bool AccessRules::allows(std::string_view window_label, std::string_view command) const {
    for (const auto& group : denied_groups)
        if (command.starts_with(group) && command.substr(group.size()).starts_with("|"))
            return false;
    const auto window = allowed_by_window.find(window_label);
    return window != allowed_by_window.end() && window->second.contains(std::string(command));
}

ShellContext build_shell_context(const WebFiles& files, const BuildValues& values) {
    ShellContext context;
    context.identifier = std::string(values.identifier);
    context.product_name = std::string(k_product_name);
    context.version = std::string(k_version);
    context.semantic_version = parse_semantic_version(k_version);
    context.windows.push_back(WindowConfig{
        .label = "main",
        .url = "index.html",
        .title = std::string(k_product_name),
        .width = 1280,
        .height = 900,
        .drag_drop_enabled = false,
    });
    context.content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "font-src 'self' data:; img-src 'self' data: blob:; connect-src " +
        std::string(k_ipc_scheme) + ": " + std::string(k_ipc_loopback_origin);
    context.build = BuildSettings{.dev_url = "http://localhost:5173/", .frontend_dist = "../dist"};
    context.bundle = BundleSettings{
        .icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"},
        .external_binaries = {"binaries/travik-runtime"},
    };
    context.package = PackageInfo{
        .product_name = std::string(k_product_name),
        .version = std::string(k_version),
        .authors = "",
        .description = "Pellora for the desktop: a native shell around the same web user "
                       "interface as the web version.",
        .package_name = "pellora-desktop",
    };
    // Without an endpoint the "updater" entry is left out altogether, and its presence is what
    // has_updater_section tests.
    if (!values.update_endpoint.empty()) {
        context.plugins.emplace("updater",
                                nlohmann::json{{"endpoints", {std::string(values.update_endpoint)}},
                                               {"pubkey", std::string(values.update_pubkey)}});
    }
    context.window_icon_rgba = make_window_icon();
    // The key must equal the label of the window configured above, because allows looks the list
    // up by window label.
    auto& main_commands = context.access.allowed_by_window["main"];
    for (auto command : k_main_window_commands)
        main_commands.emplace(command);
    for (auto group : k_denied_groups)
        context.access.denied_groups.emplace_back(group);
    context.web_files = &files;
    return context;
}

std::string html_content_security_policy(const ShellContext& context) {
    std::string policy = context.content_security_policy;
    if (!context.web_files)
        return policy;
    std::string hashes;
    // Each hash brings its own leading space, so the joined text fits straight after the marker,
    // before the ';'. Hashes go in as they are and must already carry the single quotes that a
    // policy requires.
    for (auto hash : context.web_files->global_script_hashes) {
        hashes += ' ';
        hashes += hash;
    }
    constexpr std::string_view marker = "script-src 'self'";
    const auto at = policy.find(marker);
    // A policy without the marker is returned unchanged, with no hashes added.
    if (at != std::string::npos)
        policy.insert(at + marker.size(), hashes);
    return policy;
}

bool is_test_identifier(std::string_view identifier) {
    return identifier.size() >= 5 && identifier.ends_with(".test");
}

bool has_updater_section(const ShellContext& context) {
    return context.plugins.contains("updater");
}

std::string_view content_type_for(std::string_view path) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    // A dot before the last slash belongs to a folder name: "v1.2/readme" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    // The comparisons are case-sensitive, so "logo.PNG" gets the fallback type.
    const auto ext = path.substr(dot + 1);
    if (ext == "html")
        return "text/html";
    if (ext == "js" || ext == "mjs")
        return "text/javascript";
    if (ext == "css")
        return "text/css";
    if (ext == "woff2")
        return "font/woff2";
    if (ext == "svg")
        return "image/svg+xml";
    if (ext == "json")
        return "application/json";
    if (ext == "png")
        return "image/png";
    return "application/octet-stream";
}

} // namespace pellora::config
