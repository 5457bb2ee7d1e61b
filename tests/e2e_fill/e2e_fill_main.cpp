// The demo program with a driver script in its page, for the end-to-end test of a fill: besides
// "demo:sample" it takes screenshots, writes the page's report and asks for the window to close
// as a user would. PELLORA_E2E_OUT names the folder for the report and the screenshots.
#include <cctype>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "async/runtime.hpp"
#include "demo/demo_sample.hpp"
#include "support/e2e_support.hpp"

namespace {

using nlohmann::json;
using pellora::shell::App;
using pellora::shell::Invoke;
using pellora::shell::json_body;
using pellora::testing::e2e::out_dir;

// A screenshot name is one plain word, so it cannot leave the output folder or the command.
bool plain_word(const std::string& name) {
    if (name.empty() || name.size() > 40)
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
            return false;
    return true;
}

bool e2e_commands(App& app, Invoke& call) {
    if (pellora::demo::sample_command(call))
        return true;
    const auto& name = call.command;
    const json* args = std::get_if<json>(&call.payload);
    if (name == "e2e:shot") {
        const std::string shot = args ? args->value("name", "") : "";
        if (!plain_word(shot)) {
            call.responder.respond(pellora::fail("a screenshot name is one plain word"));
            return true;
        }
        auto job = [path = out_dir() / (shot + ".png"), responder = call.responder] {
            responder.respond(json_body(json(pellora::testing::e2e::screenshot(path))));
        };
        pellora::async::spawn_blocking(std::move(job));
        return true;
    }
    if (name == "e2e:report") {
        std::ofstream(out_dir() / "report.json") << (args ? args->dump(2) : "null");
        call.responder.respond(json_body(json(nullptr)));
        return true;
    }
    if (name == "e2e:close") {
        pellora::testing::e2e::answer_then_close(app, call.responder);
        return true;
    }
    return false;
}

} // namespace

int main() {
    pellora::app::run({.extra_commands = &e2e_commands, .ephemeral_web_data = true});
}
