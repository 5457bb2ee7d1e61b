// The HTTP API bridge: relays one request of the web user interface to one of four fixed
// services and answers with one frame:
//
//   4 bytes   M, the length of the metadata, unsigned big-endian
//   M bytes   {"status":N,"headers":[["name","value"],...]} (compact UTF-8 JSON)
//   the rest  the answer's (decoded) body, at most 32 MiB
//
// The control headers x-pellora-service, x-pellora-method, x-pellora-path and, optionally,
// x-pellora-headers choose the service, method, path and forwarded headers. Every check runs
// before anything is sent; only the 12 allow-listed headers are forwarded, and "set-cookie"
// and "set-cookie2" never come back. Failures are the plain texts the web user interface shows
// (for example "unknown service", "network request failed").
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "async/asio.hpp"
#include "base/result.hpp"
#include "base/types.hpp"
#include "net/http_client.hpp"

namespace pellora::bridge {

enum class BridgeService { Accountd, Lumero, Cindral, Subscriptions };

// The base address of each service (an HTTPS origin, the subscriptions one with the path
// "/subscriptions-api"), without a trailing '/'. The application passes the compiled-in ones.
struct ServiceBases {
    std::string accountd;
    std::string lumero;
    std::string cindral;
    std::string subscriptions;
};

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// The command's payload as the command bridge delivers it: raw bytes or a JSON value.
using RequestPayload = std::variant<Bytes, nlohmann::json>;

inline constexpr std::size_t k_body_limit = 32u << 20;

inline constexpr std::array<std::string_view, 12> k_forwarded_header_names = {
    "authorization",
    "content-type",
    "accept",
    "idempotency-key",
    "x-filename",
    "if-none-match",
    "x-request-id",
    "x-cindral-client-capabilities",
    "x-vq-machine-id",
    "x-vq-client-kind",
    "x-vq-client-version",
    "x-vq-device-label"};

// Relays the request and answers with the frame. `headers` are the command's headers (names
// case-insensitive, the first of a repeated name counts). The checks run at the call and the
// returned task keeps copies, so the arguments need not outlive it.
async::Task<Result<Bytes>> api_request(const net::HttpClient& client, const ServiceBases& bases,
                                       Bytes body, const HeaderList& headers);
// The same for a payload that may be JSON, which is refused once the headers have passed.
async::Task<Result<Bytes>> api_request(const net::HttpClient& client, const ServiceBases& bases,
                                       RequestPayload payload, const HeaderList& headers);

// Every check of api_request, in its order, and the request it would send.
Result<net::Request> prepare_api_request(const ServiceBases& bases, RequestPayload payload,
                                         const HeaderList& headers);

// The first value of the header when every byte is TAB or visible ASCII; else "missing NAME".
Result<std::string> required_header(const HeaderList& headers, std::string_view name);

// Trimmed and upper-cased; one of GET, PUT, POST, HEAD, PATCH, DELETE, OPTIONS.
Result<std::string> parse_method(std::string_view text);

// The target below the service's base address for a percent-encoded path and query.
Result<std::string> build_target_url(const ServiceBases& bases, BridgeService service,
                                     std::string_view path_value);

// True when a '/'-separated segment of the path holds a ':'.
bool has_colon_segment(std::string_view path);

// A JSON array of [name, value] string pairs.
Result<StringPairs> parse_header_pairs(std::string_view text);

// The allow-listed pairs with trimmed lower-case names, in order, repeats kept.
Result<HeaderList> filter_forwarded_headers(const StringPairs& pairs);

// Appends the pairs as a JSON array of two-element string arrays ("[]" when empty).
void write_string_pairs(std::string& out,
                        std::span<const std::pair<std::string, std::string>> pairs);

} // namespace pellora::bridge
