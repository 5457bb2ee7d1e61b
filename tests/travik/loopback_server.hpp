// A one-connection loopback server for protocol tests: it accepts a single connection, reads
// the request line, answers with canned bytes and closes (or keeps the connection open).
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace pellora::travik::testing {

class LoopbackServer {
  public:
    explicit LoopbackServer(std::string reply, bool close_after = true)
        : m_reply(std::move(reply)), m_close_after(close_after) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        hang_up();
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }

    std::uint16_t port() const { return m_port; }
    // What the client sent, up to and including its line feed; valid once the client is done.
    const std::string& received() const { return m_received; }
    // Closes a connection that was kept open.
    void hang_up() {
        if (const int fd = m_connection.load(); fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }

  private:
    void serve() {
        m_connection = ::accept(m_listener, nullptr, nullptr);
        if (m_connection.load() < 0)
            return;
        char chunk[65536];
        while (m_received.find('\n') == std::string::npos) {
            const ssize_t got = ::recv(m_connection, chunk, sizeof chunk, 0);
            if (got <= 0)
                break;
            m_received.append(chunk, static_cast<std::size_t>(got));
        }
        std::size_t sent = 0;
        while (sent < m_reply.size()) {
            const ssize_t n =
                ::send(m_connection, m_reply.data() + sent, m_reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        if (!m_close_after) {
            // Wait until the client gives up or the test hangs up.
            while (::recv(m_connection, chunk, sizeof chunk, 0) > 0) {
            }
        }
        ::close(m_connection);
    }

    std::string m_reply;
    bool m_close_after;
    int m_listener = -1;
    std::atomic<int> m_connection{-1};
    std::uint16_t m_port = 0;
    std::string m_received;
    std::thread m_thread;
};

} // namespace pellora::travik::testing
