#include "travik/launch.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "async/race.hpp"
#include "async/runtime.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "travik/json_writer.hpp"
#include "travik/run_dir.hpp"

namespace pellora::travik {
namespace {

namespace fs = std::filesystem;
using async::Task;

constexpr std::string_view k_ready_schema = "travik-local-runtime-ready-v1";
constexpr std::size_t k_read_buffer = 8192;

// Creates the directory and every missing parent with mode 0700 (less the umask). A directory
// that already exists is accepted as it is.
bool create_private_dirs(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0)
        return true;
    if (errno == ENOENT) {
        const fs::path parent = dir.parent_path();
        if (parent.empty() || parent == dir || !create_private_dirs(parent))
            return false;
        if (::mkdir(dir.c_str(), 0700) == 0)
            return true;
    }
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The run directory, made and locked before anything is created in it, with its state and
// profile directories. Empty on failure: a directory this launch has locked is removed again
// before its lock goes; one it could not lock is not its own and is left as it is.
UniqueFd make_run_dir(const fs::path& run_dir) {
    if (!create_private_dirs(run_dir))
        return {};
    UniqueFd lock = lock_run_dir(AT_FDCWD, run_dir.c_str());
    if (!lock)
        return {};
    if (!make_private_dir_at(lock.get(), "state") || !make_private_dir_at(lock.get(), "profile")) {
        std::error_code ignored;
        fs::remove_all(run_dir, ignored);
        return {};
    }
    return lock;
}

Task<void> remove_tree(fs::path dir) {
    auto job = async::spawn_blocking([dir = std::move(dir)] {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    });
    co_await job.join();
}

// Writes the whole line to the daemon's standard input and closes it. Runs on the blocking pool
// with SIGPIPE held back on its thread, so a daemon that is already gone makes the write fail
// instead of ending this process.
bool write_config_line(UniqueFd input, SecretString line) {
    sigset_t pipe_only, previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    bool written = true;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t got = ::write(input.get(), line.data() + done, line.size() - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    wipe_secret_string(std::move(line));
    input.reset();
    if (!written) {
        // Take the SIGPIPE this thread raised before its mask is restored.
        const timespec none{0, 0};
        while (sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

// The configuration line: a compact object, members in byte order of their keys.
std::optional<SecretString> build_config_line(const TokenClaims& claims, std::string_view issuer,
                                              const fs::path& profile, const fs::path& state,
                                              const SecretString& token) {
    using detail::append_json_key;
    using detail::append_json_string;
    SecretString line;
    line.reserve(256);
    const std::pair<std::string_view, std::string> members[] = {
        {"expected_account_ref", claims.account_ref},
        {"expected_issuer", std::string(issuer)},
        {"expected_user_ref", claims.user_ref},
        {"profile_root", utf8_lossy(profile.native())},
        {"state_root", utf8_lossy(state.native())},
    };
    line.push_back('{');
    for (const auto& [key, value] : members) {
        if (!append_json_key(line, key) || !append_json_string(line, value))
            return std::nullopt;
        line.push_back(',');
    }
    if (!append_json_key(line, "token") || !append_json_string(line, token.view()))
        return std::nullopt;
    line.append("}\n");
    return line;
}

// The port of an acceptable ready line.
std::optional<std::uint16_t> accept_ready_line(std::string_view line) {
    const auto parsed = read_json(line);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto& frame = *parsed;
    const auto ok = frame.find("ok");
    if (ok == frame.end() || !ok->is_boolean() || !ok->get<bool>())
        return std::nullopt;
    // Exactly the four members; a member named twice has already collapsed into one.
    if (frame.size() != 4)
        return std::nullopt;
    const auto schema = frame.find("schema");
    const auto runtime = frame.find("runtime");
    const auto port = frame.find("port");
    if (schema == frame.end() || !schema->is_string() ||
        schema->get_ref<const std::string&>() != k_ready_schema)
        return std::nullopt;
    if (runtime == frame.end() || !runtime->is_string() ||
        runtime->get_ref<const std::string&>() != "ready")
        return std::nullopt;
    if (port == frame.end() || !port->is_number_unsigned())
        return std::nullopt;
    const auto number = port->get<std::uint64_t>();
    if (number == 0 || number > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(number);
}

// Reads until the first line that is not blank and judges it.
Task<std::optional<std::uint16_t>> read_ready_line(LineReader& reader) {
    while (true) {
        auto read = co_await reader.read_line();
        if (read.status != LineReader::Status::line || !is_valid_utf8(read.line))
            co_return std::nullopt;
        if (trim_unicode(read.line).empty())
            continue;
        co_return accept_ready_line(read.line);
    }
}

bool doctor_reply_acceptable(const nlohmann::json& reply) {
    if (!reply.is_object())
        return false;
    const auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>())
        return false;
    const auto version = reply.find("host_contract_version");
    if (version == reply.end() || !version->is_string())
        return false;
    const auto& text = version->get_ref<const std::string&>();
    return std::string_view(text).substr(0, text.find('.')) == "1";
}

// Completes once the pidfd reports the end of the process; a failed wait also completes.
Task<void> wait_readable(asio::posix::stream_descriptor& pidfd) {
    std::error_code ignored;
    co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ignored));
}

std::optional<asio::posix::stream_descriptor> watch_pidfd(async::Executor executor,
                                                          const Child& child) {
    if (child.pidfd() < 0)
        return std::nullopt;
    const int fd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    return asio::posix::stream_descriptor(std::move(executor), fd);
}

// Blocks until the child has ended, leaving it unreaped (or until it cannot be waited for).
void wait_for_end(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
}

// Waits for a process that has been sent SIGKILL to end, and reaps it.
Task<void> reap_killed(Child& child) {
    auto executor = co_await asio::this_coro::executor;
    if (auto pidfd = watch_pidfd(executor, child)) {
        co_await wait_readable(*pidfd);
        if (child.try_wait())
            co_return;
    }
    // Without a usable pidfd the process is waited for on the blocking pool.
    Child owned = std::move(child);
    auto job = async::spawn_blocking([owned = std::move(owned)]() mutable { owned.wait(); });
    co_await job.join();
}

// Removes the run directory, then lets go of the lock that marked it live.
Task<void> remove_run(fs::path run_dir, UniqueFd lock) {
    co_await remove_tree(std::move(run_dir));
    lock.reset();
}

// A launch that failed after the daemon started: kill it, wait for it, clean up.
Task<void> abandon_daemon(Child child, SecretString token, fs::path run_dir, UniqueFd lock) {
    wipe_secret_string(std::move(token));
    child.kill();
    co_await reap_killed(child);
    co_await remove_run(std::move(run_dir), std::move(lock));
}

// Built outside the coroutines: GCC 12 cannot keep a braced list of string literals alive across
// a suspension point.
nlohmann::json command_object(const char* word) {
    nlohmann::json command = nlohmann::json::object();
    command["command"] = word;
    return command;
}

Task<void> wait_exit_watch(async::WatchReceiver<bool> watch) {
    co_await watch.wait_for([](bool exited) { return exited; });
}

} // namespace

// ---------------------------------------------------------------------------------------------

std::optional<TokenClaims> read_token_claims(std::string_view token) {
    const auto dot = token.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    std::string_view segment = token.substr(dot + 1);
    segment = segment.substr(0, segment.find('.'));
    while (segment.ends_with('='))
        segment.remove_suffix(1);
    const auto bytes = base64url_decode(segment);
    if (!bytes)
        return std::nullopt;
    const auto parsed = read_json(*bytes);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto& claims = *parsed;
    const auto user = claims.find("platform_user_ref");
    if (user == claims.end() || !user->is_string())
        return std::nullopt;
    const auto account = claims.find("platform_account_ref");
    if (account == claims.end() || !account->is_string())
        return std::nullopt;
    return TokenClaims{user->get<std::string>(), account->get<std::string>()};
}

// ---------------------------------------------------------------------------------------------

struct LineReader::State {
    State(async::Executor executor, int fd) : stream(std::move(executor), fd) {}
    asio::posix::stream_descriptor stream;
    std::array<char, k_read_buffer> buffer{};
    std::size_t start = 0;
    std::size_t end = 0;
};

LineReader::LineReader(async::Executor executor, UniqueFd fd)
    : m_state(std::make_unique<State>(std::move(executor), fd.release())) {}
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;
LineReader::~LineReader() = default;

async::Task<LineReader::Read> LineReader::read_line() {
    State& s = *m_state;
    std::string line;
    while (true) {
        const std::string_view held(s.buffer.data() + s.start, s.end - s.start);
        const auto feed = held.find('\n');
        if (feed != std::string_view::npos) {
            line.append(held.substr(0, feed));
            s.start += feed + 1;
            if (line.ends_with('\r'))
                line.pop_back();
            co_return Read{Status::line, std::move(line)};
        }
        line.append(held);
        s.start = s.end = 0;
        std::error_code ec;
        const std::size_t got = co_await s.stream.async_read_some(
            asio::buffer(s.buffer), asio::redirect_error(asio::use_awaitable, ec));
        s.end = got;
        if (ec == asio::error::eof && got == 0) {
            if (!line.empty())
                co_return Read{Status::line, std::move(line)};
            co_return Read{Status::end, {}};
        }
        if (ec && got == 0)
            co_return Read{Status::error, {}};
    }
}

// ---------------------------------------------------------------------------------------------

async::Task<std::expected<HostClient, LaunchFailure>>
launch_runtime(PortalServices services, TokenClaims claims, LaunchTimings timings) {
    // Every awaited job and request is named before it is awaited: GCC 12 mishandles capturing
    // lambdas and other non-trivial temporaries inside a co_await expression.
    using Failure = std::unexpected<LaunchFailure>;
    const Failure start_failed(LaunchFailure::start_failed);

    // 1. The executable must be a regular file (symbolic links followed).
    auto file_check = async::spawn_blocking([path = services.runtime_path] {
        std::error_code ec;
        return fs::is_regular_file(path, ec);
    });
    const auto is_file = co_await file_check.join();
    if (!is_file || !*is_file)
        co_return Failure(LaunchFailure::executor_missing);

    // 2.-4. The run directory with its state and profile directories.
    auto name = random_hex_id(4);
    if (!name)
        co_return start_failed;
    const fs::path run_dir = services.runs_dir / *name;
    const fs::path state_dir = run_dir / "state";
    const fs::path profile_dir = run_dir / "profile";
    // The run is live from here on, for this process only, until its directory is gone.
    auto dirs_job = async::spawn_blocking([run_dir] { return make_run_dir(run_dir); });
    auto made = co_await dirs_job.join();
    if (!made || !*made)
        co_return start_failed;
    UniqueFd run_lock = std::move(*made);

    // 5. The per-launch token, made straight into a wiping buffer.
    auto made_token = random_secret_token();
    if (!made_token) {
        co_await remove_run(run_dir, std::move(run_lock));
        co_return start_failed;
    }
    SecretString token = std::move(*made_token);

    // 6. The daemon, in a process group of its own, killed if its owner is released.
    SpawnOptions options;
    options.program = services.runtime_path.string();
    if (services.runtime_path.is_relative()) {
        // A relative path, a bare name included, names the file checked above in the current
        // directory: neither one below the run directory nor one found on PATH.
        std::error_code ec;
        const auto absolute = fs::absolute(services.runtime_path, ec);
        if (ec) {
            wipe_secret_string(std::move(token));
            co_await remove_run(run_dir, std::move(run_lock));
            co_return start_failed;
        }
        options.program = absolute.string();
    }
    options.working_directory = run_dir.string();
    options.stdin_mode = Stdio::Pipe;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Null;
    options.new_process_group = true;
    options.on_drop = OnDrop::KillGroup;
    auto spawn_job = async::spawn_blocking([options] { return spawn(options); });
    auto spawned = co_await spawn_job.join();
    if (!spawned || !*spawned) {
        wipe_secret_string(std::move(token));
        co_await remove_run(run_dir, std::move(run_lock));
        co_return start_failed;
    }
    Child child = std::move(**spawned);
    const auto pid = static_cast<std::uint32_t>(child.pid());

    // 7. The configuration line, written once; then the daemon's input is closed.
    auto line = build_config_line(claims, services.issuer, profile_dir, state_dir, token);
    if (!line) {
        co_await abandon_daemon(std::move(child), std::move(token), run_dir, std::move(run_lock));
        co_return start_failed;
    }
    auto write_job = async::spawn_blocking(
        [input = std::move(child.stdin_pipe()), line = std::move(*line)]() mutable {
            return write_config_line(std::move(input), std::move(line));
        });
    line.reset();
    const auto written = co_await write_job.join();
    if (!written || !*written) {
        co_await abandon_daemon(std::move(child), std::move(token), run_dir, std::move(run_lock));
        co_return start_failed;
    }

    // 8. The ready line, within the limit counted from the write.
    auto executor = co_await asio::this_coro::executor;
    LineReader reader(executor, std::move(child.stdout_pipe()));
    auto ready_read = read_ready_line(reader);
    auto ready_limit = async::sleep_for(timings.ready_limit);
    auto ready = co_await async::race(std::move(ready_read), std::move(ready_limit));
    if (ready.index() != 0 || !std::get<0>(ready)) {
        co_await abandon_daemon(std::move(child), std::move(token), run_dir, std::move(run_lock));
        co_return start_failed;
    }
    const std::uint16_t port = *std::get<0>(ready);

    // 9. The drain and the supervisor take over the output and the process.
    async::spawn_detached(drain_daemon_output(std::move(reader)));
    auto stop = async::oneshot<StopSignal>();
    auto exited = async::watch<bool>(false);
    async::spawn_detached(
        supervise_daemon(std::move(child), std::move(stop.second), std::move(exited.first)));
    HostClient host{
        std::move(stop.first), std::move(token), run_dir, pid, std::move(exited.second), port,
        std::move(run_lock)};

    // 10. The doctor check.
    auto doctor = send_local_request(host, command_object("doctor"));
    auto doctor_limit = async::sleep_for(timings.doctor_limit);
    auto answered = co_await async::race(std::move(doctor), std::move(doctor_limit));
    const std::optional<nlohmann::json> reply =
        answered.index() == 0 ? std::move(std::get<0>(answered)) : std::nullopt;
    if (!reply) {
        co_await shutdown_host(std::move(host), timings);
        co_return start_failed;
    }
    if (!doctor_reply_acceptable(*reply)) {
        co_await shutdown_host(std::move(host), timings);
        co_return Failure(LaunchFailure::executor_incompatible);
    }
    co_return std::move(host);
}

async::Task<void> supervise_daemon(Child child, async::OneShotReceiver<StopSignal> stop,
                                   async::WatchSender<bool> exited) {
    return detail::supervise_daemon(std::move(child), std::move(stop), std::move(exited), true);
}

async::Task<void> detail::supervise_daemon(Child child, async::OneShotReceiver<StopSignal> stop,
                                           async::WatchSender<bool> exited, bool use_pidfd) {
    try {
        auto executor = co_await asio::this_coro::executor;
        auto pidfd = use_pidfd ? watch_pidfd(executor, child) : std::nullopt;
        bool stop_first = true;
        // The race looks at its two branches in a random order each time.
        if (pidfd) {
            auto stopped = stop.recv();
            auto ended = wait_readable(*pidfd);
            auto first = co_await async::race(std::move(stopped), std::move(ended));
            stop_first = first.index() == 0;
        } else {
            // Without a pidfd a blocking job waits for the end without reaping, so the process
            // stays this task's to reap. The job ends with the process, which a stop kills.
            auto end_job = async::spawn_blocking([pid = child.pid()] { wait_for_end(pid); });
            auto stopped = stop.recv();
            auto ended = end_job.join();
            auto first = co_await async::race(std::move(stopped), std::move(ended));
            stop_first = first.index() == 0;
        }
        if (stop_first && !child.try_wait() && ::kill(child.pid(), SIGKILL) == 0)
            co_await reap_killed(child);
        child.try_wait();
    } catch (...) {
        // Errors of waiting and killing are ignored; `exited` is published whatever happened.
    }
    exited.send(true);
}

async::Task<void> drain_daemon_output(LineReader reader) {
    while (true) {
        auto read = co_await reader.read_line();
        if (read.status != LineReader::Status::line || !is_valid_utf8(read.line))
            co_return;
    }
}

async::Task<void> wait_daemon_exit(const HostClient& host) {
    // The copy is taken now, so the handle need not outlive the wait.
    return wait_exit_watch(host.exit_watch);
}

async::Task<void> shutdown_host(HostClient host, LaunchTimings timings) {
    // Nothing of a shutdown is reported. Each step runs even when the one before it failed, so
    // the daemon is always waited for (and killed if need be) before the clean-up.
    if (!host.exit_watch.get()) {
        try {
            // The reply is not looked at; a request past its deadline is abandoned and its
            // connection closed.
            auto request = send_local_request(host, command_object("shutdown"));
            auto request_limit = async::sleep_for(timings.shutdown_request_limit);
            co_await async::race(std::move(request), std::move(request_limit));
        } catch (...) {
        }
        bool ended = false;
        try {
            auto exit = wait_daemon_exit(host);
            auto exit_limit = async::sleep_for(timings.shutdown_exit_limit);
            ended = (co_await async::race(std::move(exit), std::move(exit_limit))).index() == 0;
        } catch (...) {
        }
        if (!ended) {
            if (host.stop_request) {
                host.stop_request->send(StopSignal{});
                host.stop_request.reset();
            }
            try {
                co_await wait_daemon_exit(host);
            } catch (...) {
            }
        }
    }
    std::optional<std::int32_t> group;
    if (host.pid)
        group = static_cast<std::int32_t>(*host.pid);
    try {
        auto scan =
            async::spawn_blocking([run_dir = host.run_dir, group, settings = timings.stale_scan] {
                kill_stale_runtimes(run_dir, group, settings);
            });
        co_await scan.join();
    } catch (...) {
    }
    try {
        co_await remove_tree(host.run_dir);
    } catch (...) {
    }
    // The run is no longer live once its directory is gone.
    host.run_lock.reset();
    // The handle, with its token, is released (and the token wiped) when this frame ends.
}

} // namespace pellora::travik
