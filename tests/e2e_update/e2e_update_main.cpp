// The application with the self-update test page and two commands only this program has: the
// page opens the release store's gate once it listens for "update-ready" (the store holds the
// manifest while the file PELLORA_E2E_GATE exists), and reports what it saw. PELLORA_E2E_OUT
// names the folder for the report and the screenshot.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "async/runtime.hpp"
#include "shell/args.hpp"

namespace {

using nlohmann::json;
using pellora::shell::App;
using pellora::shell::Invoke;
using pellora::shell::json_body;

std::filesystem::path out_dir() {
    const char* dir = std::getenv("PELLORA_E2E_OUT");
    return dir ? dir : ".";
}

bool e2e_commands(App&, Invoke& call) {
    if (call.command == "e2e:open-gate") {
        std::error_code ignored;
        if (const char* gate = std::getenv("PELLORA_E2E_GATE"))
            std::filesystem::remove(gate, ignored);
        call.responder.respond(json_body(json(nullptr)));
        return true;
    }
    if (call.command == "e2e:report") {
        // The report is written and the screenshot taken on the blocking pool, then answered.
        auto job = [report = std::get<json>(call.payload), responder = call.responder] {
            const auto dir = out_dir();
            std::ofstream(dir / "report.json") << report.dump(2);
            const auto command = "import -window root '" + (dir / "window.png").string() + "'";
            responder.respond(json_body(json(std::system(command.c_str()) == 0)));
        };
        pellora::async::spawn_blocking(std::move(job));
        return true;
    }
    return false;
}

} // namespace

int main() {
    pellora::app::run({.extra_commands = &e2e_commands, .ephemeral_web_data = true});
}
