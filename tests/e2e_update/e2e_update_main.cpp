// The application with the self-update test page and two commands only this program has: the
// page opens the release store's gate once it listens for "update-ready" (the store holds the
// manifest while the file PELLORA_E2E_GATE exists), and reports what it saw. PELLORA_E2E_OUT
// names the folder for the report and the screenshot.
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "shell/args.hpp"
#include "support/e2e_support.hpp"

namespace {

using nlohmann::json;
using pellora::shell::App;
using pellora::shell::Invoke;
using pellora::shell::json_body;

bool e2e_commands(App&, Invoke& call) {
    if (pellora::testing::e2e::report_command(call))
        return true;
    if (call.command == "e2e:open-gate") {
        std::error_code ignored;
        if (const char* gate = std::getenv("PELLORA_E2E_GATE"))
            std::filesystem::remove(gate, ignored);
        call.responder.respond(json_body(json(nullptr)));
        return true;
    }
    return false;
}

} // namespace

int main() {
    pellora::app::run({.extra_commands = &e2e_commands, .ephemeral_web_data = true});
}
