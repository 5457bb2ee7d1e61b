#include "travik/stale.hpp"

#include <cerrno>
#include <csignal>
#include <thread>
#include <unistd.h>

#include "base/process.hpp"
#include "base/text.hpp"

namespace pellora::travik {
namespace {

// The lister's whole standard output, or none when it cannot be started.
std::optional<std::string> run_lister(const StaleScanSettings& settings) {
    SpawnOptions options;
    options.program = settings.ps_program;
    options.args = settings.ps_args;
    options.stdin_mode = Stdio::Null;
    options.stdout_mode = Stdio::Pipe;
    // Its diagnostics are never read; the null device keeps a chatty lister from blocking.
    options.stderr_mode = Stdio::Null;
    options.on_drop = OnDrop::KillGroup;
    auto child = spawn(options);
    if (!child)
        return std::nullopt;
    std::string output;
    char chunk[8192];
    const int fd = child->stdout_pipe().get();
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        output.append(chunk, static_cast<std::size_t>(got));
    }
    child->stdout_pipe().reset();
    child->wait();
    return output;
}

} // namespace

StaleMatch match_stale_processes(std::string_view ps_output, std::string_view path_text,
                                 pid_t own_pid) {
    StaleMatch match;
    const std::string text = utf8_lossy(ps_output);
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
        if (feed != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);

        // Leading white space is Unicode white space; the line is valid UTF-8 by now.
        const std::string_view trimmed = trim_unicode(line);
        line.remove_prefix(static_cast<std::size_t>(trimmed.data() - line.data()));
        const auto blank = line.find(' ');
        if (blank == std::string_view::npos)
            continue;
        const auto id = parse_unsigned_decimal<std::uint32_t>(line.substr(0, blank));
        if (!id)
            continue;
        if (own_pid >= 0 && *id == static_cast<std::uint32_t>(own_pid))
            continue;
        if (line.substr(blank + 1).find(path_text) == std::string_view::npos)
            continue;
        match.found = true;
        // Id 0 names no process: a signal to it would reach this process's own group.
        if (*id != 0 && *id <= 2147483647u)
            match.to_kill.push_back(static_cast<pid_t>(*id));
    }
    return match;
}

void kill_stale_runtimes(const std::filesystem::path& path, std::optional<std::int32_t> group,
                         const StaleScanSettings& settings) {
    if (group && *group > 0)
        ::kill(-*group, SIGKILL);
    const std::string path_text = utf8_lossy(path.native());
    if (path_text.empty())
        return;
    for (int pass = 0; pass < settings.max_passes; ++pass) {
        const auto output = run_lister(settings);
        if (!output)
            return;
        const auto match = match_stale_processes(*output, path_text, ::getpid());
        for (pid_t id : match.to_kill)
            ::kill(id, SIGKILL);
        if (!match.found)
            return;
        // The pause follows every pass that found a process, the last one included, so that
        // what was just killed has ended before the caller goes on (and removes its directory).
        if (settings.sleep)
            settings.sleep(settings.pause);
        else
            std::this_thread::sleep_for(settings.pause);
    }
}

} // namespace pellora::travik
