// The fill state machine: one run of a fill against a running runtime daemon. It has the login
// released, starts the task, follows the runtime's replies through the user's waits (login,
// code, facts, review), passes the user's answers on, reports the end of the task to the
// services, keeps the page PDF the runtime saved, and says how the fill goes on.
#pragma once

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "async/asio.hpp"
#include "portal/services/calls.hpp"
#include "portal/services/context.hpp"
#include "travik/launch.hpp"

namespace pellora::portal {

// How often a wait asks the runtime for the task's status; tests shorten it.
struct FlowSettings {
    std::chrono::steady_clock::duration poll_period = std::chrono::seconds(2);
};

// One run: gives Final, Lost, LoginRejected or Restart, never an error. Every status between
// "starting" and the final one is set here; the final one is left to the caller.
async::Task<FillOutcome> fill_flow(FillContext& context, const travik::HostClient& host,
                                   const Issued& issued, Payload payload,
                                   FlowSettings settings = {});

// Sends the command and reads the fill's answers while it is under way: a cancel answer sends
// task_cancel for the same task at once (its reply dropped) and marks the cancel pending; other
// answers are dropped; a closed channel stops the reading. Gives the command's reply or none.
async::Task<std::optional<nlohmann::json>> command_with_answers(FillContext& context,
                                                                const travik::HostClient& host,
                                                                travik::HostCommand command);

// command_with_answers with task_cancel for the task.
async::Task<std::optional<nlohmann::json>>
cancel_task(FillContext& context, const travik::HostClient& host, std::string task_id);

// The wait after a rejected login: answers are taken one at a time until relogin (true), or
// cancel or the channel's end (false); every other answer is dropped.
async::Task<bool> wait_for_relogin(FillContext& context);

} // namespace pellora::portal
