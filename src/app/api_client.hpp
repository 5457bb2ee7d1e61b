// The state object that holds the API bridge's HTTP client. Copies of the client share one
// connection pool.
#pragma once

#include "net/http_client.hpp"

namespace pellora::app {

struct ApiHttpClient {
    net::HttpClient client;
};

} // namespace pellora::app
