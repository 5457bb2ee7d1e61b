#include "portal/setup.hpp"

#include <sys/stat.h>
#include <system_error>
#include <utility>

#include "async/runtime.hpp"
#include "base/panic.hpp"

namespace pellora::portal {

void purge_run_dir(const std::filesystem::path& runs_dir, const travik::StaleScanSettings& settings,
                   const std::filesystem::path& application_executable) {
    travik::kill_stale_runtimes(runs_dir, std::nullopt, settings);
    // The daemon of a run names no directory on its command line; it works inside its run
    // directory. Its working directory reads as removed once the directory is gone, so the
    // processes still inside are looked for first.
    travik::kill_orphaned_runtimes(runs_dir, settings, application_executable);
    // remove_all does not follow links: a link standing as runs_dir goes, its target stays.
    std::error_code ignored;
    std::filesystem::remove_all(runs_dir, ignored);
}

void start_startup_purge(StartupPurgeSlot& slot, const std::filesystem::path& runs_dir) {
    struct stat info {};
    if (::stat(runs_dir.c_str(), &info) != 0)
        return;
    auto job = async::spawn_blocking([runs_dir] { purge_run_dir(runs_dir); });
    if (auto guard = slot.mutex.try_lock())
        slot.job.emplace(std::move(job));
}

std::shared_ptr<PortalState> make_portal_state(PortalServices services) {
    auto client = net::HttpClient::create(net::services_client_settings());
    if (!client)
        panic("HTTP client");
    auto purge_slot = std::make_shared<StartupPurgeSlot>();
    start_startup_purge(*purge_slot, services.runs_dir);
    return std::make_shared<PortalState>(
        std::make_shared<const PortalServices>(std::move(services)), std::move(*client),
        std::move(purge_slot));
}

async::Task<void> wait_for_startup_purge(StartupPurgeSlot& slot) {
    // Awaited tasks are named locals: GCC 12 mishandles temporaries across a co_await.
    std::optional<async::JoinHandle<void>> job;
    {
        auto lock = slot.mutex.lock();
        auto guard = co_await std::move(lock);
        job = std::move(slot.job);
        slot.job.reset();
    }
    if (!job)
        co_return;
    auto joined = job->join();
    (void)co_await std::move(joined);
}

} // namespace pellora::portal
