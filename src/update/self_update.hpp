// When the application asks the self-update facility: at start and every 4 hours until an
// update is staged, on a qualifying focus gain, and when the page calls check_for_update. At
// most one verified package is kept ready in memory; "update-ready" tells the page; the page's
// install_update installs it and restarts the application.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "async/asio.hpp"
#include "async/sync.hpp"
#include "base/result.hpp"
#include "base/types.hpp"
#include "update/restart.hpp"
#include "update/updater.hpp"

namespace pellora::update {

// A downloaded and verified update, kept in memory only. The facility needs nothing of the
// release but its version once the package is here.
struct StagedUpdate {
    // The facility's text for the new version.
    std::string version;
    Bytes package;
};

struct PendingUpdate {
    explicit PendingUpdate(bool enabled) : updates_enabled(enabled) {}

    std::mutex staged_mutex;
    std::optional<StagedUpdate> staged;

    std::mutex last_check_mutex;
    std::optional<std::chrono::steady_clock::time_point> last_check;

    // Held from the decision to check until the check's end, download and staging included.
    async::AsyncMutex check_lock;

    const bool updates_enabled;
};

// A copy of the staged update's version, or nothing.
std::optional<std::string> pending_version(PendingUpdate& pending);

// A copy of the last-check time, taken under its mutex.
std::optional<std::chrono::steady_clock::time_point> last_check_time(PendingUpdate& pending);

struct Disabled {};
struct UpToDate {};
struct Ready {
    std::string version;
};
using UpdateCheckOutcome = std::variant<Disabled, UpToDate, Ready>;

// check_for_update's reply: {"status":"disabled"}, {"status":"up_to_date"} or
// {"status":"ready","version":…}, members in that order.
nlohmann::ordered_json check_reply(const UpdateCheckOutcome& outcome);

// The ticks of the periodic check: the first completes at once, then one per period.
using Ticker = std::move_only_function<async::Task<void>()>;

// A ticker on the runtime's timers (async::Interval).
async::Task<Ticker> start_real_interval(std::chrono::steady_clock::duration period);

// The clock and the period of the checks. The defaults are the shipped ones; tests put in
// their own so nothing waits hours.
struct UpdateSchedule {
    std::chrono::steady_clock::duration period = std::chrono::seconds(14400);
    // The monotonic clock whose reading is recorded as the last check.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<async::Task<Ticker>(std::chrono::steady_clock::duration)> start_interval =
        &start_real_interval;
};

// What the checks and the installation use of the running application.
class UpdateHost {
  public:
    virtual ~UpdateHost() = default;
    // The registered PendingUpdate; its absence is a broken invariant (a panic).
    virtual PendingUpdate& pending() = 0;
    // An updater from the registered facility's settings, or why there is none.
    virtual Result<Updater> prepare_updater() = 0;
    // An event to every page; a failure to deliver it is ignored.
    virtual void emit(std::string event, nlohmann::json payload) = 0;
    // Ends the process and starts the installed program as the prepared plan says; in the
    // application it lets go of the windows first and never completes.
    virtual async::Task<void> restart(RestartPlan plan) = 0;
    // One line of standard error (the line end is added).
    virtual void print_line(const std::string& line);

    UpdateSchedule schedule;
};
using UpdateHostHandle = std::shared_ptr<UpdateHost>;

// One check: Disabled when self-update is off, Ready at once when an update is staged;
// otherwise, holding the check lock (waiting for it when `wait`, else UpToDate at once when
// another check holds it), records the time, asks the facility, downloads and stages a newer
// release and emits "update-ready". An error is the facility's text; nothing is staged then.
async::Task<Result<UpdateCheckOutcome>> check_and_stage_update(UpdateHostHandle host, bool wait);

// The check_for_update command: a check that waits for the lock, as its reply.
async::Task<Result<nlohmann::ordered_json>> check_for_update(UpdateHostHandle host);

// The result of install_staged_update: the update back, whether it was installed, and the
// restart into the installed executable, prepared, or the error of either step.
struct InstallAttempt {
    StagedUpdate staged;
    bool installed = false;
    Result<RestartPlan> outcome;
};

// The blocking-pool job of install_update: installs the package, then prepares the restart.
InstallAttempt install_staged_update(UpdateHost& host, StagedUpdate staged);

// The install_update command: takes the staged update out ("no downloaded update" when there
// is none), installs it on the blocking pool, puts it back when that fails, and restarts. When
// the restart cannot be prepared its error is the answer and nothing is torn down; the update
// stays installed and is not staged again.
async::Task<Result<>> install_update(UpdateHostHandle host);

// The start-up task: a check at once ("update check failed: …" on standard error), then one
// per period ("periodic update check failed: …") until an update is staged.
async::Task<void> periodic_update_check(UpdateHostHandle host);

// The task of a qualifying focus gain: one check ("focus update check failed: …").
async::Task<void> focus_update_check(UpdateHostHandle host);

} // namespace pellora::update
