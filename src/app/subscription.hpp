// The subscription page opener: shows the account's subscriptions page of the maker's web site
// in the user's default browser through the desktop's opener. Whether the browser really opens
// the page is the opener's business and is not reported.
#pragma once

#include <string>

#include "async/asio.hpp"
#include "base/result.hpp"

namespace pellora::app {

// The page's address: the main web host's origin followed by "/account/subscriptions".
std::string subscriptions_page();

// Blocking job: starts xdg-open on the page without waiting for it. Error: the operating
// system's text for the failed start.
Result<> launch_subscription_page();

// The command body: runs launch_subscription_page on the blocking pool and waits for the start
// only. Error: the start's error, or the text of a job that ended abnormally.
async::Task<Result<>> open_subscription_portal();

} // namespace pellora::app
