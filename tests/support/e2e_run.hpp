// What the end-to-end tests share around the one run of their program: a fresh folder for the
// run in the build tree, the desktop's file opener replaced by one that records its calls, and
// the run itself under Xvfb with the program's output in a log.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pellora::testing::e2e {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// artifacts/<name> of the build tree, emptied; what the run leaves there stays for a look.
inline fs::path fresh_artifacts(const std::string& name) {
    const auto root = fs::path(PELLORA_BINARY_DIR) / "artifacts" / name;
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

// Puts a file opener into the folder that records each call in the log, as the number of its
// arguments followed by each argument in angle brackets; the program's search path, with the
// folder first.
inline std::string recording_opener(const fs::path& bin, const fs::path& log) {
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\n{ printf '%s' \"$#\"; for argument in \"$@\"; do printf ' <%s>' "
           "\"$argument\"; done; printf '\\n'; } >> '"
        << log.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    const char* path = std::getenv("PATH");
    return bin.string() + ":" + (path ? path : "/usr/bin:/bin");
}

// The opener's log once its last call is written out, five seconds at most: the program starts
// the opener and lets it go, so it may still be writing.
inline std::string opener_calls(const fs::path& log) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!read_text(log).ends_with("\n") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read_text(log);
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// HOME and the XDG configuration, data and cache folders inside it.
inline Environment desktop_in(const fs::path& home) {
    const auto h = home.string();
    return {{"HOME", h},
            {"XDG_CONFIG_HOME", h + "/.config"},
            {"XDG_DATA_HOME", h + "/.local/share"},
            {"XDG_CACHE_HOME", h + "/.cache"}};
}

// Runs the program with its arguments in the folder, on a private X display and two minutes at
// most, with XDG_RUNTIME_DIR and NORVALE_APP_HOME unset and the environment's variables set;
// its output goes to app.log in the folder. The exit code, or -1 when it did not exit.
inline int run_under_xvfb(const fs::path& folder, const Environment& environment,
                          const std::string& program, const std::vector<std::string>& args = {}) {
    const auto quoted = [](const std::string& word) { return "'" + word + "'"; };
    std::string command =
        "cd " + quoted(folder.string()) + " && env -u XDG_RUNTIME_DIR -u NORVALE_APP_HOME";
    for (const auto& [name, value] : environment)
        command += " " + name + "=" + quoted(value);
    command += " timeout 120 xvfb-run -a -s '-screen 0 1280x900x24' " + quoted(program);
    for (const auto& arg : args)
        command += " " + quoted(arg);
    command += " > " + quoted((folder / "app.log").string()) + " 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace pellora::testing::e2e
