// What the end-to-end programs share in their test-only commands: the output folder that
// PELLORA_E2E_OUT names, a screenshot of the whole screen, the command that writes the page's
// report with a screenshot beside it, and the close request a user would make.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "shell/main_loop.hpp"
#include "shell/shell.hpp"

namespace pellora::testing::e2e {

// The folder for what the program leaves for its test; the current folder without one.
inline std::filesystem::path out_dir() {
    const char* dir = std::getenv("PELLORA_E2E_OUT");
    return dir ? dir : ".";
}

// Takes a screenshot of the whole screen into the file; whether it was written. It blocks, so
// it runs on the blocking pool.
inline bool screenshot(const std::filesystem::path& file) {
    const auto command = "import -window root '" + file.string() + "'";
    return std::system(command.c_str()) == 0;
}

// "e2e:report": writes the page's report into report.json of the output folder and takes the
// screenshot window.png beside it, on the blocking pool, then answers whether the screenshot was
// taken. False for any other command.
inline bool report_command(shell::Invoke& call) {
    if (call.command != "e2e:report")
        return false;
    auto job = [report = std::get<nlohmann::json>(call.payload), responder = call.responder] {
        const auto dir = out_dir();
        std::ofstream(dir / "report.json") << report.dump(2);
        responder.respond(shell::json_body(nlohmann::json(screenshot(dir / "window.png"))));
    };
    async::spawn_blocking(std::move(job));
    return true;
}

// Answers the call, then asks the main window to close from the main loop, as the user's close
// button would.
inline void answer_then_close(shell::App& app, const shell::Responder& responder) {
    responder.respond(shell::json_body(nlohmann::json(nullptr)));
    std::weak_ptr<shell::App> weak = app.weak_from_this();
    shell::post_to_main([weak] {
        if (auto app = weak.lock())
            if (auto* window = app->window("main"))
                window->request_close();
    });
}

} // namespace pellora::testing::e2e
