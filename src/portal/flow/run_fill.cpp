#include "portal/flow/run_fill.hpp"

#include <utility>

#include "async/runtime.hpp"
#include "portal/services/calls.hpp"
#include "portal/setup.hpp"

// Asio's coroutine frames come from its class-level operator new and go back through its sized
// operator delete. Once GCC has inlined one coroutine of this file into another it takes that
// pair for a mismatch (GCC bug 109224); there is none.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace pellora::portal {
namespace {

using nlohmann::json;
using travik::HostClient;
using travik::LaunchFailure;

// The task issued for this run, or the final status when it cannot be had.
async::Task<std::expected<Issued, FillStatus>>
issue_run_task(FillContext& context, const SecretString& travik_token, const json& request) {
    auto call = issue_task(context.call_context, travik_token, request);
    auto issued = co_await std::move(call);
    if (issued)
        co_return std::move(*issued);
    const auto* refused = std::get_if<service_error::Status>(&issued.error());
    // A 422 has a reason of its own; the other errors are mapped as for the payload, so a 500 ends
    // as service.
    if (refused && refused->status == 422)
        co_return std::unexpected(failed_status(FailureReason::not_open, context));
    co_return std::unexpected(map_payload_error(context, issued.error()));
}

async::Task<void> stop_daemon(std::optional<HostClient>& host,
                              const travik::LaunchTimings& timings) {
    if (!host)
        co_return;
    // A moved-from optional still holds a value, so it is reset as well; a later call then finds
    // no daemon and returns at once.
    HostClient stopping = std::move(*host);
    host.reset();
    auto shutdown = travik::shutdown_host(std::move(stopping), timings);
    co_await std::move(shutdown);
}

// The fill's runs, until a final status is known. The daemon of the last run may still be
// running when this returns.
async::Task<FillStatus> run_fill_runs(FillContext& context, std::optional<HostClient>& host,
                                      const FillSettings& settings) {
    FillHandle& fill = *context.fill_handle;
    const PortalServices& services = *context.call_context.services;
    // Counts failed starts and lost runtimes together: the first allows one more run, the second
    // ends the fill as lost. A restart or a rejected login sets it back to 0.
    unsigned relaunch_count = 0;
    while (true) {
        context.stage = FailureStage::before;
        context.ended_in_wait = false;
        if (relaunch_count == 0)
            fill.set_fill_status(status::Starting{});
        else
            fill.set_fill_status(status::Reconnecting{});
        const Tokens tokens = fill.fill_tokens();

        auto fetch = fetch_web_payload(context.call_context, tokens.lumero, context.create_mode);
        auto payload = co_await std::move(fetch);
        if (!payload)
            co_return map_payload_error(context, payload.error());
        // Stored before the steps that can still fail, because a failed status takes its
        // support_ref from the context.
        context.support_ref = payload->receipt_id;
        context.as_of = payload->binding.as_of;
        context.create = payload->step == PayloadStep::create;
        // An unconfirmed creation ends here, before a task is issued for it.
        if (context.create && context.create_mode == CreateMode::ask)
            co_return status::CreateNeedsConfirmation{};

        auto issue = issue_run_task(context, tokens.travik, payload->request);
        auto issued = co_await std::move(issue);
        if (!issued)
            co_return std::move(issued.error());

        auto claims = travik::read_token_claims(tokens.travik.view());
        if (!claims)
            co_return failed_status(FailureReason::service, context);

        // A daemon is held here only after a restart; the other ways back to the top have stopped
        // it or had none.
        if (!host) {
            auto launch = travik::launch_runtime(services, std::move(*claims), settings.launch);
            auto launched = co_await std::move(launch);
            if (!launched) {
                switch (launched.error()) {
                case LaunchFailure::executor_missing:
                    co_return failed_status(FailureReason::executor_missing, context);
                case LaunchFailure::executor_incompatible:
                    co_return failed_status(FailureReason::executor_incompatible, context);
                case LaunchFailure::start_failed:
                    // This continue goes round the outer loop, where the count of 1 shows the fill
                    // as reconnecting.
                    if (++relaunch_count == 1)
                        continue;
                    co_return failed_status(FailureReason::lost, context);
                }
            }
            host = std::move(*launched);
        }

        auto flow = fill_flow(context, *host, *issued, std::move(*payload), settings.flow);
        FillOutcome outcome = co_await std::move(flow);
        if (std::holds_alternative<outcome::Restart>(outcome)) {
            // The record exists now; the same daemon goes on with the fill that follows.
            relaunch_count = 0;
            context.create = false;
            // The confirmation covered the finished creation alone; if the next payload is a
            // creation too, the fill ends by asking.
            context.create_mode = CreateMode::ask;
            continue;
        }
        // Stopped before the outcome is sorted out, so no daemon runs on through the wait for a
        // new login.
        auto stop = stop_daemon(host, settings.launch);
        co_await std::move(stop);
        if (auto* final = std::get_if<outcome::Final>(&outcome))
            co_return std::move(final->status);
        if (std::holds_alternative<outcome::Lost>(outcome)) {
            if (++relaunch_count == 1)
                continue;
            co_return failed_status(FailureReason::lost, context);
        }
        // The portal rejected the login: wait for the user to fix it or give up.
        relaunch_count = 0;
        // The next payload fetch then sends confirm_create_again beside confirm_create.
        if (context.create)
            context.create_mode = CreateMode::again;
        fill.set_fill_status(status::NeedsLogin{LoginReason::rejected});
        auto relogin = wait_for_relogin(context);
        // The end of the answer channel gives false too and so counts as a cancel.
        const bool again = co_await std::move(relogin);
        if (!again)
            co_return status::Cancelled{};
    }
}

// The fill from its context to its final status; the context is released when this returns,
// which closes the answer channel.
async::Task<void> carry_fill(FillStart start, FillSettings settings) {
    // Bound before start is moved away, since the final status is set through it at the end.
    FillHandle& fill = *start.fill_handle;
    FillContext context = make_fill_context(std::move(start));
    std::optional<HostClient> host;
    auto runs = run_fill_runs(context, host, settings);
    FillStatus final = co_await std::move(runs);
    // Only after a continuation as a fill can a daemon still be running here.
    auto stop = stop_daemon(host, settings.launch);
    co_await std::move(stop);
    fill.set_fill_status(std::move(final));
}

} // namespace

async::Task<void> run_fill(FillStart start, FillSettings settings) {
    // Takes the handle before start is moved on and lives in the coroutine's frame until the fill
    // has ended.
    const FillGuard guard(start.fill_handle);
    if (start.purge_slot) {
        auto purge = wait_for_startup_purge(*start.purge_slot);
        co_await std::move(purge);
    }
    auto fill = carry_fill(std::move(start), std::move(settings));
    co_await std::move(fill);
}

FillTaskStarter fill_task_starter(FillSettings settings) {
    // The starter keeps its own copy of the settings and gives a copy to each fill, so it can
    // start several.
    return [settings](FillStart start) {
        async::spawn_detached(run_fill(std::move(start), settings));
    };
}

} // namespace pellora::portal
