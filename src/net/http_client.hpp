// The HTTP client: one libcurl multi handle per client, shared by any number of concurrent
// requests, with one client thread that waits on its connections. Copies of an HttpClient share
// that thread and its connection pool. TLS trusts the system certificate store.
//
// Every request offers "gzip,deflate,br" and gets its answer decoded (unless the request brings
// an Accept-Encoding header of its own), carries Accept "*/*" unless it brings an Accept header,
// and sends no user agent. A response exposes the headers of the final answer only (never
// those of a 1xx block or a followed redirect), in arrival order, and streams its body in
// chunks with back-pressure: the transfer pauses while the caller does not read, and dropping
// the Response aborts it.
//
// Errors carry context (method, address without its query, libcurl's text and code). send()
// fails when no status and headers arrived; next_chunk() fails when reading the body fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/asio.hpp"
#include "base/result.hpp"
#include "base/types.hpp"

namespace pellora::net {

struct ClientSettings {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // Idle time before the first TCP keep-alive probe; nothing turns keep-alive off.
    std::optional<std::chrono::seconds> tcp_keepalive;
    // From connecting until the body has been read; zero means no limit.
    std::chrono::milliseconds total_timeout{0};
    // HTTP/2 PING interval while requests are open; empty sends none.
    std::optional<std::chrono::seconds> http2_ping_interval;
    bool http2_adaptive_window = false;
    // Idle pooled connections kept.
    std::size_t max_idle_per_host = 32;
    // Redirects followed before the request fails (every 3xx answer that names a location is
    // followed, over http and https only); zero hands every 3xx answer back unchanged. A
    // redirect from an https address to any other scheme is never followed: the request fails
    // with "refused a redirect from https to " and the target (without its query), because a
    // 307 or 308 would resend the request body in the clear.
    long max_redirects = 10;
    // A PEM file of certificates trusted in place of the system's bundle (a test's own
    // authority); empty: the system store.
    std::string trusted_certificates;
};

// The client of the API bridge: connect 10 s, TCP keep-alive 30 s, total 120 s, HTTP/2 pings
// every 20 s, adaptive HTTP/2 window, 8 idle connections per host, redirects not followed.
ClientSettings api_client_settings();

// The client of the portal's service calls: connect 10 s, TCP keep-alive 30 s, total 60 s,
// 4 idle connections per host; everything else at the client's defaults.
ClientSettings services_client_settings();

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent in this order; a name given twice is sent twice.
    HeaderList headers;
    // Sent only when not empty (a POST without body still announces a length of zero).
    Bytes body;
};

namespace detail {
struct ClientCore;
struct Transfer;
} // namespace detail

struct ResponseHeader {
    std::string name;
    Bytes value;
};

class Response {
  public:
    Response(std::shared_ptr<detail::ClientCore> core, std::shared_ptr<detail::Transfer> transfer);
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const;
    // The final answer's headers as they arrived: names as sent, values as raw bytes, folded
    // continuation lines joined to their header with one space. Of an answer that was decoded,
    // Content-Encoding and Content-Length are left out: they describe the coded body.
    const std::vector<ResponseHeader>& headers() const;
    // The exact body length when the answer announces one that the delivered body will have
    // (a Content-Length of an answer that is not decoded, or zero for HEAD, 204 and 304).
    std::optional<std::uint64_t> content_length() const;

    // The next piece of the (decoded) body, or nothing at its end.
    async::Task<Result<std::optional<Bytes>>> next_chunk();

  private:
    // The core outlives every transfer that a Response still reads.
    std::shared_ptr<detail::ClientCore> m_core;
    std::shared_ptr<detail::Transfer> m_transfer;
};

class HttpClient {
  public:
    // Fails when libcurl cannot be set up or the client thread cannot be started.
    static Result<HttpClient> create(const ClientSettings& settings);

    // Completes once the final status and headers have arrived. The request is checked and
    // prepared at the call; the task keeps what it needs and may outlive this HttpClient. The
    // transfer starts when the task is first awaited.
    async::Task<Result<Response>> send(Request request) const;

  private:
    explicit HttpClient(std::shared_ptr<detail::ClientCore> core) : m_core(std::move(core)) {}
    std::shared_ptr<detail::ClientCore> m_core;
};

} // namespace pellora::net
