// Runs the real application, with the end-to-end page embedded, under Xvfb with a temporary
// home and XDG folders, and checks what the page received through window.__PELLORA__: real
// replies, the call errors, the shell's own commands and access rules, events, the content
// security policy and the close request. The window's screenshot stays in artifacts/e2e.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/concurrency.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the program; every check below reads what that run left behind. The program runs
// once per test process, so the checks are parts of one test.
fs::path root, home, out, downloads;
int exit_code = -1;
json report;

// The loopback server the program's service addresses point at. It ends when its standard
// input closes.
class LoopbackServer {
  public:
    LoopbackServer() {
        const std::string command = "python3 '" + std::string(PELLORA_SOURCE_DIR) +
                                    "/tests/fakes/http_server.py' " PELLORA_E2E_HTTP_PORT
                                    " > /dev/null";
        m_pipe = ::popen(command.c_str(), "w");
    }
    ~LoopbackServer() {
        if (m_pipe)
            ::pclose(m_pipe);
    }
    // Waits until the port accepts connections, five seconds at most.
    bool wait_until_listening() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(PELLORA_E2E_HTTP_PORT)));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool up =
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            if (up)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

  private:
    FILE* m_pipe = nullptr;
};

bool server_listening = false;

void run_program() {
    LoopbackServer server;
    server_listening = server.wait_until_listening();
    root = fs::path(PELLORA_BINARY_DIR) / "artifacts" / "e2e";
    fs::remove_all(root);
    home = root / "home";
    out = root / "out";
    downloads = home / "Downloads";
    fs::create_directories(downloads);
    fs::create_directories(home / "Chosen");
    fs::create_directories(home / ".config");
    fs::create_directories(out);
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";

    const auto h = home.string();
    const std::string command =
        "cd '" + root.string() + "' && env -u XDG_RUNTIME_DIR HOME='" + h + "' XDG_CONFIG_HOME='" +
        h + "/.config' XDG_DATA_HOME='" + h + "/.local/share' XDG_CACHE_HOME='" + h +
        "/.cache' PELLORA_E2E_CHOSEN='" + h + "/Chosen' PELLORA_E2E_OUT='" + out.string() +
        "' timeout 120 xvfb-run -a -s '-screen 0 1280x900x24' '" + PELLORA_E2E_EXE + "' > '" +
        (root / "app.log").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    report = json::parse(read_text(out / "report.json"), nullptr, false);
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
}

} // namespace
