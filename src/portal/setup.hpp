// Building the portal's state at setup, and the start-up purge of the runs an earlier process
// left behind: their stale runtime processes are killed and the directory of all runs removed
// before the first fill launches a runtime.
#pragma once

#include <filesystem>
#include <memory>

#include "async/asio.hpp"
#include "portal/fill.hpp"
#include "travik/stale.hpp"

namespace pellora::portal {

// The purge job (blocking): SIGKILL to every other process whose command line names runs_dir,
// and to every process working inside runs_dir (with the group it leads) that no running
// instance of this application owns; then runs_dir removed with everything below it, links not
// followed. Reports nothing.
void purge_run_dir(
    const std::filesystem::path& runs_dir, const travik::StaleScanSettings& settings = {},
    const std::filesystem::path& application_executable = travik::k_this_application);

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
