/*
 * Replaces the running process with an executable on disk, keeping the arguments it was started
 * with. prepare_restart gathers and checks what exec needs, request_restart parks the plan in a
 * global behind a mutex, and run_requested_restart takes it out and execs.
 */
#include "update/restart.hpp"

#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pellora::update {
namespace {

std::mutex g_restart_mutex;
std::optional<RestartPlan> g_restart;

// The arguments the process was started with, argv[0] first.
Result<std::vector<std::string>> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in)
        return fail("cannot read the program's arguments: " + last_os_error());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    // Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments survive
    // and the final NUL adds none. Without a final NUL, the break keeps npos + 1 from wrapping to
    // 0 and restarting the loop.
    while (start < text.size()) {
        const auto end = text.find('\0', start);
        arguments.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return arguments;
}

} // namespace

Result<RestartPlan> prepare_restart(const std::filesystem::path& executable) {
    auto arguments = PELLORA_TRY(own_arguments());
    if (arguments.empty())
        arguments.push_back(executable.string());
    // What exec would refuse is found here, while the windows are still open to show it.
    struct stat info {};
    if (::stat(executable.c_str(), &info) != 0 || ::access(executable.c_str(), X_OK) != 0)
        return fail("cannot start " + executable.string() + ": " + last_os_error());
    // A directory can pass the X_OK test too. stat follows links, so a link to a regular file is
    // accepted.
    if (!S_ISREG(info.st_mode))
        return fail("cannot start " + executable.string() + ": not a regular file");
    return RestartPlan{executable, std::move(arguments)};
}

Result<> exec_restart(RestartPlan plan) {
    std::vector<char*> argv;
    // By reference: argv points into the plan's own strings, which must live until execv.
    for (auto& argument : plan.arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Whatever the old program had open stays with it.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execv(plan.executable.c_str(), argv.data());
    // Reached only when execv failed. The descriptors are still open, since close-on-exec acts at
    // a successful exec.
    return fail("cannot start " + plan.executable.string() + ": " + last_os_error());
}

void request_restart(RestartPlan plan) {
    const std::lock_guard lock(g_restart_mutex);
    g_restart = std::move(plan);
}

Result<> run_requested_restart() {
    std::optional<RestartPlan> plan;
    {
        const std::lock_guard lock(g_restart_mutex);
        plan = std::move(g_restart);
        // Moving from an optional leaves it engaged; without the reset a second call would exec an
        // emptied plan.
        g_restart.reset();
    }
    if (!plan)
        return {};
    return exec_restart(std::move(*plan));
}

async::Task<void> wait_for_exit() {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::steady_clock::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace pellora::update
