// Starts tests/fakes/http_server.py as a child process for one test and tells its port. The
// server ends when this object is released: its standard input closes, and the child is killed
// in case it did not stop by itself.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/process.hpp"

namespace pellora::testing {

// The certificate and key of an HTTPS server.
struct TlsIdentity {
    std::string certificate_file;
    std::string key_file;
};

class FakeHttpServer {
  public:
    explicit FakeHttpServer(std::optional<TlsIdentity> tls = std::nullopt)
        : m_scheme(tls ? "https" : "http") {
        SpawnOptions options;
        options.program = "python3";
        options.args = {std::string(PELLORA_SOURCE_DIR) + "/tests/fakes/http_server.py"};
        if (tls)
            options.args.insert(options.args.end(),
                                {"--tls", tls->certificate_file, tls->key_file});
        options.stdin_mode = Stdio::Pipe;
        options.stdout_mode = Stdio::Pipe;
        options.new_process_group = true;
        options.on_drop = OnDrop::KillGroup;
        auto child = spawn(options);
        if (!child)
            throw std::runtime_error("cannot start the fake HTTP server: " + child.error());
        m_child = std::move(*child);
        m_port = read_port();
    }

    int port() const { return m_port; }
    std::string base() const { return m_scheme + "://127.0.0.1:" + std::to_string(m_port); }
    std::string url(const std::string& path) const { return base() + path; }

  private:
    int read_port() {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd fd{m_child.stdout_pipe().get(), POLLIN, 0};
            if (::poll(&fd, 1, 200) <= 0)
                continue;
            char c;
            if (::read(fd.fd, &c, 1) != 1)
                break;
            if (c == '\n')
                return std::stoi(line);
            line.push_back(c);
        }
        throw std::runtime_error("the fake HTTP server told no port");
    }

    std::string m_scheme;
    Child m_child;
    int m_port = 0;
};

} // namespace pellora::testing
