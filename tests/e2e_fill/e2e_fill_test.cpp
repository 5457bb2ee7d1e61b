// Runs a whole portal fill through the real window, started the way `./dev demo` starts the
// demo: the demo's script runs the fake of the maker's services (a loopback server on the port
// the program was built with) and the program with the fake Travik runtime beside it, under
// Xvfb with a temporary home. The program is the demo program with a driver script in its page
// that works the status page's portal panel as a person would. Checks what the page
// saw, the page PDF, and what the services and the runtime were told. The screenshots of the
// waiting and the finished fill stay in artifacts/e2e_fill.
#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "support/e2e_run.hpp"
#include "support/process_table.hpp"

namespace fs = std::filesystem;
namespace e2e = pellora::testing::e2e;
using e2e::read_text;
using nlohmann::json;
using testing::HasSubstr;

namespace {

std::vector<json> json_lines(const fs::path& path) {
    std::vector<json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (auto value = json::parse(line, nullptr, false); !value.is_discarded())
            out.push_back(std::move(value));
    return out;
}

std::string sha256_digest(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex = "sha256:";
    for (unsigned char byte : digest) {
        static const char* digits = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

const fs::path sample = fs::path(PELLORA_SOURCE_DIR) / "tests" / "demo" / "sample";
const json page_sample = json::parse(read_text(sample / "page.json"));
const json services_sample = json::parse(read_text(sample / "services.json"));
const json runtime_sample = json::parse(read_text(sample / "runtime.json"));

// One run of the program; every check reads what that run left behind.
fs::path root, home, run, out, downloads;
int exit_code = -1;
bool services_left_running = true;
json report;
std::vector<json> service_calls;
std::vector<json> runtime_events;

// Whether something listens on the fake services' port.
bool services_port_open() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(PELLORA_E2E_FILL_HTTP_PORT)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return open;
}

// The program runs through the demo's own script, which starts the fake services and ends them
// when the window has closed.
void run_program() {
    root = e2e::fresh_artifacts("e2e_fill");
    home = root / "home";
    run = root / "run";
    out = root / "out";
    downloads = run / "Downloads";
    fs::create_directories(home);
    fs::create_directories(out);

    exit_code =
        e2e::run_under_xvfb(root,
                            {{"HOME", home.string()},
                             {"PATH", e2e::recording_opener(root / "bin", out / "xdg-open.log")},
                             {"PELLORA_DEMO_PROGRAM", PELLORA_E2E_FILL_EXE},
                             {"PELLORA_DEMO_PORT", PELLORA_E2E_FILL_HTTP_PORT},
                             {"PELLORA_DEMO_RUN", run.string()},
                             {"PELLORA_E2E_OUT", out.string()}},
                            PELLORA_SOURCE_DIR "/tests/demo/demo.sh", {PELLORA_BINARY_DIR});
    services_left_running = services_port_open();
    service_calls = json_lines(run / "services.jsonl");
    report = json::parse(read_text(out / "report.json"), nullptr, false);
    runtime_events = json_lines(run / "runtime.log");
}

std::vector<json> runtime_requests(const std::string& command) {
    std::vector<json> found;
    for (const auto& event : runtime_events)
        if (event.value("event", "") == "request" && event.value("command", "") == command)
            found.push_back(event["fields"]);
    return found;
}

std::string header(const json& call, const std::string& name) {
    for (const auto& pair : call["headers"])
        if (pair[0].get<std::string>() == name)
            return pair[1];
    return {};
}

void check_page_and_window() {
    ASSERT_TRUE(report.is_object()) << read_text(root / "app.log");
    ASSERT_EQ(report.value("ok", false), true) << report.dump(2);
    // The panel showed the fill waiting for the code, at its review and finished, in that order.
    const auto states = report["states"].get<std::vector<std::string>>();
    std::vector<std::string> milestones;
    for (const auto& state : states)
        if (state == "needs_code" || state == "review" || state == "done")
            milestones.push_back(state);
    EXPECT_EQ(milestones, (std::vector<std::string>{"needs_code", "review", "done"}))
        << report["states"].dump();
    EXPECT_EQ(report["visible_when_done"], json::array()) << "answer controls left on a done fill";
    EXPECT_EQ(report["start_enabled_when_done"], true);
    // The window closed, the script ended, and the fake services it started ended with it.
    EXPECT_EQ(exit_code, 0) << read_text(root / "app.log");
    EXPECT_FALSE(services_left_running);
    for (const char* shot : {"waiting.png", "done.png"}) {
        std::error_code ec;
        EXPECT_GT(fs::file_size(out / shot, ec), 1000u) << shot;
    }
}

void check_final_status_and_page_pdf() {
    const json& final = report["final"];
    EXPECT_EQ(final.value("state", ""), "done") << final.dump();
    EXPECT_EQ(final["readback"], (json{{"status", "ok"},
                                       {"written", 3},
                                       {"compared", 3},
                                       {"mismatches", 0},
                                       {"kept_refs", json::array()},
                                       {"left_refs", json::array()}}));
    EXPECT_EQ(final["as_of"], services_sample["web_result"]["body"]["as_of"]);
    EXPECT_EQ(final["payload_receipt_id"], services_sample["web_payload"]["body"]["receipt_id"]);
    const fs::path pdf = downloads / "Portal page.pdf";
    EXPECT_EQ(final["page_pdf"], (json{{"path", pdf.string()}, {"pages", 2}}));
    EXPECT_EQ(read_text(pdf).substr(0, 5), "%PDF-");

    // "Open page PDF" handed the file to the desktop's opener, which may still be writing.
    EXPECT_EQ(report["open_note"], "Opened the page PDF.");
    EXPECT_EQ(e2e::opener_calls(out / "xdg-open.log"), "1 <" + pdf.string() + ">\n");
}

void check_services_were_told() {
    std::vector<std::string> endpoints;
    for (const auto& call : service_calls)
        endpoints.push_back(call["endpoint"].is_string() ? call["endpoint"] : "?");
    ASSERT_EQ(endpoints, (std::vector<std::string>{"web_payload", "tasks", "release",
                                                   "task_results", "web_result"}));
    const std::string application = page_sample["applicationId"];
    EXPECT_EQ(service_calls[0]["path"], "/v0/applications/" + application + "/tasks/" +
                                            page_sample["taskId"].get<std::string>() +
                                            "/web-payload");
    // Each service got the bearer token that is its own (compared without printing them).
    const std::string lumero = "Bearer " + page_sample["tokens"]["lumero"].get<std::string>();
    const std::string travik = "Bearer " + page_sample["tokens"]["travik"].get<std::string>();
    for (const auto& call : service_calls) {
        const bool to_travik = call["path"].get<std::string>().starts_with("/travik/");
        EXPECT_TRUE(header(call, "Authorization") == (to_travik ? travik : lumero))
            << call["endpoint"] << " carried another Authorization value";
    }

    // The account service heard the runtime's server identity; the Lumero service the result.
    const auto& completed = runtime_sample["conversation"].back()["reply"];
    EXPECT_EQ(json::parse(service_calls[3]["body"].get<std::string>()),
              completed["server_identity"]);
    const json web_result = json::parse(service_calls[4]["body"].get<std::string>());
    EXPECT_EQ(web_result["status"], "completed");
    EXPECT_EQ(web_result["portal_case_number"], completed["result"]["portal_case_number"]);
    EXPECT_THAT(service_calls[4]["path"].get<std::string>(),
                HasSubstr("/receipts/" +
                          services_sample["web_payload"]["body"]["receipt_id"].get<std::string>() +
                          "/web-result"));
}

void check_runtime_was_told() {
    const auto starts = runtime_requests("task_start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["task_id"], services_sample["tasks"]["body"]["task_id"]);
    EXPECT_EQ(starts[0]["page_pdf"], (json{{"path", (downloads / "Portal page.pdf").string()}}));
    // The typed code reached the runtime as the code need's secret, and the review was ended
    // with no secrets at all.
    const auto resumes = runtime_requests("task_resume");
    ASSERT_EQ(resumes.size(), 2u);
    const std::string code_ref =
        runtime_sample["conversation"][0]["reply"]["result"]["needs"][0]["fact_ref"];
    EXPECT_EQ(resumes[0]["secrets"],
              (json{{code_ref, sha256_digest(report["code"].get<std::string>())}}));
    EXPECT_EQ(resumes[1]["secrets"], json::object());
    // The runtime was shut down and is gone.
    EXPECT_FALSE(runtime_requests("shutdown").empty());
    for (const auto& event : runtime_events) {
        if (event.value("event", "") == "start") {
            EXPECT_FALSE(pellora::testing::process_running(event["pid"].get<int>()))
                << "the runtime still runs";
        }
    }
}

void check_no_secret_in_the_log() {
    const std::string log = read_text(root / "app.log");
    for (const std::string& secret :
         {page_sample["tokens"]["lumero"].get<std::string>(),
          page_sample["tokens"]["travik"].get<std::string>(),
          services_sample["release"]["body"]["password"].get<std::string>(),
          report.value("code", std::string("482913"))})
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the program's output";
}

TEST(EndToEndFill, APasscodeFillThroughTheWindow) {
    run_program();
    check_page_and_window();
    if (!report.is_object() || !report.value("ok", false))
        return;
    check_final_status_and_page_pdf();
    check_services_were_told();
    check_runtime_was_told();
    check_no_secret_in_the_log();
}

} // namespace
