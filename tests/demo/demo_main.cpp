// The application built for `./dev demo`: the shipped program's code and stand-in web user
// interface, with the service addresses pointed at the loopback fake of the maker's services
// and one command more, "demo:sample", which prefills the portal panel.
#include "app/startup.hpp"
#include "demo_sample.hpp"

namespace {

bool demo_commands(pellora::shell::App&, pellora::shell::Invoke& call) {
    return pellora::demo::sample_command(call);
}

} // namespace

int main() {
    pellora::app::run({.extra_commands = &demo_commands, .ephemeral_web_data = true});
}
