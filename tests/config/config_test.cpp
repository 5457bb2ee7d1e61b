/*
 * Checks the web files built into the program and the shell context derived from them. The file
 * tests take the embedded table, look paths up in it, decompress its entries and compare them with
 * the fixture directory. The context tests get their input from one helper that varies only the
 * update endpoint, then read the policy, the window record, the updater section and the access
 * rules. Small tables of near misses pin down the rules for exact matching, suffixes and
 * extensions.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

#include "config/config.hpp"

namespace cfg = pellora::config;

namespace {

// The relative path must begin with a slash, because it is appended without a separator. Binary
// mode keeps the bytes unchanged for the comparison. A file that cannot be opened yields an empty
// string, not an error.
std::string read_fixture(const std::string& relative) {
    std::ifstream in(std::string(PELLORA_SOURCE_DIR) + "/tests/config/fixture_web" + relative,
                     std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// With the default empty endpoint the context has no updater section, although a key is given.
cfg::ShellContext shipped_like(std::string_view endpoint = "") {
    return cfg::build_shell_context(
        cfg::embedded_web_files(),
        {.identifier = "app.norvale.pellora", .update_endpoint = endpoint, .update_pubkey = "key"});
}

} // namespace

TEST(WebFiles, LookupIsExact) {
    const auto& files = cfg::embedded_web_files();
    EXPECT_NE(files.find("/index.html"), nullptr);
    EXPECT_NE(files.find("/assets/app.js"), nullptr);
    // The misses cover a change of case, a missing leading slash, a directory, a trailing slash
    // and a shortened extension. In the last one %69 is the escaped letter i, so lookup must not
    // decode its argument.
    for (const char* miss : {"/Index.html", "index.html", "/assets/", "/assets", "", "/index.html/",
                             "/index.htm", "/%69ndex.html"})
        EXPECT_EQ(files.find(miss), nullptr) << miss;
}

TEST(WebFiles, EveryEntryDecompressesToItsFileAndPathsAreUnique) {
    const auto& files = cfg::embedded_web_files();
    std::set<std::string_view> paths;
    for (const auto& file : files.entries) {
        // The set would swallow a repeated path, so the comparison after the loop cannot detect
        // one; the result of the insertion does.
        EXPECT_TRUE(paths.insert(file.path).second) << file.path;
        const auto text = cfg::decompress(file.brotli);
        ASSERT_TRUE(text) << file.path;
        EXPECT_EQ(*text, read_fixture(std::string(file.path))) << file.path;
    }
    EXPECT_EQ(paths,
              (std::set<std::string_view>{"/assets/app.css", "/assets/app.js", "/index.html"}));
}

TEST(WebFiles, DamagedStreamIsRefused) {
    const auto* file = cfg::embedded_web_files().find("/index.html");
    ASSERT_NE(file, nullptr);
    std::vector<std::uint8_t> truncated(file->brotli.begin(), file->brotli.end() - 2);
    EXPECT_FALSE(cfg::decompress(truncated));
    std::vector<std::uint8_t> trailing(file->brotli.begin(), file->brotli.end());
    // The stream is complete before this extra byte, so decompression must also insist that the
    // input is used up exactly.
    trailing.push_back(0);
    EXPECT_FALSE(cfg::decompress(trailing));
}

TEST(ShellContext, PolicyListsEveryInjectedScriptHash) {
    const auto context = shipped_like();
    const auto& files = *context.web_files;
    std::string expected_hashes;
    for (const auto& script : files.injected_scripts) {
        // The length is 8 characters for the opening quote and sha256-, 44 for the base64 form of
        // a 32-byte digest including its one padding sign, and 1 for the closing quote: 53.
        EXPECT_EQ(script.hash.size(), 53u);
        EXPECT_TRUE(script.hash.starts_with("'sha256-") && script.hash.ends_with("='"));
        // The leading space lets the list follow 'self' directly, and it must keep the order of
        // injected_scripts.
        expected_hashes += " " + std::string(script.hash);
    }
    EXPECT_EQ(files.global_script_hashes.size(), files.injected_scripts.size());
    EXPECT_EQ(context.content_security_policy,
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; img-src 'self' data: blob:; connect-src ipc: "
              "http://ipc.localhost");
    EXPECT_EQ(cfg::html_content_security_policy(context),
              "default-src 'self'; script-src 'self'" + expected_hashes +
                  "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' "
                  "data: blob:; connect-src ipc: http://ipc.localhost");
}

TEST(ShellContext, RecordValues) {
    const auto context = shipped_like();
    EXPECT_EQ(context.product_name, "Pellora");
    EXPECT_EQ(context.version, "0.1.8");
    EXPECT_EQ(context.semantic_version.minor, 1u);
    EXPECT_EQ(context.semantic_version.patch, 8u);
    ASSERT_EQ(context.windows.size(), 1u);
    const auto& window = context.windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.title, "Pellora");
    EXPECT_EQ(window.width, 1280);
    EXPECT_EQ(window.height, 900);
    EXPECT_FALSE(window.drag_drop_enabled);
    EXPECT_EQ(context.window_icon_rgba.size(), 4096u);
    EXPECT_EQ(context.bundle.external_binaries,
              std::vector<std::string>{"binaries/travik-runtime"});
}

TEST(ShellContext, UpdaterSectionOnlyWithAnEndpoint) {
    EXPECT_FALSE(cfg::has_updater_section(shipped_like()));
    const auto with = shipped_like("https://releases.example/{{target}}/{{arch}}/latest.json");
    ASSERT_TRUE(cfg::has_updater_section(with));
    EXPECT_EQ(with.plugins.at("updater").size(), 2u);
    EXPECT_EQ(with.plugins.at("updater")["pubkey"], "key");
}

TEST(ShellContext, TestIdentifierRule) {
    struct Case {
        std::string_view identifier;
        bool stops;
    } cases[] = {
        {"app.norvale.pellora", false},
        {"app.norvale.pellora.test", true},
        {".test", true},
        {"app.norvale.pellora.TEST", false},
        {"test", false},
        {".tes", false},
        {"app.norvale.pellora.tests", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cfg::is_test_identifier(c.identifier), c.stops) << c.identifier;
}

TEST(ShellContext, AccessRulesForTheMainWindow) {
    const auto context = shipped_like();
    struct Case {
        std::string_view label, command;
        bool allowed;
    } cases[] = {
        {"main", "shell:event|listen", true},   {"main", "shell:window|title", true},
        {"main", "shell:window|destroy", true}, {"main", "shell:dialog|open", false},
        {"main", "shell:updater|check", false}, {"main", "shell:window|set_title", false},
        {"other", "shell:event|listen", false}, {"main", "shell:event|listen ", false},
    };
    // Label and command must both match exactly; the last row differs from an allowed command only
    // by a trailing space.
    for (const auto& c : cases)
        EXPECT_EQ(context.access.allows(c.label, c.command), c.allowed)
            << c.label << " " << c.command;
}

TEST(ContentType, FromExtension) {
    struct Case {
        std::string_view path, type;
    } cases[] = {
        {"/index.html", "text/html"},      {"/assets/a.js", "text/javascript"},
        {"/assets/a.css", "text/css"},     {"/assets/f.woff2", "font/woff2"},
        {"/favicon.svg", "image/svg+xml"}, {"/assets.d/noext", "application/octet-stream"},
    };
    // In the last row the only dot belongs to a directory, so it must not be taken for the start
    // of an extension.
    for (const auto& c : cases)
        EXPECT_EQ(cfg::content_type_for(c.path), c.type) << c.path;
}
