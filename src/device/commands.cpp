/*
 * Exposes the blocking identity and token functions as coroutines. Each command packs its work
 * into a lambda, and run_job moves that to the blocking pool, awaits it and passes on its Result.
 * The token commands and machine_identity all obtain the identity through process_identity, so
 * they share one process-wide cache; clearing the token needs no identity.
 */
#include "device/commands.hpp"

#include <optional>

#include "async/runtime.hpp"
#include "device/machine_identity.hpp"
#include "device/sealed_token.hpp"

namespace pellora::device {
namespace {

// Runs a job that returns a Result on the blocking pool; a failed job becomes the error.
template <class Job> auto run_job(Job job) -> async::Task<std::invoke_result_t<Job&>> {
    auto handle = async::spawn_blocking(std::move(job));
    auto outcome = co_await handle.join();
    // Two layers of failure meet here: outcome tells whether the job ran to its end, and the
    // Result inside it, returned below unchanged, is the job's own success or error.
    if (!outcome)
        co_return fail(std::move(outcome).error());
    co_return std::move(*outcome);
}

Result<MachineIdentity> process_identity() {
    return compute_machine_identity(MachineIdentityCache::process(), k_system_machine_id_files);
}

// Absent: JSON null; present: the text as a JSON string.
nlohmann::ordered_json optional_string_reply(const std::optional<SecretString>& text) {
    if (!text)
        return nullptr;
    return nlohmann::ordered_json(std::string(text->view()));
}

} // namespace

async::Task<Result<nlohmann::ordered_json>> machine_identity() {
    auto job = []() -> Result<nlohmann::ordered_json> {
        const auto identity = PELLORA_TRY(process_identity());
        return identity_answer(identity);
    };
    co_return co_await run_job(std::move(job));
}

async::Task<Result<>> refresh_token_save(SecretString token) {
    // The closure owns the token, so it stays alive for as long as the job does.
    auto job = [token = std::move(token)]() -> Result<> {
        return seal_and_store_token(token, &process_identity);
    };
    co_return co_await run_job(std::move(job));
}

async::Task<Result<nlohmann::ordered_json>> refresh_token_load() {
    auto job = []() -> Result<nlohmann::ordered_json> {
        const auto token = PELLORA_TRY(load_and_unseal_token(&process_identity));
        return optional_string_reply(token);
    };
    co_return co_await run_job(std::move(job));
}

async::Task<Result<>> refresh_token_clear() {
    auto job = []() -> Result<> { return remove_sealed_token(); };
    co_return co_await run_job(std::move(job));
}

} // namespace pellora::device
