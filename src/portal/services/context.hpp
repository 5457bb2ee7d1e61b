// The private state of one fill, shared by the fill task and the fill state machine, and the
// result of one run of the state machine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "async/sync.hpp"
#include "net/http_client.hpp"
#include "portal/fill.hpp"
#include "portal/status.hpp"

namespace pellora::portal {

// What every service call of a fill needs.
struct CallContext {
    std::string application_id;
    std::string task_id;
    std::shared_ptr<const PortalServices> services;
    net::HttpClient client;
};

struct FillContext {
    std::optional<std::uint64_t> rejected_login;
    std::optional<PagePdfTarget> page_pdf_target;
    bool show_browser = false;
    std::optional<std::string> support_ref;
    std::optional<std::string> as_of;
    std::optional<FillStatus> pending_final;
    std::optional<nlohmann::json> review_readback;
    CallContext call_context;
    std::shared_ptr<FillHandle> fill_handle;
    async::Receiver<Answer> answers;
    std::uint64_t hash_keys[2] = {0, 0}; // drawn from the OS random source for every fill
    bool create = false;
    bool next_is_fill = false;
    bool cancel_pending = false;
    bool ended_in_wait = false;
    CreateMode create_mode = CreateMode::ask;
    FailureStage stage = FailureStage::before;
};

// A context with the starting values for a new fill (fresh hash keys).
FillContext make_fill_context(FillStart start);

namespace outcome {
struct Final {
    FillStatus status;
};
struct Lost {};
struct LoginRejected {};
struct Restart {};
} // namespace outcome

using FillOutcome =
    std::variant<outcome::Final, outcome::Lost, outcome::LoginRejected, outcome::Restart>;

// "failed" with the reason, the context's stage, support_ref and create; no code, form or trace.
FillStatus failed_status(FailureReason reason, const FillContext& context);

} // namespace pellora::portal
