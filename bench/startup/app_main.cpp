// The application with the start-up page embedded. The page's first command, "bench:ready",
// prints the ready line on standard output when it is handled.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/startup.hpp"

namespace {

bool bench_commands(pellora::shell::App&, pellora::shell::Invoke& call) {
    if (call.command != "bench:ready")
        return false;
    std::fputs("PELLORA_BENCH_READY\n", stdout);
    std::fflush(stdout);
    call.responder.respond(pellora::shell::json_body(nlohmann::json(nullptr)));
    return true;
}

} // namespace

int main() {
    pellora::app::run({.extra_commands = &bench_commands, .ephemeral_web_data = true});
}
