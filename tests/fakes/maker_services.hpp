// Starts tests/fakes/maker_services.py for one test with a script of answers, and reads back
// the requests it recorded. The fake ends when this object is released.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_process.hpp"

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
    explicit FakeMakerServices(const nlohmann::json& script)
        : m_dir(write_script(script)), m_process("the fake services", "maker_services.py",
                                                 {"--script", (m_dir / "script.json").string(),
                                                  "--log", (m_dir / "requests.jsonl").string()}) {}

    FakeMakerServices(const FakeMakerServices&) = delete;
    FakeMakerServices& operator=(const FakeMakerServices&) = delete;

    ~FakeMakerServices() {
        m_process.stop();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    int port() const { return m_process.port(); }
    // The base address of every service (the fake serves them all on one origin).
    std::string base() const { return m_process.origin(); }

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
    // A folder of its own for the fake, with the script in it.
    static std::filesystem::path write_script(const nlohmann::json& script) {
        static int counter = 0;
        const auto dir =
            std::filesystem::temp_directory_path() /
            ("maker-services-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "script.json") << script.dump();
        return dir;
    }

    std::filesystem::path m_dir;
    FakeProcess m_process;
};

} // namespace pellora::testing
