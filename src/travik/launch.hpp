// One private Travik runtime daemon per run: launch (run directory, token, configuration line,
// ready line, doctor check), supervision of its process, the drain of its output, the wait for
// its end, and the shutdown that stops it and cleans up after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "async/asio.hpp"
#include "async/sync.hpp"
#include "base/process.hpp"
#include "base/secret.hpp"
#include "travik/portal_services.hpp"
#include "travik/protocol.hpp"
#include "travik/stale.hpp"

namespace pellora::travik {

// The two account claims the daemon is told to expect.
struct TokenClaims {
    std::string user_ref;    // platform_user_ref
    std::string account_ref; // platform_account_ref
};

// The claims from the payload segment of the Travik access token; none when it has no payload
// segment, the segment is not unpadded URL-safe base64 of a JSON value, or either claim is not
// a string. The token is not otherwise verified.
std::optional<TokenClaims> read_token_claims(std::string_view token);

// The limits of a launch and of a shutdown; tests shorten them.
struct LaunchTimings {
    std::chrono::steady_clock::duration ready_limit = std::chrono::seconds(60);
    // A daemon that takes the doctor request and never answers would keep the fill starting
    // for ever, and every other fill refused; past this limit the start has failed.
    std::chrono::steady_clock::duration doctor_limit = std::chrono::seconds(60);
    std::chrono::steady_clock::duration shutdown_request_limit = std::chrono::seconds(15);
    std::chrono::steady_clock::duration shutdown_exit_limit = std::chrono::seconds(15);
    StaleScanSettings stale_scan;
};

enum class LaunchFailure {
    executor_missing,      // the runtime executable is not a regular file
    executor_incompatible, // the daemon started, but its doctor reply is not acceptable
    start_failed,          // anything else before the daemon was ready and checked
};

using StopSignal = std::monostate;

// The handle on one running daemon, owned by the fill task. Releasing it without shutdown_host
// releases the stop signal, which makes the supervisor kill the daemon.
struct HostClient {
    std::optional<async::OneShotSender<StopSignal>> stop_request;
    SecretString token; // the per-launch token, wiped on release
    std::filesystem::path run_dir;
    std::optional<std::uint32_t> pid; // also the daemon's process group
    async::WatchReceiver<bool> exit_watch;
    std::uint16_t port = 0;
    // The lock that marks run_dir as live (a close-on-exec descriptor the daemon never gets);
    // released only once run_dir has been removed, or when the handle is released without a
    // shutdown, which leaves the directory to the start-up purge of a later start.
    UniqueFd run_lock;
};

// Buffered line reading over a child's output pipe, with an 8 KiB read buffer. Handed on whole,
// so bytes already read past a line are not lost.
class LineReader {
  public:
    enum class Status { line, end, error };
    struct Read {
        Status status;
        std::string line; // without its line feed and a carriage return before it
    };

    LineReader(async::Executor executor, UniqueFd fd);
    LineReader(LineReader&&) noexcept;
    LineReader& operator=(LineReader&&) noexcept;
    ~LineReader();

    // The next line; text after the last line feed counts as a line at the end.
    async::Task<Read> read_line();

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

// Launches the runtime of the services for one run. Waits at most ready_limit for the ready line,
// counted from the written configuration line, then at most doctor_limit for the doctor reply
// (both 60 s by default); a doctor request past its limit shuts the daemon down and fails with
// start_failed.
async::Task<std::expected<HostClient, LaunchFailure>>
launch_runtime(PortalServices services, TokenClaims claims, LaunchTimings timings = {});

// Watches the daemon: kills it when the stop signal comes (or its sender is released), reaps it,
// and publishes `exited` = true. Started by the launch; nothing awaits it.
async::Task<void> supervise_daemon(Child child, async::OneShotReceiver<StopSignal> stop,
                                   async::WatchSender<bool> exited);

namespace detail {
// The supervisor, optionally without the process's pidfd: the end of the process is then
// waited for on the blocking pool, as on a system that gives no pidfd.
async::Task<void> supervise_daemon(Child child, async::OneShotReceiver<StopSignal> stop,
                                   async::WatchSender<bool> exited, bool use_pidfd);
} // namespace detail

// Reads and drops the daemon's output until its end, a read error or a line that is not UTF-8.
async::Task<void> drain_daemon_output(LineReader reader);

// Completes once the daemon has ended (or its supervisor is gone). Never fails.
async::Task<void> wait_daemon_exit(const HostClient& host);

// Stops the daemon and cleans up after it: the shutdown request, the wait for its end, a kill
// when it does not end in time, the stale-process clean-up and the removal of its run directory.
// Never fails.
async::Task<void> shutdown_host(HostClient host, LaunchTimings timings = {});

// The request operations addressed through a running daemon's handle.
inline async::Task<std::optional<nlohmann::json>> send_local_request(const HostClient& host,
                                                                     nlohmann::json command) {
    return send_local_request(host.port, host.token, std::move(command));
}
inline async::Task<std::optional<nlohmann::json>> send_host_command(const HostClient& host,
                                                                    HostCommand command) {
    return send_host_command(host.port, host.token, std::move(command));
}

} // namespace pellora::travik
