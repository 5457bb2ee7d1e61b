/*
 * Drives one run of a portal task in the runtime, from releasing the login to the outcome that the
 * caller acts on. fill_flow builds a Flow whose run goes through login_step, start_task and
 * take_up in that order; take_up then handles reply after reply, entering wait when a human is
 * needed and end_of_run when the task is over. While a command is running, command_with_answers
 * keeps reading the user's answers, so a cancel is heard during the command as well as between
 * commands. The FillContext is borrowed and carries state from one call to the next, such as the
 * rejected login hash and a pending final status, while the members of Flow last for a single
 * call.
 */
#include "portal/flow/fill_flow.hpp"

#include <utility>
#include <variant>

#include "async/race.hpp"
#include "async/runtime.hpp"
#include "base/json_members.hpp"
#include "base/text.hpp"
#include "portal/flow/login_hash.hpp"
#include "portal/flow/page_pdf.hpp"
#include "portal/flow/results.hpp"

namespace pellora::portal {
namespace {

using nlohmann::json;
using travik::HostClient;
using travik::HostCommand;

// --- reading replies ------------------------------------------------------------------------

std::string_view status_word(const json& result) {
    // The returned view points into the given JSON, so it must not outlive it. A missing or
    // non-text status gives an empty view.
    const json& status = member(result, "status");
    if (!status.is_string())
        return {};
    return status.get_ref<const std::string&>();
}

// Tells a status that is missing or not text from one that is an empty string; status_word answers
// both with an empty view.
bool status_is_string(const json& result) {
    return member(result, "status").is_string();
}

bool ends_run(std::string_view status) {
    return status == "completed" || status == "cancelled" || status == "failed";
}

// Either sign is enough: the explicit flag, or the failure code read from the result.
bool result_shows_rejected_login(const json& result) {
    if (is_true(member(result, "login_rejected")))
        return true;
    return travik::read_failure_info(result).code == travik::FailureCode::login_rejected;
}

// --- one call of the state machine ----------------------------------------------------------

// How a wait ended: the call's outcome, a reply to take up, or (missing login) a relogin.
struct WaitOutcome {
    FillOutcome outcome;
};
// An empty reply means that the command brought none; take_up turns it into Lost.
struct WaitReply {
    std::optional<json> reply;
};
struct WaitRelogin {};
using WaitEnd = std::variant<WaitOutcome, WaitReply, WaitRelogin>;

// The kind decides which answers count and what a terminal poll result means. missing_login is the
// one wait that comes before the task is started.
enum class WaitKind { missing_login, code, facts, review };

// Context, host and issued are held by reference and must outlive run. The payload is owned,
// because login_step may replace it with a fresh one.
class Flow {
  public:
    Flow(FillContext& context, const HostClient& host, const Issued& issued, Payload payload,
         FlowSettings settings)
        : m_context(context), m_host(host), m_issued(issued), m_payload(std::move(payload)),
          m_settings(settings) {}

    async::Task<FillOutcome> run();

  private:
    FillHandle& fill() { return *m_context.fill_handle; }
    void set_status(FillStatus status) { fill().set_fill_status(std::move(status)); }
    // Follows m_context.create, which login_step may change when it fetches a fresh payload.
    void set_working_status() {
        if (m_context.create)
            set_status(status::Creating{});
        else
            set_status(status::Filling{});
    }
    FillOutcome final_failed(FailureReason reason) {
        return outcome::Final{failed_status(reason, m_context)};
    }
    const std::string& task_id() const { return m_issued.task_id; }

    async::Task<std::optional<FillOutcome>> login_step();
    async::Task<std::optional<json>> start_task();
    async::Task<FillOutcome> take_up(std::optional<json> reply);
    async::Task<WaitEnd> wait(WaitKind kind, const CodeNeed* need);
    async::Task<std::optional<WaitEnd>> on_answer(WaitKind kind, const CodeNeed* need,
                                                  std::optional<Answer> answer);
    async::Task<FillOutcome> end_of_run(const json& reply, const json& result);
    async::Task<std::optional<json>> plain(HostCommand command);
    void keep_page_pdf(const json& reply);
    void wipe_released();

    FillContext& m_context;
    const HostClient& m_host;
    const Issued& m_issued;
    Payload m_payload;
    FlowSettings m_settings;

    // Filled by login_step and wiped by start_task once its command has ended, or by run when the
    // login step ends the call.
    std::optional<Released> m_released;
    // Stays empty when the task has no login; end_of_run then never answers LoginRejected.
    std::optional<std::uint64_t> m_login_hash;
    // Allows one refetch per call, so a service that keeps asking for a new payload cannot keep
    // login_step looping.
    bool m_payload_refetched = false;
    bool m_status_retry_used = false;
};

// Does nothing when no login is held. The reset at the end makes a second call harmless.
void Flow::wipe_released() {
    if (!m_released)
        return;
    wipe_secret_string(std::move(m_released->username));
    wipe_secret_string(std::move(m_released->password));
    m_released.reset();
}

// Sends a command without reading answers meanwhile; use command_with_answers where a cancel has
// to be heard. As elsewhere here, the task is a named local before it is awaited, for the GCC 12
// reason given in binding.cpp.
async::Task<std::optional<json>> Flow::plain(HostCommand command) {
    auto request = travik::send_host_command(m_host, std::move(command));
    co_return co_await std::move(request);
}

async::Task<FillOutcome> Flow::run() {
    // The context outlives this call, and end_of_run falls back on this readback; one left from an
    // earlier run would be reported as this run's.
    m_context.review_readback.reset();
    if (m_payload.login_refs) {
        auto login = login_step();
        auto ended = co_await std::move(login);
        if (ended) {
            wipe_released();
            co_return std::move(*ended);
        }
    }
    auto start = start_task();
    auto reply = co_await std::move(start);
    auto taken = take_up(std::move(reply));
    co_return co_await std::move(taken);
}

// Releases the login (repeating after a relogin answer or a fresh payload) and checks it
// against the login the portal rejected. An outcome ends the call; none goes on with the task.
async::Task<std::optional<FillOutcome>> Flow::login_step() {
    while (true) {
        // Read again on each pass, because a status command may have replaced the tokens during
        // the wait for a login.
        const Tokens tokens = fill().fill_tokens();
        auto release = release_credentials(m_context.call_context, tokens.lumero);
        auto released = co_await std::move(release);
        if (released) {
            m_released = std::move(*released);
            break;
        }
        const ServiceError& error = released.error();
        const auto* refused = std::get_if<service_error::Status>(&error);
        if (refused && refused->status == 409 && refused->code == "portal_credential_missing") {
            set_status(status::NeedsLogin{LoginReason::missing});
            auto waiting = wait(WaitKind::missing_login, nullptr);
            auto end = co_await std::move(waiting);
            if (auto* done = std::get_if<WaitOutcome>(&end))
                co_return std::move(done->outcome);
            // For a missing login, wait returns either an outcome or a relogin, so this point
            // means relogin and the release is tried again.
            set_status(status::Starting{});
            continue;
        }
        // A second refusal of this kind in the same call falls through to the error below.
        if (refused && refused->status == 409 && refused->code == "web_payload_required" &&
            !m_payload_refetched) {
            m_payload_refetched = true;
            const CreateMode mode = m_context.create ? CreateMode::again : m_context.create_mode;
            auto fetch = fetch_web_payload(m_context.call_context, tokens.lumero, mode);
            auto fresh = co_await std::move(fetch);
            if (!fresh)
                co_return outcome::Final{map_payload_error(m_context, fresh.error())};
            m_payload = std::move(*fresh);
            // The context's copies must follow the new payload, since later statuses are built
            // from them. The step may change too, which turns a fill into a create or the reverse.
            m_context.support_ref = m_payload.receipt_id;
            m_context.as_of = m_payload.binding.as_of;
            m_context.create = m_payload.step == PayloadStep::create;
            continue;
        }
        co_return outcome::Final{map_payload_error(m_context, error)};
    }

    // run checked the first payload, but a refetched one may have no login. The released pair is
    // then neither hashed nor sent, and start_task still wipes it.
    if (!m_payload.login_refs)
        co_return std::nullopt;
    // Only the hash of the pair is ever kept.
    m_login_hash = released_login_hash(m_context.hash_keys, m_released->username.view(),
                                       m_released->password.view());
    // The hash was set just above, so two empty values cannot match here. The same pair ends the
    // call before the task starts, which keeps a login the portal has already refused from being
    // tried again.
    if (m_context.rejected_login == m_login_hash)
        co_return outcome::LoginRejected{};
    co_return std::nullopt;
}

async::Task<std::optional<json>> Flow::start_task() {
    set_working_status();
    m_context.stage = FailureStage::portal;

    std::optional<std::string> page_pdf_path;
    // A create run gets no page PDF path.
    if (m_context.page_pdf_target && !m_context.create) {
        auto job = async::spawn_blocking(
            [target = *m_context.page_pdf_target] { return choose_page_pdf_path(target); });
        auto chosen = co_await job.join();
        // The outer check covers a job that ended abnormally, the inner one a job that found no
        // path. Either way the fill goes on without a PDF.
        if (chosen && *chosen)
            page_pdf_path = utf8_lossy((*chosen)->native());
    }

    travik::TaskStart start;
    start.task_id = m_issued.task_id;
    start.run_id = m_issued.run_id;
    start.capsule = m_issued.capsule;
    start.preparation = m_issued.preparation;
    start.login_capsule = m_issued.login_capsule;
    start.secrets.base = m_payload.local_inputs;
    // Both are needed: after a refetch there can be a released login without references to file it
    // under.
    if (m_released && m_payload.login_refs) {
        start.secrets.overrides.emplace_back(m_payload.login_refs->username, m_released->username);
        start.secrets.overrides.emplace_back(m_payload.login_refs->password, m_released->password);
    }
    start.credential_custody = "host_supplied_only";
    // Only a fill with a visible browser stops for review. With show_browser true and create false
    // this is "review"; with create true it is "complete" even if the browser is shown.
    start.after_fill = m_context.show_browser && !m_context.create ? "review" : "complete";
    start.show_browser = m_context.show_browser;
    start.page_pdf_path = std::move(page_pdf_path);

    auto command = command_with_answers(m_context, m_host, std::move(start));
    auto reply = co_await std::move(command);
    // The command has ended, so the login is no longer needed, whatever the reply was.
    wipe_released();
    m_status_retry_used = false;
    co_return reply;
}

// Called for each reply, failed ones included. A description that is unreadable or not acceptable
// is ignored, and a PDF stored earlier stays.
void Flow::keep_page_pdf(const json& reply) {
    const json& pdf = member(member(reply, "result"), "page_pdf");
    if (pdf.is_null())
        return;
    auto read = travik::read_page_pdf(pdf);
    if (read && page_pdf_acceptable(*read))
        fill().set_page_pdf(std::move(*read));
}

// Each turn of the loop consumes one reply. None means the runtime is lost, a reply that is not ok
// earns one status query, a finished status goes to end_of_run, and human_required leads to a
// wait. Anything else is cancelled with its failure kept in pending_final, so when the cancel is
// answered with "cancelled", end_of_run reports that failure and not a cancellation.
async::Task<FillOutcome> Flow::take_up(std::optional<json> reply) {
    // The reply is the answer to a task_cancel sent to settle a pending final status. A
    // runtime that answers it with yet another status that does not end the task would be
    // cancelled for ever; the run then ends with the pending status instead. Any later reply
    // that needs a settling cancel gets one again.
    bool settling_reply = false;
    while (true) {
        if (!reply)
            co_return outcome::Lost{};
        keep_page_pdf(*reply);
        if (!is_true(member(*reply, "ok"))) {
            // One status query per call: the flag is cleared only in start_task, so a second reply
            // that is not ok ends the run.
            if (m_status_retry_used)
                co_return final_failed(FailureReason::internal);
            m_status_retry_used = true;
            auto status = plain(travik::TaskStatus{task_id()});
            auto retried = co_await std::move(status);
            if (retried && is_terminal_result(*retried)) {
                reply = std::move(retried);
                continue;
            }
            co_return final_failed(FailureReason::internal);
        }

        // A copy, so that status, a view into it, does not depend on reply, which is reassigned
        // further down.
        const json result = member(*reply, "result");
        const std::string_view status = status_word(result);
        if (status_is_string(result) && ends_run(status)) {
            auto end = end_of_run(*reply, result);
            co_return co_await std::move(end);
        }
        if (status_is_string(result) && status == "human_required") {
            // The user cancelled while a command was running, yet the task came back with a
            // question. It is cancelled again without asking. This cancel settles no pending
            // status, so the settling flag is cleared.
            if (m_context.cancel_pending) {
                m_context.cancel_pending = false;
                settling_reply = false;
                auto cancel = plain(travik::TaskCancel{task_id()});
                reply = co_await std::move(cancel);
                continue;
            }
            const HumanNeed need = parse_needs(result, m_payload.login_refs);
            std::optional<WaitEnd> end;
            if (const auto* code = std::get_if<need::Code>(&need)) {
                // kept refers into need, which lives until the end of this loop turn; wait gets a
                // pointer to it and is finished before then.
                const CodeNeed& kept = code->need;
                set_status(status::NeedsCode{kept.phase, kept.question,
                                             kept.passcode_epoch.has_value(), kept.retry});
                auto waiting = wait(WaitKind::code, &kept);
                end = co_await std::move(waiting);
            } else if (const auto* facts = std::get_if<need::Facts>(&need)) {
                set_status(status::NeedsFacts{facts->count, facts->labels, m_context.support_ref});
                auto waiting = wait(WaitKind::facts, nullptr);
                end = co_await std::move(waiting);
            } else if (std::holds_alternative<need::Review>(need)) {
                // Kept in the context because the final result may come without a readback;
                // end_of_run then uses this one.
                m_context.review_readback = object_member(result, "readback");
                set_status(status::Review{summarize_readback(m_context.review_readback),
                                          m_context.as_of, m_context.support_ref});
                auto waiting = wait(WaitKind::review, nullptr);
                end = co_await std::move(waiting);
            } else {
                // The task wants something this flow cannot ask for. The failure is stored first,
                // and the cancel then brings the reply that ends the run.
                m_context.pending_final = failed_status(FailureReason::internal, m_context);
                if (settling_reply)
                    co_return outcome::Final{*m_context.pending_final};
                settling_reply = true;
                auto cancel = cancel_task(m_context, m_host, task_id());
                reply = co_await std::move(cancel);
                continue;
            }
            if (auto* done = std::get_if<WaitOutcome>(&*end))
                co_return std::move(done->outcome);
            settling_reply = false;
            // Only a missing_login wait ends in a relogin, and that kind is not used in this
            // function, so a reply is certain here.
            reply = std::move(std::get<WaitReply>(*end).reply);
            continue;
        }
        // An unexpected status: cancel the task, and fail with what this result said.
        m_context.pending_final =
            failed_status_from_result(m_context, FailureReason::fill_failed, result);
        if (settling_reply)
            co_return outcome::Final{*m_context.pending_final};
        settling_reply = true;
        auto cancel = command_with_answers(m_context, m_host, travik::TaskCancel{task_id()});
        reply = co_await std::move(cancel);
    }
}

// Ends on the runtime's exit, on an answer that on_answer acts upon, or on a poll that finds the
// task over. need is set for the code kind only and must outlive the wait.
async::Task<WaitEnd> Flow::wait(WaitKind kind, const CodeNeed* need) {
    auto make = async::make_interval(m_settings.poll_period);
    auto interval = co_await std::move(make);
    // The first tick is due at once; the first poll comes one period after the wait began.
    auto first = interval.tick();
    co_await std::move(first);
    while (true) {
        auto exit = travik::wait_daemon_exit(m_host);
        auto next = m_context.answers.recv();
        auto tick = interval.tick();
        // The winner's index follows the argument order: 0 is the exit, 1 an answer, 2 the tick
        // that leads to a poll.
        auto event = async::race(std::move(exit), std::move(next), std::move(tick));
        auto won = co_await std::move(event);
        if (won.index() == 0)
            co_return WaitOutcome{outcome::Lost{}};
        if (won.index() == 1) {
            auto act = on_answer(kind, need, std::move(std::get<1>(won)));
            auto end = co_await std::move(act);
            if (end)
                co_return std::move(*end);
            continue;
        }
        // A poll: only a terminal result ends the wait; anything else is dropped unread.
        auto poll = plain(travik::TaskStatus{task_id()});
        auto reply = co_await std::move(poll);
        if (!reply || !is_terminal_result(*reply))
            continue;
        switch (kind) {
        case WaitKind::missing_login:
            // The task was not started by this call yet, so there is no run to report and the fill
            // simply counts as cancelled.
            co_return WaitOutcome{outcome::Final{status::Cancelled{}}};
        case WaitKind::code:
        case WaitKind::facts:
            // Makes end_of_run give wait_ended instead of fill_failed as the reason if the result
            // is a failure. A review that ends by itself does not count as this.
            m_context.ended_in_wait = true;
            co_return WaitReply{std::move(reply)};
        case WaitKind::review:
            co_return WaitReply{std::move(reply)};
        }
    }
}

// What one answer does in a wait; none when it is dropped and the wait goes on. A closed
// channel counts as cancel.
async::Task<std::optional<WaitEnd>> Flow::on_answer(WaitKind kind, const CodeNeed* need,
                                                    std::optional<Answer> answer) {
    const bool cancel = !answer || std::holds_alternative<answer::Cancel>(*answer);
    // The cancel's reply goes back to take_up like any other, so the run's results are still
    // reported by end_of_run.
    if (cancel && (kind == WaitKind::code || kind == WaitKind::facts)) {
        auto command = cancel_task(m_context, m_host, task_id());
        auto reply = co_await std::move(command);
        co_return WaitReply{std::move(reply)};
    }
    switch (kind) {
    case WaitKind::missing_login:
        if (cancel)
            co_return WaitOutcome{outcome::Final{status::Cancelled{}}};
        if (std::holds_alternative<answer::Relogin>(*answer))
            co_return WaitRelogin{};
        co_return std::nullopt;
    case WaitKind::code:
        // The answer is present here: a closed channel counted as cancel and returned above.
        if (auto* code = std::get_if<answer::Code>(&*answer)) {
            set_working_status();
            m_context.stage = FailureStage::after_code;
            travik::TaskResumeWithSecrets resume{task_id(), {}};
            // The code is filed under the reference the runtime asked for, and must be copied into
            // the command before the answer's own text is wiped.
            resume.secrets.overrides.emplace_back(need->fact_ref, code->value);
            wipe_secret_string(std::move(code->value));
            auto command = command_with_answers(m_context, m_host, std::move(resume));
            auto reply = co_await std::move(command);
            co_return WaitReply{std::move(reply)};
        }
        // A resend needs the epoch of the current passcode. Without one the answer is dropped and
        // the wait goes on.
        if (std::holds_alternative<answer::Resend>(*answer) && need->passcode_epoch) {
            set_working_status();
            travik::TaskResumeWithAction resume{task_id(), "request_passcode_resend",
                                                *need->passcode_epoch};
            auto command = command_with_answers(m_context, m_host, std::move(resume));
            auto reply = co_await std::move(command);
            co_return WaitReply{std::move(reply)};
        }
        co_return std::nullopt;
    // No answer but cancel has an effect here; otherwise the wait ends through a poll or the
    // runtime's exit.
    case WaitKind::facts:
        co_return std::nullopt;
    case WaitKind::review:
        // cancel is tested first because the answer is empty when the channel is closed.
        if (cancel || std::holds_alternative<answer::Finish>(*answer)) {
            // The runtime goes on from its review stop, whichever of the two the user chose.
            auto command = plain(travik::TaskResumeWithSecrets{task_id(), {}});
            auto reply = co_await std::move(command);
            co_return WaitReply{std::move(reply)};
        }
        co_return std::nullopt;
    }
    co_return std::nullopt;
}

async::Task<FillOutcome> Flow::end_of_run(const json& reply, const json& result) {
    // Cleared before the report and read after it, so a value from an earlier run cannot cause a
    // restart.
    m_context.next_is_fill = false;
    const std::optional<json> server_identity = object_member(reply, "server_identity");
    std::optional<json> readback = object_member(result, "readback");
    if (!readback)
        readback = m_context.review_readback;

    const Tokens tokens = fill().fill_tokens();
    auto report = report_run_results(m_context, tokens, result, server_identity, readback);
    co_await std::move(report);

    const std::string_view status = status_word(result);
    // This default stands for a "cancelled" result with no pending status.
    FillStatus final_status = status::Cancelled{};
    const bool took_pending = m_context.pending_final.has_value();
    // A pending failure wins over the result's own status, which merely reflects the cancel sent
    // to settle it. It is reset so that it cannot leak into a later run.
    if (took_pending) {
        final_status = std::move(*m_context.pending_final);
        m_context.pending_final.reset();
    } else {
        auto summary = summarize_readback(readback);
        if (status == "completed") {
            final_status = status::Done{std::move(summary), m_context.as_of, m_context.support_ref};
        } else if (status == "failed") {
            if (summary && summary->status == "mismatch") {
                auto refs = collect_fact_refs(readback);
                final_status = status::Mismatch{std::move(*summary), m_context.as_of,
                                                m_context.support_ref, std::move(refs)};
            } else {
                const auto reason = m_context.ended_in_wait ? FailureReason::wait_ended
                                                            : FailureReason::fill_failed;
                final_status = failed_status_from_result(m_context, reason, result);
            }
        }
    }

    // Comes before every other outcome, a pending one included. The stored hash is what login_step
    // compares with on the next call: if the same pair is released again, that call ends there.
    if (m_login_hash && result_shows_rejected_login(result)) {
        m_context.rejected_login = m_login_hash;
        co_return outcome::LoginRejected{};
    }
    // A completed create is not reported as Done. It leads to a restart when the next step is a
    // fill, and otherwise to CreateUnconfirmed. A pending failure skips this branch.
    if (m_context.create && status == "completed" && !took_pending) {
        if (m_context.next_is_fill)
            co_return outcome::Restart{};
        co_return outcome::Final{status::CreateUnconfirmed{std::nullopt}};
    }
    co_return outcome::Final{std::move(final_status)};
}

} // namespace

// ---------------------------------------------------------------------------------------------

async::Task<std::optional<json>> command_with_answers(FillContext& context, const HostClient& host,
                                                      HostCommand command) {
    // Copied before the command is moved away, since a cancel below needs it.
    const std::string task_id =
        std::visit([](const auto& variant) { return variant.task_id; }, command);
    // The command runs as a task of its own, so an answer that comes first does not stop it.
    auto request = travik::send_host_command(host, std::move(command));
    auto running = async::spawn(std::move(request));
    // Turned off after a cancel or once the channel is closed. A closed channel would otherwise
    // keep winning the race and the loop would spin.
    bool reading = true;
    while (true) {
        if (!reading) {
            auto joined = running.join();
            auto done = co_await std::move(joined);
            // A command task that ended abnormally looks the same to the caller as one without a
            // reply.
            co_return done ? std::move(*done) : std::nullopt;
        }
        auto joined = running.join();
        auto next = context.answers.recv();
        auto event = async::race(std::move(joined), std::move(next));
        auto won = co_await std::move(event);
        if (won.index() == 0) {
            auto& done = std::get<0>(won);
            co_return done ? std::move(*done) : std::nullopt;
        }
        auto& answer = std::get<1>(won);
        if (!answer) {
            reading = false;
            continue;
        }
        if (std::holds_alternative<answer::Cancel>(*answer)) {
            reading = false;
            // The original command is still running, and its reply is the one returned; the
            // cancel's own reply is dropped. If that reply is human_required after all, take_up
            // finds this flag and cancels again.
            context.cancel_pending = true;
            auto cancel = travik::send_host_command(host, travik::TaskCancel{task_id});
            auto dropped = co_await std::move(cancel);
            (void)dropped;
        }
        // Any other answer is dropped here (a code text is wiped with it).
    }
}

// Answers that arrive during the cancel are read and dropped. A further Cancel among them sends
// another task_cancel and sets cancel_pending.
async::Task<std::optional<json>> cancel_task(FillContext& context, const HostClient& host,
                                             std::string task_id) {
    auto command = command_with_answers(context, host, travik::TaskCancel{std::move(task_id)});
    co_return co_await std::move(command);
}

// False on cancel or a closed channel. Other answers are dropped, and neither the task nor the
// runtime is watched meanwhile.
async::Task<bool> wait_for_relogin(FillContext& context) {
    while (true) {
        auto next = context.answers.recv();
        auto answer = co_await std::move(next);
        if (!answer || std::holds_alternative<answer::Cancel>(*answer))
            co_return false;
        if (std::holds_alternative<answer::Relogin>(*answer))
            co_return true;
    }
}

// The Flow lives in this coroutine's frame, so run has to be awaited here. The caller keeps
// context, host and issued alive until the returned task has finished.
async::Task<FillOutcome> fill_flow(FillContext& context, const HostClient& host,
                                   const Issued& issued, Payload payload, FlowSettings settings) {
    Flow flow(context, host, issued, std::move(payload), settings);
    auto run = flow.run();
    co_return co_await std::move(run);
}

} // namespace pellora::portal
