// The fake maker services of a fill scenario (tests/portal_flow/services_scenario.py) as a test
// sees them: started with a scenario for one test, their base address, and the calls they got.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "support/desktop_fixture.hpp"

namespace pellora::portal::testing {

class ServicesFake {
  public:
    ServicesFake(const std::filesystem::path& dir, nlohmann::json scenario)
        : m_log(dir / "services.log") {
        scenario["log"] = m_log.string();
        const auto file = dir / "services-scenario.json";
        pellora::testing::write_file(file, scenario.dump());
        SpawnOptions options;
        options.program = "python3";
        options.args = {std::string(PELLORA_SOURCE_DIR) + "/tests/portal_flow/services_scenario.py",
                        file.string()};
        options.stdin_mode = Stdio::Pipe;
        options.stdout_mode = Stdio::Pipe;
        options.new_process_group = true;
        options.on_drop = OnDrop::KillGroup;
        auto child = spawn(options);
        if (!child)
            throw std::runtime_error("cannot start the fake services: " + child.error());
        m_child = std::move(*child);
        m_port = read_port();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    const std::filesystem::path& log() const { return m_log; }

    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);)
            out.push_back(nlohmann::json::parse(line));
        return out;
    }
    std::vector<std::string> routes() const {
        std::vector<std::string> out;
        for (const auto& request : requests())
            out.push_back(request["route"].is_string() ? request["route"].get<std::string>()
                                                       : request["path"].get<std::string>());
        return out;
    }
    int calls(const std::string& route) const {
        int n = 0;
        for (const auto& name : routes())
            n += name == route;
        return n;
    }
    std::vector<nlohmann::json> of(const std::string& route) const {
        std::vector<nlohmann::json> out;
        for (auto& request : requests())
            if (request["route"] == route)
                out.push_back(std::move(request));
        return out;
    }
    std::vector<nlohmann::json> bodies(const std::string& route) const {
        std::vector<nlohmann::json> out;
        for (auto& request : of(route))
            out.push_back(request["body"]);
        return out;
    }

  private:
    int read_port() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{m_child.stdout_pipe().get(), POLLIN, 0};
            if (::poll(&fd, 1, 200) <= 0)
                continue;
            char c;
            if (::read(fd.fd, &c, 1) != 1)
                break;
            if (c == '\n')
                return std::stoi(line);
            line.push_back(c);
        }
        throw std::runtime_error("the fake services told no port");
    }

    std::filesystem::path m_log;
    Child m_child;
    int m_port = 0;
};

} // namespace pellora::portal::testing
