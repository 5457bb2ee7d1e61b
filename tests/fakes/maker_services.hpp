// Starts tests/fakes/maker_services.py for one test with a script of answers, and reads back
// the requests it recorded. The fake ends when this object is released.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"

namespace pellora::testing {

// One request as the fake saw it.
struct RecordedRequest {
    std::optional<std::string> endpoint; // "web_payload", "release", "web_result", "tasks",
                                         // "task_results", or none for an unknown path
    std::string method;
    std::string path;                                         // as sent, percent-encoding kept
    std::vector<std::pair<std::string, std::string>> headers; // in the order sent
    std::string body;

    // The value of the first header of that name (ASCII case ignored).
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                }))
                return value;
        }
        return std::nullopt;
    }
};

class FakeMakerServices {
  public:
    // `script`: one member per endpoint, as the fake's own description gives it.
    explicit FakeMakerServices(const nlohmann::json& script) {
        static int counter = 0;
        m_dir = std::filesystem::temp_directory_path() /
                ("maker-services-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(m_dir);
        {
            std::ofstream out(m_dir / "script.json");
            out << script.dump();
        }
        SpawnOptions options;
        options.program = "python3";
        options.args = {std::string(PELLORA_SOURCE_DIR) + "/tests/fakes/maker_services.py",
                        "--script", (m_dir / "script.json").string(), "--log",
                        (m_dir / "requests.jsonl").string()};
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

    FakeMakerServices(const FakeMakerServices&) = delete;
    FakeMakerServices& operator=(const FakeMakerServices&) = delete;

    ~FakeMakerServices() {
        m_child = Child();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    int port() const { return m_port; }
    // The base address of every service (the fake serves them all on one origin).
    std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    // Every request recorded so far, in arrival order.
    std::vector<RecordedRequest> requests() const {
        std::vector<RecordedRequest> all;
        std::ifstream in(m_dir / "requests.jsonl");
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty())
                continue;
            const auto entry = nlohmann::json::parse(line);
            RecordedRequest request;
            if (entry["endpoint"].is_string())
                request.endpoint = entry["endpoint"].get<std::string>();
            request.method = entry["method"].get<std::string>();
            request.path = entry["path"].get<std::string>();
            for (const auto& header : entry["headers"])
                request.headers.emplace_back(header[0].get<std::string>(),
                                             header[1].get<std::string>());
            request.body = entry["body"].get<std::string>();
            all.push_back(std::move(request));
        }
        return all;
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

    std::filesystem::path m_dir;
    Child m_child;
    int m_port = 0;
};

} // namespace pellora::testing
