// A portal state for one test, on a private desktop, with a fill-task starter that keeps what
// each new fill was handed (the fill's receiving end of its answers included, as a running fill
// task would) instead of running a fill.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "portal/fill.hpp"
#include "support/desktop_fixture.hpp"

namespace pellora::portal::testing {

inline Tokens make_tokens(std::string_view lumero, std::string_view travik) {
    return Tokens{SecretString(lumero), SecretString(travik)};
}

inline std::shared_ptr<PortalState> make_test_portal_state(const std::filesystem::path& root) {
    auto client = net::HttpClient::create(net::services_client_settings());
    EXPECT_TRUE(client) << client.error();
    PortalServices services;
    services.lumero_base = "https://lumero.invalid";
    services.account_base = "https://accounts.invalid";
    services.issuer = services.account_base;
    services.runtime_path = root / "bin" / "travik-runtime";
    services.runs_dir = root / "data" / "portal-runs";
    return std::make_shared<PortalState>(std::make_shared<const PortalServices>(services),
                                         std::move(*client), std::make_shared<StartupPurgeSlot>());
}

// Collects the fills handed to the fill task.
struct RecordingStarter {
    struct Shared {
        std::mutex mutex;
        std::vector<FillStart> started;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    FillTaskStarter starter() const {
        return [shared = shared](FillStart start) {
            const std::lock_guard lock(shared->mutex);
            shared->started.push_back(std::move(start));
        };
    }
    std::size_t count() const {
        const std::lock_guard lock(shared->mutex);
        return shared->started.size();
    }
    FillStart& at(std::size_t i) const {
        const std::lock_guard lock(shared->mutex);
        return shared->started.at(i);
    }
};

class PortalFixture : public pellora::testing::DesktopFixture {
  protected:
    void SetUp() override {
        DesktopFixture::SetUp();
        portal = make_test_portal_state(root);
    }

    // Puts a fill into the registry by hand, with the clock its finish time is read from.
    std::shared_ptr<FillHandle> add_fill(const std::string& handle, const std::string& application,
                                         const std::string& task, FillStatus status,
                                         FillClock clock = &std::chrono::steady_clock::now) {
        auto fill = std::make_shared<FillHandle>(make_tokens("L0", "T0"), std::move(clock));
        fill->set_fill_status(std::move(status));
        auto [sender, receiver] = async::unbounded_channel<Answer>();
        receivers.emplace(handle, std::move(receiver));
        const std::lock_guard lock(portal->registry.mutex);
        portal->registry.fills.insert_or_assign(
            handle, FillEntry{application, task, fill, std::move(sender)});
        return fill;
    }
    std::size_t registered() {
        const std::lock_guard lock(portal->registry.mutex);
        return portal->registry.fills.size();
    }

    std::shared_ptr<PortalState> portal;
    // The fill tasks' ends of the answer channels of fills added by hand.
    std::map<std::string, async::Receiver<Answer>> receivers;
};

} // namespace pellora::portal::testing
