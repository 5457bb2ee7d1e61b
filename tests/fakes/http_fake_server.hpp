// Starts tests/fakes/http_server.py for one test and tells its port, a free one or the one
// given. The server ends when this object is released.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/fake_process.hpp"

namespace pellora::testing {

// The certificate and key of an HTTPS server.
struct TlsIdentity {
    std::string certificate_file;
    std::string key_file;
};

class FakeHttpServer {
  public:
    explicit FakeHttpServer(std::optional<TlsIdentity> tls = std::nullopt, int port = 0)
        : m_scheme(tls ? "https" : "http"),
          m_process("the fake HTTP server", "http_server.py", arguments(tls, port)) {}

    int port() const { return m_process.port(); }
    std::string base() const { return m_process.origin(m_scheme); }
    std::string url(const std::string& path) const { return base() + path; }

  private:
    static std::vector<std::string> arguments(const std::optional<TlsIdentity>& tls, int port) {
        std::vector<std::string> args;
        if (port != 0)
            args.push_back(std::to_string(port));
        if (tls)
            args.insert(args.end(), {"--tls", tls->certificate_file, tls->key_file});
        return args;
    }

    std::string m_scheme;
    FakeProcess m_process;
};

} // namespace pellora::testing
