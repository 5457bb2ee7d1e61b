// The fake Travik runtime as a test sees it: the executable that runs tests/fakes/travik_runtime.py
// with a scenario, and what it recorded (its starts, the requests it got, the per-launch tokens).
#pragma once

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop_fixture.hpp"
#include "support/process_table.hpp"

namespace pellora::portal::testing {

namespace fs = std::filesystem;
using nlohmann::json;

class RuntimeFake {
  public:
    // The executable lives in `dir`; its scenario, log and token file beside it.
    explicit RuntimeFake(fs::path dir) : m_dir(std::move(dir)) {}

    fs::path executable() const { return m_dir / "travik-runtime"; }
    fs::path log() const { return m_dir / "runtime.log"; }
    fs::path token_file() const { return m_dir / "runtime.tokens"; }

    void write(json scenario) const {
        scenario["log"] = log().string();
        scenario["token_file"] = token_file().string();
        scenario["counter"] = (m_dir / "runtime.launches").string();
        const fs::path file = m_dir / "runtime-scenario.json";
        pellora::testing::write_file(file, scenario.dump());
        pellora::testing::write_file(
            executable(), "#!/bin/sh\nexec env PYTHONIOENCODING=utf-8 python3 '" PELLORA_SOURCE_DIR
                          "/tests/fakes/travik_runtime.py' '" +
                              file.string() + "'\n");
        fs::permissions(executable(), fs::perms::owner_all);
    }

    std::vector<json> events(std::string_view kind = {}) const {
        std::vector<json> out;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) {
            auto event = json::parse(line, nullptr, false);
            if (!event.is_discarded() && (kind.empty() || event["event"] == kind))
                out.push_back(std::move(event));
        }
        return out;
    }

    // The commands received, in order, with the launch that received each ("1:task_start").
    std::vector<std::string> commands(bool with_polls = false) const {
        std::vector<std::string> out;
        for (const auto& request : events("request")) {
            const std::string command = request["command"].is_string() ? request["command"] : "?";
            if (!with_polls && command == "task_status")
                continue;
            out.push_back(std::to_string(request["launch"].get<int>() + 1) + ":" + command);
        }
        return out;
    }

    std::vector<json> requests(std::string_view command) const {
        std::vector<json> out;
        for (auto& request : events("request"))
            if (request["command"] == command)
                out.push_back(request["fields"]);
        return out;
    }

    std::vector<int> pids() const {
        std::vector<int> out;
        for (const auto& start : events("start"))
            out.push_back(start["pid"].get<int>());
        return out;
    }

    std::vector<std::string> tokens() const {
        std::vector<std::string> out;
        std::ifstream in(token_file());
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                out.push_back(line);
        return out;
    }

  private:
    fs::path m_dir;
};

// Every member of `expected` is in `actual` with the same value; objects are compared the same
// way member by member, everything else exactly.
inline bool json_contains(const json& actual, const json& expected, std::string& where) {
    if (expected.is_object()) {
        if (!actual.is_object()) {
            where += ": not an object";
            return false;
        }
        for (const auto& [key, value] : expected.items()) {
            if (!actual.contains(key)) {
                where += "." + key + ": missing";
                return false;
            }
            std::string inner = where + "." + key;
            if (!json_contains(actual[key], value, inner)) {
                where = inner;
                return false;
            }
        }
        return true;
    }
    if (actual != expected) {
        where += ": " + actual.dump() + " is not " + expected.dump();
        return false;
    }
    return true;
}

} // namespace pellora::portal::testing
