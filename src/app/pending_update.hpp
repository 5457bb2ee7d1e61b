// The self-update state the commands and the window-event hook share (the staged update, the
// last-check time, the check lock, whether self-update is enabled), and how the self-update
// tasks reach the running application: its registered state, its page and its restart.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/panic.hpp"
#include "shell/main_loop.hpp"
#include "shell/shell.hpp"
#include "update/restart.hpp"
#include "update/self_update.hpp"
#include "update/updater.hpp"

namespace pellora::app {

using update::last_check_time;
using update::pending_version;
using update::PendingUpdate;
using update::StagedUpdate;

// The running application as the self-update tasks see it. Holds its own handle to the
// application, as every task that outlives its caller does.
class AppUpdateHost final : public update::UpdateHost {
  public:
    explicit AppUpdateHost(shell::AppHandle app) : m_app(std::move(app)) {}

    PendingUpdate& pending() override {
        auto* pending = m_app->state().try_get<PendingUpdate>();
        if (!pending)
            panic("PendingUpdate is not registered");
        return *pending;
    }

    Result<update::Updater> prepare_updater() override {
        auto* facility = m_app->state().try_get<update::UpdateFacility>();
        if (!facility)
            return fail(std::string("the self-update facility is not registered"));
        return facility->prepare();
    }

    void emit(std::string event, nlohmann::json payload) override {
        m_app->emit(std::move(event), std::move(payload));
    }

    // The windows go first; once the event loop has ended, start-up execs the prepared plan
    // (update::run_requested_restart).
    async::Task<void> restart(update::RestartPlan plan) override {
        update::request_restart(std::move(plan));
        std::weak_ptr<shell::App> weak = m_app;
        shell::post_to_main([weak] {
            auto app = weak.lock();
            if (!app)
                return;
            for (const auto& config : app->context().windows)
                if (shell::Window* window = app->window(config.label))
                    window->destroy();
        });
        co_await update::wait_for_exit();
    }

  private:
    shell::AppHandle m_app;
};

inline update::UpdateHostHandle update_host(shell::AppHandle app) {
    return std::make_shared<AppUpdateHost>(std::move(app));
}

} // namespace pellora::app
