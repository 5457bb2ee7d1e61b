/*
 * Opens a web page through the desktop, with the blocking start moved off the awaiting task.
 */
#include "app/subscription.hpp"

#include "async/runtime.hpp"
#include "config/build_settings.hpp"
#include "save_folder/downloads.hpp"

namespace pellora::app {

std::string subscriptions_page() {
    return std::string(config::k_web_base) + "/account/subscriptions";
}

Result<> launch_subscription_page() {
    return save::start_opener(subscriptions_page());
}

async::Task<Result<>> open_subscription_portal() {
    // A named handle: GCC 12 mishandles temporaries that live across a co_await.
    auto handle = async::spawn_blocking(&launch_subscription_page);
    auto outcome = co_await handle.join();
    // The outer result tells whether the job itself ended normally, the inner one whether the
    // opener started.
    if (!outcome)
        co_return fail(std::move(outcome).error());
    co_return std::move(*outcome);
}

} // namespace pellora::app
