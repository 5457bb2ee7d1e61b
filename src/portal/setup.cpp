#include "portal/setup.hpp"

#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "base/fd.hpp"
#include "base/panic.hpp"
#include "base/text.hpp"
#include "travik/run_dir.hpp"

namespace pellora::portal {

namespace {

// An entry of the directory of runs that no live run holds, with the lock the purge took on it
// when it is a directory.
struct LeftOver {
    std::string name;
    UniqueFd lock;
};

// The entries of the directory open as `runs`, sorted into left-overs (kept locked while the
// purge deals with them) and the path texts of the runs still live.
void sort_entries(int runs, const std::filesystem::path& runs_dir, std::vector<LeftOver>& left,
                  std::vector<std::string>& live) {
    for (const std::string& name : travik::entry_names(runs)) {
        struct stat info {};
        if (::fstatat(runs, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile
        UniqueFd lock;
        if (S_ISDIR(info.st_mode)) {
            lock = travik::lock_run_dir(runs, name.c_str());
            // A lock that cannot be taken at once is held by a live run, of this process or
            // another one; so is a directory that cannot even be opened, as far as anyone can
            // tell.
            if (!lock) {
                live.push_back(utf8_lossy((runs_dir / name).native()));
                continue;
            }
        }
        left.push_back(LeftOver{name, std::move(lock)});
    }
}

} // namespace

void purge_run_dir(const std::filesystem::path& runs_dir,
                   const travik::StaleScanSettings& settings) {
    struct stat info {};
    if (::lstat(runs_dir.c_str(), &info) != 0)
        return;
    if (!S_ISDIR(info.st_mode)) {
        // A link or a file standing as the directory of runs: what it leads to is not ours to
        // search, so only the command lines that name it are looked for. The link goes; its
        // target stays.
        travik::kill_stale_runtimes(runs_dir, std::nullopt, settings);
        std::error_code ignored;
        std::filesystem::remove(runs_dir, ignored);
        return;
    }
    // A directory that cannot be opened cannot be told apart into live and left-over runs.
    const UniqueFd runs(::open(runs_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!runs)
        return;

    std::vector<LeftOver> left;
    travik::StaleScanSettings scan = settings;
    sort_entries(runs.get(), runs_dir, left, scan.spared);
    for (LeftOver& entry : left) {
        travik::kill_stale_runtimes(runs_dir / entry.name, std::nullopt, scan);
        // The daemon of a run names no directory on its command line; it works inside its run
        // directory. Its working directory reads as removed once the directory is gone, so the
        // processes still inside are looked for first.
        if (entry.lock)
            travik::kill_orphaned_runtimes(entry.lock.get(), settings);
        travik::remove_entry_at(runs.get(), entry.name.c_str());
        entry.lock.reset();
    }
    // Only an empty directory is removed: a live run, or a run begun meanwhile, keeps it.
    if (scan.spared.empty())
        ::rmdir(runs_dir.c_str());
}

void start_startup_purge(StartupPurgeSlot& slot, const std::filesystem::path& runs_dir) {
    struct stat info {};
    if (::stat(runs_dir.c_str(), &info) != 0)
        return;
    // The path is captured by copy because the job can outlive the caller's reference.
    auto job = async::spawn_blocking([runs_dir] { purge_run_dir(runs_dir); });
    if (auto guard = slot.mutex.try_lock())
        slot.job.emplace(std::move(job));
}

std::shared_ptr<PortalState> make_portal_state(PortalServices services) {
    auto client = net::HttpClient::create(net::services_client_settings());
    if (!client)
        panic("HTTP client");
    auto purge_slot = std::make_shared<StartupPurgeSlot>();
    // Must precede the move of services below, which would leave runs_dir moved from.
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
        // Moving from an optional leaves it engaged, so only the reset makes the slot look empty
        // to later callers.
        slot.job.reset();
    }
    if (!job)
        co_return;
    auto joined = job->join();
    (void)co_await std::move(joined);
}

} // namespace pellora::portal
