/*
 * Finds a newer release, holds its package in memory and installs it on request. The start-up,
 * periodic, focus and command checks share check_and_stage_update, which runs them one at a time
 * under check_lock and leaves the package in PendingUpdate::staged. install_update takes it from
 * there, does the blocking work on the pool and passes the resulting plan to the host. The two
 * std::mutexes guard one field each and are not held across a co_await; check_lock is asynchronous
 * because it spans the download.
 */
#include "update/self_update.hpp"

#include <cstdio>

#include "async/runtime.hpp"
#include "base/panic.hpp"

namespace pellora::update {
namespace {

using nlohmann::ordered_json;

void record_check_time(UpdateHost& host, PendingUpdate& pending) {
    // The clock is a replaceable function, so it is called before the mutex is taken.
    const auto now = host.schedule.now();
    const std::lock_guard lock(pending.last_check_mutex);
    pending.last_check = now;
}

} // namespace

std::optional<std::string> pending_version(PendingUpdate& pending) {
    const std::lock_guard lock(pending.staged_mutex);
    if (!pending.staged)
        return std::nullopt;
    // Returned by value: once the lock is gone, install_update may take the staged update away.
    return pending.staged->version;
}

std::optional<std::chrono::steady_clock::time_point> last_check_time(PendingUpdate& pending) {
    const std::lock_guard lock(pending.last_check_mutex);
    return pending.last_check;
}

ordered_json check_reply(const UpdateCheckOutcome& outcome) {
    ordered_json reply = ordered_json::object();
    if (std::holds_alternative<Disabled>(outcome)) {
        reply["status"] = "disabled";
    } else if (std::holds_alternative<UpToDate>(outcome)) {
        reply["status"] = "up_to_date";
    } else {
        reply["status"] = "ready";
        reply["version"] = std::get<Ready>(outcome).version;
    }
    return reply;
}

async::Task<Ticker> start_real_interval(std::chrono::steady_clock::duration period) {
    auto made = co_await async::make_interval(period);
    // Held by shared pointer, so the interval keeps its address when the Ticker is moved.
    auto interval = std::make_shared<async::Interval>(std::move(made));
    co_return Ticker([interval] { return interval->tick(); });
}

void UpdateHost::print_line(const std::string& line) {
    const std::string text = line + "\n";
    // Text and line end go out in one call, so another thread's output through stderr cannot split
    // them.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

async::Task<Result<UpdateCheckOutcome>> check_and_stage_update(UpdateHostHandle host, bool wait) {
    PendingUpdate& pending = host->pending();
    if (!pending.updates_enabled)
        co_return Disabled{};
    if (auto version = pending_version(pending))
        co_return Ready{std::move(*version)};

    // Declared outside the branches so that the lock lasts until the coroutine ends, on the error
    // returns too.
    async::AsyncMutex::Guard guard;
    if (wait) {
        guard = co_await pending.check_lock.lock();
    } else if (auto taken = pending.check_lock.try_lock()) {
        guard = std::move(*taken);
    } else {
        // Another check runs; it reports for both.
        co_return UpToDate{};
    }
    // The check that held the lock may have staged an update meanwhile.
    if (auto version = pending_version(pending))
        co_return Ready{std::move(*version)};

    // Recorded before the facility is asked: a check that fails still counts for the focus rule.
    record_check_time(*host, pending);

    auto updater = host->prepare_updater();
    if (!updater)
        co_return fail(std::move(updater).error());
    auto found = co_await updater->check();
    if (!found)
        co_return fail(std::move(found).error());
    // Success with an empty optional means there is no newer release; hence the double dereference
    // below.
    if (!*found)
        co_return UpToDate{};
    auto package = co_await updater->download(**found);
    if (!package)
        co_return fail(std::move(package).error());

    std::string version = (*found)->version;
    {
        const std::lock_guard lock(pending.staged_mutex);
        pending.staged = StagedUpdate{version, std::move(*package)};
    }
    // Sent after staging and outside the mutex, so a page that reacts with install_update finds
    // the package.
    host->emit("update-ready", nlohmann::json(version));
    co_return Ready{std::move(version)};
}

async::Task<Result<ordered_json>> check_for_update(UpdateHostHandle host) {
    // Waits for a running check: if that one stages 1.2.0, this reply is "ready" with 1.2.0, not a
    // premature "up_to_date".
    auto outcome = co_await check_and_stage_update(std::move(host), true);
    if (!outcome)
        co_return fail(std::move(outcome).error());
    co_return check_reply(*outcome);
}

// The update is handed back on each return, so the caller can stage it again. The installed flag
// tells a failed installation from a failed restart preparation, as both put their error in
// outcome.
InstallAttempt install_staged_update(UpdateHost& host, StagedUpdate staged) {
    auto updater = host.prepare_updater();
    if (!updater)
        return {std::move(staged), false, fail(std::move(updater).error())};
    if (auto installed = updater->install(staged.package); !installed)
        return {std::move(staged), false, fail(std::move(installed).error())};
    return {std::move(staged), true, prepare_restart(updater->executable())};
}

async::Task<Result<>> install_update(UpdateHostHandle host) {
    PendingUpdate& pending = host->pending();
    std::optional<StagedUpdate> taken;
    {
        const std::lock_guard lock(pending.staged_mutex);
        // The swap leaves staged empty, so a second install_update running meanwhile gets "no
        // downloaded update" instead of installing the same package twice.
        taken.swap(pending.staged);
    }
    if (!taken)
        co_return fail(std::string("no downloaded update"));

    // The job owns a host handle and the package, so neither depends on this coroutine's frame
    // while the pool thread runs.
    auto job = [host, staged = std::move(*taken)]() mutable {
        return install_staged_update(*host, std::move(staged));
    };
    auto installing = async::spawn_blocking(std::move(job));
    auto attempt = co_await installing.join();
    // A job that panicked took the update with it.
    if (!attempt)
        co_return fail(std::move(attempt).error());
    // Tested before outcome: only an update that was not installed goes back, ready for another
    // try without a download.
    if (!attempt->installed) {
        // Put back, replacing whatever a check staged meanwhile.
        const std::lock_guard lock(pending.staged_mutex);
        pending.staged = std::move(attempt->staged);
        co_return fail(std::move(attempt->outcome).error());
    }
    // Installed, but the restart cannot run: answered while the windows are still there.
    if (!attempt->outcome)
        co_return fail(std::move(attempt->outcome).error());
    co_await host->restart(std::move(*attempt->outcome));
    co_return Result<>();
}

async::Task<void> periodic_update_check(UpdateHostHandle host) {
    auto first = co_await check_and_stage_update(host, false);
    if (!first)
        host->print_line("update check failed: " + first.error());

    // The interval is measured from here; its first tick completes at once and is not a check.
    auto tick = co_await host->schedule.start_interval(host->schedule.period);
    co_await tick();
    while (true) {
        co_await tick();
        // Looked at after each tick, so an update staged by a focus check or the command also ends
        // the loop, at the next tick. A failed check is printed and the loop goes on.
        if (pending_version(host->pending()))
            co_return;
        auto later = co_await check_and_stage_update(host, false);
        if (!later)
            host->print_line("periodic update check failed: " + later.error());
    }
}

async::Task<void> focus_update_check(UpdateHostHandle host) {
    // Does not wait: when another check holds the lock, this one ends quietly as UpToDate.
    auto outcome = co_await check_and_stage_update(host, false);
    if (!outcome)
        host->print_line("focus update check failed: " + outcome.error());
}

} // namespace pellora::update
