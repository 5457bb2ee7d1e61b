// Runs the real application, with the end-to-end page embedded, under Xvfb with a temporary
// home and XDG folders, and checks what the page received through window.__PELLORA__: real
// replies, the call errors, the shell's own commands and access rules, events, the content
// security policy and the close request, the binding reference, the subscriptions page through
// the file opener, the portal's status commands, the machine identity and the sealed refresh
// token. The window's screenshot stays in artifacts/e2e.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "app/concurrency.hpp"
#include "base/text.hpp"
#include "fakes/http_fake_server.hpp"
#include "support/e2e_run.hpp"

namespace fs = std::filesystem;
namespace e2e = pellora::testing::e2e;
using e2e::read_text;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += k_digits[digest[i] >> 4];
        hex += k_digits[digest[i] & 0xf];
    }
    return hex;
}

unsigned permission_bits(const fs::path& path) {
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

bool full_match(const std::string& text, const char* pattern) {
    return std::regex_match(text, std::regex(pattern));
}

// The refresh token the page saves (the same text as in page/checks.js), and a piece of it that
// no sealed file, log or report may show.
const std::string k_refresh_token = "  e2e-refresh-7Qm2 grüße 🔑\t";
constexpr std::string_view k_token_marker = "e2e-refresh-7Qm2";

// One run of the program; every check below reads what that run left behind. The program runs
// once per test process, so the checks are parts of one test.
fs::path root, home, out, downloads;
int exit_code = -1;
json report;
// The stand-in runtime that the page places beside the executable; the program removes it.
const fs::path runtime_beside =
    fs::weakly_canonical(fs::path(PELLORA_E2E_EXE)).parent_path() / "travik-runtime";
bool runtime_left_behind = false;

bool server_listening = false;

void run_program() {
    // The loopback server the program's service addresses point at, on the port it was built
    // with.
    std::optional<pellora::testing::FakeHttpServer> server;
    try {
        server.emplace(std::nullopt, std::stoi(PELLORA_E2E_HTTP_PORT));
        server_listening = true;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
    }
    root = e2e::fresh_artifacts("e2e");
    home = root / "home";
    out = root / "out";
    downloads = home / "Downloads";
    fs::create_directories(downloads);
    fs::create_directories(home / "Chosen");
    fs::create_directories(home / ".config");
    fs::create_directories(out);
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
    // Only an earlier run that was killed can have left a stand-in runtime.
    fs::remove(runtime_beside);

    auto environment = e2e::desktop_in(home);
    environment.insert(environment.end(),
                       {{"PATH", e2e::recording_opener(root / "bin", out / "xdg-open.log")},
                        {"PELLORA_E2E_CHOSEN", (home / "Chosen").string()},
                        {"PELLORA_E2E_OUT", out.string()}});
    exit_code = e2e::run_under_xvfb(root, environment, PELLORA_E2E_EXE);
    report = json::parse(read_text(out / "report.json"), nullptr, false);
    runtime_left_behind = fs::remove(runtime_beside);
}

// The recorded outcome of one check of the page.
const json& result(const std::string& name) {
    static const json missing = {{"missing", true}};
    if (!report.is_object() || !report.contains(name))
        return missing;
    return report[name];
}

std::string error_of(const std::string& name) {
    const auto& r = result(name);
    return r.value("ok", true) ? "(no error: " + r.dump() + ")" : r.value("error", "");
}

void check_report_close_and_screenshot() {
    ASSERT_TRUE(report.is_object()) << read_text(root / "app.log");
    EXPECT_FALSE(report.contains("page_failure")) << report.dump(2);
    // The page heard the close request, destroyed the window, and the loop ended cleanly.
    EXPECT_THAT(read_text(out / "notes.txt"), HasSubstr("close-requested"));
    EXPECT_EQ(exit_code, 0) << read_text(root / "app.log");
    EXPECT_GT(fs::file_size(out / "window.png"), 1000u);
}

void check_application_replies() {
    EXPECT_EQ(result("updates_enabled"), (json{{"ok", true}, {"value", false}}));
    EXPECT_EQ(result("pending_update"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(result("recommended_concurrency"),
              (json{{"ok", true}, {"value", pellora::app::compute_concurrency_hint()}}));

    const auto& folder = result("save_folder");
    ASSERT_TRUE(folder.value("ok", false)) << folder.dump();
    EXPECT_EQ(folder["value"]["path"], downloads.string());
    EXPECT_EQ(folder["value"]["display"], "~/Downloads");
    EXPECT_EQ(result("save_folder_keys")["value"], (json{"path", "display", "missing"}));

    const auto& saved = result("save_download");
    ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
    EXPECT_EQ(saved["value"], (downloads / "report é.txt").string());
    EXPECT_EQ(read_text(downloads / "report é.txt"), "saved by the page\n");
    EXPECT_EQ(error_of("save_download_json"), "expected the file bytes as the request body");
}

void check_api_request() {
    ASSERT_TRUE(server_listening) << "the loopback server did not start";
    const auto& relayed = result("api_request");
    ASSERT_TRUE(relayed.value("ok", false)) << relayed.dump();
    const auto& meta = relayed["value"]["meta"];
    EXPECT_EQ(meta["status"], 200);
    const auto& echoed = relayed["value"]["body"];
    EXPECT_EQ(echoed["method"], "POST");
    EXPECT_EQ(echoed["path"], "/echo?from=page");
    // The body went out as the page's raw bytes.
    EXPECT_EQ(echoed["body"], "7061676520626f6479");
    EXPECT_EQ(error_of("api_request_bad_path"),
              "path contains disallowed traversal or scheme sequence");
}

void check_folder_picker() {
    EXPECT_EQ(result("picker_title")["value"], "Choose the e2e folder");
    EXPECT_EQ(result("picker_cancelled"), (json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(result("picker_title_again")["value"], "Choose again");
    const json chosen = {
        {"path", (home / "Chosen").string()}, {"display", "~/Chosen"}, {"missing", nullptr}};
    EXPECT_EQ(result("picker_chosen"), (json{{"ok", true}, {"value", chosen}}));
    EXPECT_EQ(result("save_folder_after_choice"), (json{{"ok", true}, {"value", chosen}}));
    const auto stored = json::parse(
        read_text(home / ".config" / "app.norvale.pellora" / "save-folder.json"), nullptr, false);
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored.value("folder", ""), (home / "Chosen").string());
}

void check_call_errors() {
    const std::pair<const char*, std::string> cases[] = {
        {"unknown", "Command no_such_command not found"},
        {"trailing_blank", "Command updates_enabled  not found"},
        {"letter_case", "Command Updates_enabled not found"},
        {"missing_letter", "Command updates_enable not found"},
        {"missing_argument", "invalid args `title` for command `choose_save_folder`: command "
                             "choose_save_folder missing required key title"},
        {"raw_where_key_read",
         "invalid args `path` for command `open_saved_file`: command open_saved_file expected a "
         "value for key path but the IPC call used a bytes payload"},
        {"dialog_refused", "command shell:dialog|open is not allowed for the window main"},
        {"updater_refused", "command shell:updater|check is not allowed for the window main"},
        {"unknown_shell_refused",
         "command shell:window|set_title is not allowed for the window main"},
    };
    for (const auto& [name, text] : cases)
        EXPECT_EQ(error_of(name), text) << name;
    EXPECT_THAT(error_of("wrong_type"),
                StartsWith("invalid args `path` for command `open_saved_file`: "));
    EXPECT_THAT(error_of("wrong_type"), HasSubstr("string"));
}

void check_payloads_and_parallel_calls() {
    json bytes = json::array();
    for (int i = 0; i < 256; ++i)
        bytes.push_back(i);
    for (char c : std::string("value 1"))
        bytes.push_back(static_cast<unsigned char>(c));
    EXPECT_EQ(result("raw_echo"), (json{{"ok", true}, {"bytes", bytes}}));
    EXPECT_EQ(result("json_echo")["value"],
              (json{{"text", "grüße"}, {"list", {1, nullptr, true}}}));
    EXPECT_EQ(result("parallel")["value"],
              (json{true,
                    "invalid args `title` for command `choose_save_folder`: command "
                    "choose_save_folder missing required key title",
                    true}));
}

void check_shell_commands_and_events() {
    EXPECT_EQ(result("window_title")["value"], "Pellora");
    EXPECT_EQ(result("window_inner_size")["value"], (json{{"width", 1280}, {"height", 900}}));
    EXPECT_TRUE(result("window_is_focused")["value"].is_boolean());
    EXPECT_EQ(result("emit_listen_unlisten")["value"], (json{{{"n", 1}}}));
    EXPECT_EQ(result("window_focused")["value"], (json{nullptr}));
}

void check_content_security_policy() {
    EXPECT_EQ(result("inline_script_ran")["value"], false);
    EXPECT_THAT(error_of("outside_fetch"), StartsWith("TypeError"));
    const auto directives = result("violations")["value"];
    EXPECT_THAT(directives.dump(), HasSubstr("\"connect-src\""));
    EXPECT_THAT(directives.dump(), HasSubstr("\"script-src-elem\""));
}

void check_binding_reference() {
    const auto& first = result("binding_ref");
    ASSERT_TRUE(first.value("ok", false)) << first.dump();
    const std::string reference = first["value"];
    EXPECT_TRUE(full_match(reference, "travik_account_binding:[0-9a-f]{64}")) << reference;
    EXPECT_EQ(result("binding_ref_again"), first);
    const auto& other = result("binding_ref_other_user");
    ASSERT_TRUE(other.value("ok", false)) << other.dump();
    EXPECT_NE(other["value"], reference);

    // One file per user id, named by the id's digest, in the data directory of the run's XDG
    // folders, holding exactly the reference.
    const auto folder = home / ".local" / "share" / "app.norvale.pellora" / "travik-binding";
    const std::pair<const char*, const json&> users[] = {{"e2e-user", first}, {"E2E-user", other}};
    for (const auto& [user, answer] : users) {
        const auto file = folder / sha256_hex(user).substr(0, 32);
        EXPECT_EQ(read_text(file), answer["value"].get<std::string>()) << user;
        EXPECT_EQ(permission_bits(file), 0600u) << user;
    }
}

void check_subscription_page() {
    EXPECT_EQ(result("open_subscription_portal"), (json{{"ok", true}, {"value", nullptr}}));
    // The opener was started and let go; it may still be writing its record.
    EXPECT_EQ(e2e::opener_calls(out / "xdg-open.log"),
              "1 <" PELLORA_E2E_WEB_BASE "/account/subscriptions>\n");
}

void check_portal_commands() {
    const json no = {{"ok", true}, {"value", false}};
    const json yes = {{"ok", true}, {"value", true}};
    EXPECT_EQ(result("portal_available_without_runtime"), no);
    EXPECT_EQ(result("runtime_placed"), (json{{"ok", true}, {"value", runtime_beside.string()}}));
    EXPECT_EQ(result("portal_available_with_runtime"), yes);
    EXPECT_EQ(result("runtime_removed"), yes);
    EXPECT_EQ(result("portal_available_after_removal"), no);
    EXPECT_FALSE(runtime_left_behind) << runtime_beside;

    EXPECT_EQ(error_of("portal_status_unknown"), "unknown portal fill");
    EXPECT_EQ(result("portal_active_for"), (json{{"ok", true}, {"value", json::array()}}));
    EXPECT_EQ(result("portal_has_active_fills"), no);
}

// The identifier the machine identity starts from: the first machine-id file with text in it,
// else the fallback identifier kept in the application home of the run.
std::string hardware_identifier() {
    const fs::path sources[] = {"/etc/machine-id", "/var/lib/dbus/machine-id",
                                home / ".norvale.app" / "machine-id-fallback"};
    for (const auto& source : sources) {
        std::string text = read_text(source);
        const auto begin = text.find_first_not_of(" \t\r\n\v\f");
        if (begin == std::string::npos)
            continue;
        text = text.substr(begin, text.find_last_not_of(" \t\r\n\v\f") - begin + 1);
        for (char& c : text)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return text;
    }
    return "";
}

void check_machine_identity() {
    const auto& identity = result("machine_identity");
    ASSERT_TRUE(identity.value("ok", false)) << identity.dump();
    EXPECT_EQ(result("machine_identity_keys")["value"], (json{"machineId", "label", "clientKind"}));
    const auto& value = identity["value"];
    const std::string machine_id = value.value("machineId", "");
    EXPECT_TRUE(full_match(machine_id, "[0-9a-f]{64}")) << machine_id;
    const auto identifier = hardware_identifier();
    ASSERT_FALSE(identifier.empty()) << "no machine identifier was found or kept";
    EXPECT_EQ(machine_id, sha256_hex("vq-machine-id-v1:linux:" + identifier));
    const std::string label = value.value("label", "");
    EXPECT_TRUE(label.ends_with(" (Linux)")) << label;
    EXPECT_LE(label.size(), 64u) << label;
    EXPECT_EQ(value["clientKind"], "desktop");
}

void check_sealed_token() {
    const json null_reply = {{"ok", true}, {"value", nullptr}};
    EXPECT_EQ(result("refresh_token_save"), null_reply);
    EXPECT_EQ(result("sealed_file_mode"), (json{{"ok", true}, {"value", 0600}}));
    EXPECT_EQ(result("refresh_token_load"),
              (json{{"ok", true}, {"value", {{"type", "string"}, {"same", true}}}}));
    EXPECT_EQ(result("refresh_token_clear"), null_reply);
    EXPECT_EQ(result("sealed_file_after_clear"), null_reply);
    EXPECT_EQ(result("refresh_token_load_after_clear"),
              (json{{"ok", true}, {"value", {{"type", "null"}, {"same", false}}}}));

    // The file lay in the application home below the run's HOME, both folders private.
    const auto app_home = home / ".norvale.app";
    EXPECT_EQ(permission_bits(app_home), 0700u);
    EXPECT_EQ(permission_bits(app_home / "desktop"), 0700u);

    // What was kept of it: one line of version, nonce and sealed bytes, without the token in
    // clear or in plain base64.
    const auto sealed = read_text(out / "sealed-token");
    ASSERT_TRUE(sealed.ends_with("\n"));
    EXPECT_EQ(sealed.find('\n'), sealed.size() - 1);
    const auto payload = nlohmann::ordered_json::parse(sealed, nullptr, false);
    ASSERT_TRUE(payload.is_object()) << sealed;
    std::vector<std::string> keys;
    for (const auto& [key, member] : payload.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"v", "nonce", "ct"}));
    EXPECT_EQ(payload.value("v", 0), 1);
    EXPECT_EQ(payload.value("nonce", "").size(), 16u);
    // The token's bytes and the 16-byte tag, in padded base64.
    EXPECT_EQ(payload.value("ct", "").size(), (k_refresh_token.size() + 16 + 2) / 3 * 4);
    const auto token_bytes = std::span(
        reinterpret_cast<const std::uint8_t*>(k_refresh_token.data()), k_refresh_token.size());
    const std::string plain_forms[] = {k_refresh_token, std::string(k_token_marker),
                                       pellora::base64_encode(token_bytes)};
    for (const auto& form : plain_forms)
        EXPECT_EQ(sealed.find(form), std::string::npos) << "the sealed file shows the token";
    EXPECT_EQ(read_text(root / "app.log").find(k_token_marker), std::string::npos)
        << "the program's output shows the token";
    EXPECT_EQ(read_text(out / "report.json").find(k_token_marker), std::string::npos)
        << "the page's report shows the token";
}

TEST(EndToEnd, ThePageThroughTheBridge) {
    run_program();
    {
        SCOPED_TRACE("report, close request and screenshot");
        check_report_close_and_screenshot();
    }
    {
        SCOPED_TRACE("application commands");
        check_application_replies();
    }
    {
        SCOPED_TRACE("api request");
        check_api_request();
    }
    {
        SCOPED_TRACE("folder picker");
        check_folder_picker();
    }
    {
        SCOPED_TRACE("call errors");
        check_call_errors();
    }
    {
        SCOPED_TRACE("payloads");
        check_payloads_and_parallel_calls();
    }
    {
        SCOPED_TRACE("shell commands and events");
        check_shell_commands_and_events();
    }
    {
        SCOPED_TRACE("content security policy");
        check_content_security_policy();
    }
    {
        SCOPED_TRACE("binding reference");
        check_binding_reference();
    }
    {
        SCOPED_TRACE("subscriptions page");
        check_subscription_page();
    }
    {
        SCOPED_TRACE("portal status commands");
        check_portal_commands();
    }
    {
        SCOPED_TRACE("machine identity");
        check_machine_identity();
    }
    {
        SCOPED_TRACE("sealed refresh token");
        check_sealed_token();
    }
}

} // namespace
