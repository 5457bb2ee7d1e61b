// The fill task: the one task of one portal fill, from the start-up purge wait to the final
// status. It carries the fill through its runs (payload, task, daemon, state machine), starts
// the runtime once more after a lost runtime or a failed start, waits for the user after a
// rejected login, and continues a finished record-creation task as a fill on the same daemon.
#pragma once

#include "async/asio.hpp"
#include "portal/fill.hpp"
#include "portal/flow/fill_flow.hpp"
#include "travik/launch.hpp"

namespace pellora::portal {

struct FillSettings {
    travik::LaunchTimings launch;
    FlowSettings flow;
};

// Runs the fill to its end; its final status is set only after its daemon is gone.
async::Task<void> run_fill(FillStart start, FillSettings settings = {});

// The starter portal_start uses: run_fill as a task of its own that nobody awaits.
FillTaskStarter fill_task_starter(FillSettings settings = {});

} // namespace pellora::portal
