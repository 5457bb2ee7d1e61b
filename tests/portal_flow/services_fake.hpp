// The fake maker services of a fill scenario as a test sees them: a script of answers per call,
// each call's answers given in order with the last one repeated, and the calls they got.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "base/text.hpp"
#include "fakes/maker_services.hpp"

namespace pellora::portal::testing {

inline std::string sha256_digest(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return "sha256:" + hex_lower(std::span<const std::uint8_t>(digest, sizeof digest));
}

class ServicesFake {
  public:
    // `scenario`: per call ("web_payload", "tasks", "release", "task_results", "web_result") a
    // list of answers, each the JSON body of a 200 answer or {"status": N, "body": value}.
    explicit ServicesFake(const nlohmann::json& scenario) : m_fake(script_of(scenario)) {}

    std::string base() const { return m_fake.base(); }

    // One object per call: route, path, auth (the SHA-256 of the Authorization value),
    // idempotency_key and content_type (null when absent), body (JSON, or null when empty).
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        for (const auto& request : m_fake.requests()) {
            const auto header = [&](const char* name) -> nlohmann::json {
                auto value = request.header(name);
                return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
            };
            const auto auth = request.header("Authorization");
            out.push_back({{"route", request.endpoint ? nlohmann::json(*request.endpoint)
                                                      : nlohmann::json(request.path)},
                           {"path", request.path},
                           {"auth", auth ? nlohmann::json(sha256_digest(*auth)) : nullptr},
                           {"idempotency_key", header("Idempotency-Key")},
                           {"content_type", header("Content-Type")},
                           {"body", request.body.empty()
                                        ? nlohmann::json(nullptr)
                                        : nlohmann::json::parse(request.body, nullptr, false)}});
        }
        return out;
    }
    // What of the calls may carry no secret: everything but their Authorization headers.
    std::string without_authorization() const {
        std::string out;
        for (const auto& request : m_fake.requests()) {
            out += request.path + "\n" + request.body + "\n";
            for (const auto& [name, value] : request.headers)
                if (name != "Authorization")
                    out += name + ": " + value + "\n";
        }
        return out;
    }
    std::vector<std::string> routes() const {
        std::vector<std::string> out;
        for (const auto& request : requests())
            out.push_back(request["route"].get<std::string>());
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
    static nlohmann::json answer_of(const nlohmann::json& reply) {
        if (reply.is_object() && reply.contains("status") &&
            (reply.contains("body") || reply.contains("raw")))
            return reply;
        return {{"body", reply}};
    }
    static nlohmann::json script_of(const nlohmann::json& scenario) {
        nlohmann::json script = nlohmann::json::object();
        for (const auto& [route, replies] : scenario.items()) {
            nlohmann::json queue = nlohmann::json::array();
            for (const auto& reply : replies)
                queue.push_back(answer_of(reply));
            nlohmann::json last = queue.back();
            script[route] = {{"queue", std::move(queue)}, {"default", std::move(last)}};
        }
        return script;
    }

    pellora::testing::FakeMakerServices m_fake;
};

} // namespace pellora::portal::testing
