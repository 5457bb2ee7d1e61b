// Building the portal's state at setup, and the start-up purge of the runs that processes which
// have ended left behind: their stale runtime processes are killed and their run directories
// removed before the first fill launches a runtime. The runs of a process still running are
// left as they are.
#pragma once

#include <filesystem>
#include <memory>

#include "async/asio.hpp"
#include "portal/fill.hpp"
#include "travik/stale.hpp"

namespace pellora::portal {

// The purge job (blocking). Each entry of runs_dir is taken in turn, links not followed. A
// directory whose lock is held belongs to a live run and is left whole, with every process that
// works in it or names it on its command line. For every other entry: SIGKILL to each other
// process whose command line names it, and to each process working inside it with the group it
// leads; then the entry is removed. runs_dir itself goes only when nothing live is left in it.
// When runs_dir is a link or a file, only the processes whose command line names it are killed,
// and it is removed itself, its target left alone. Reports nothing.
void purge_run_dir(const std::filesystem::path& runs_dir,
                   const travik::StaleScanSettings& settings = {});

// When runs_dir's metadata can be read (links followed), starts the purge job on the blocking
// pool and stores its handle in the slot, without waiting for the slot's lock: when the lock is
// taken, the job runs on unobserved. Otherwise nothing is started.
void start_startup_purge(StartupPurgeSlot& slot, const std::filesystem::path& runs_dir);

// The state with its services, a new services HTTP client (a client that cannot be built is a
// broken invariant: "HTTP client"), the purge slot with the start-up purge started when the
// directory of runs exists, and an empty registry.
std::shared_ptr<PortalState> make_portal_state(PortalServices services);

// What the first fill task does before it launches a runtime: takes the purge job out of the
// slot, leaving it empty, and waits for it to end. Its result, a failure included, is ignored;
// every later caller finds the slot empty and goes on at once.
async::Task<void> wait_for_startup_purge(StartupPurgeSlot& slot);

} // namespace pellora::portal
