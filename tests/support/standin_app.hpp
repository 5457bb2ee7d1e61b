// The application handle without a window, for tests that call commands through the
// dispatcher: the commands see its shell context and its state registry, and the events they
// emit are kept for the test to read.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "shell/shell.hpp"

namespace pellora::testing {

class StandinApp final : public shell::App {
  public:
    StandinApp() = default;
    explicit StandinApp(config::ShellContext context) : m_context(std::move(context)) {}

    const config::ShellContext& context() const override { return m_context; }
    shell::StateRegistry& state() override { return m_state; }
    // Any thread, as the shell's own.
    void emit(std::string event, nlohmann::json payload) override {
        const std::lock_guard lock(m_mutex);
        m_emitted.emplace_back(std::move(event), std::move(payload));
    }
    shell::Window* window(std::string_view) override { return nullptr; }

    // The events emitted so far, in order.
    std::vector<std::pair<std::string, nlohmann::json>> emitted() const {
        const std::lock_guard lock(m_mutex);
        return m_emitted;
    }

  private:
    config::ShellContext m_context;
    shell::StateRegistry m_state;
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, nlohmann::json>> m_emitted;
};

} // namespace pellora::testing
