// A stand-in for an application process that owns a run: it launches the runtime as a fill does
// (a process group of its own, a new run directory under portal-runs as its working directory),
// starts a task in it, prints the daemon's process id on a line and then waits until it is
// killed. Its settings come from the environment, so that nothing on its command line names the
// directory of runs: STALE_OWNER_RUNTIME, the runtime executable, and STALE_OWNER_DATA, the
// application data directory.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <unistd.h>

#include "async/runtime.hpp"
#include "travik/launch.hpp"

namespace {

using namespace pellora;
using namespace pellora::travik;

async::Task<std::optional<HostClient>> launch_and_start_a_task(PortalServices services) {
    // Awaited tasks are named locals: GCC 12 mishandles temporaries across a co_await.
    TokenClaims claims;
    claims.user_ref = "user-1";
    claims.account_ref = "account-1";
    auto launch = launch_runtime(std::move(services), std::move(claims));
    auto host = co_await std::move(launch);
    if (!host)
        co_return std::nullopt;
    auto started = send_local_request(*host, nlohmann::json{{"command", "task_start"}});
    const auto reply = co_await std::move(started);
    if (!reply)
        co_return std::nullopt;
    co_return std::move(*host);
}

} // namespace

int main() {
    const char* runtime = std::getenv("STALE_OWNER_RUNTIME");
    const char* data_dir = std::getenv("STALE_OWNER_DATA");
    if (!runtime || !data_dir)
        return 2;
    auto services = make_portal_services("https://lumero.invalid", "https://accounts.invalid",
                                         runtime, data_dir);
    // The handle is kept until the end: releasing it would stop the daemon.
    const auto host = async::block_on(launch_and_start_a_task(std::move(services)));
    if (!host || !host->pid)
        return 1;
    std::printf("%u\n", *host->pid);
    std::fflush(stdout);
    while (true)
        ::pause();
}
