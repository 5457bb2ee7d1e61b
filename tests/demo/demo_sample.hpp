// The command "demo:sample" of the programs that run against the loopback fakes: it answers
// with the application id, the task id and the tokens that the fake services know, read from
// the file named by PELLORA_DEMO_SAMPLE, so the status page's portal panel can be prefilled.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "shell/args.hpp"
#include "shell/invoke.hpp"

namespace pellora::demo {

inline Result<nlohmann::json> read_sample() {
    const char* path = std::getenv("PELLORA_DEMO_SAMPLE");
    if (!path || !*path)
        return fail("no demo sample: PELLORA_DEMO_SAMPLE is not set");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(std::string("cannot read the demo sample ") + path);
    std::stringstream text;
    text << in.rdbuf();
    return read_json(text.str());
}

// Answers "demo:sample"; any other command is left to the next handler.
inline bool sample_command(shell::Invoke& call) {
    if (call.command != "demo:sample")
        return false;
    auto sample = read_sample();
    if (!sample)
        call.responder.respond(fail(sample.error()));
    else
        call.responder.respond(shell::json_body(std::move(*sample)));
    return true;
}

} // namespace pellora::demo
