#include "app/commands.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "app/api_client.hpp"
#include "app/concurrency.hpp"
#include "app/pending_update.hpp"
#include "app/subscription.hpp"
#include "async/runtime.hpp"
#include "base/json.hpp"
#include "bridge/api_bridge.hpp"
#include "config/build_settings.hpp"
#include "device/commands.hpp"
#include "portal/binding/binding.hpp"
#include "portal/commands.hpp"
#include "portal/flow/run_fill.hpp"
#include "portal/start.hpp"
#include "save_folder/downloads.hpp"
#include "save_folder/save_folder.hpp"
#include "shell/args.hpp"
#include "shell/folder_picker.hpp"
#include "update/self_update.hpp"

namespace pellora::app {
namespace {

using nlohmann::json;
using shell::App;
using shell::AppHandle;
using shell::bytes_body;
using shell::Invoke;
using shell::json_body;
using shell::Reply;
using shell::ReplyBody;

template <class T> Result<T*> state(App& app, const Invoke& call, std::string_view key) {
    return app.state().get<T>(key, call.command);
}

// A body's JSON result as a reply; a typed record (ordered_json) keeps its member order.
template <class J> Reply json_reply(Result<J> result) {
    if (!result)
        return fail(std::move(result).error());
    return json_body(std::move(*result));
}

// A body that answers null on success.
Reply null_reply(const Result<>& result) {
    if (!result)
        return fail(result.error());
    return json_body(json(nullptr));
}

bridge::ServiceBases service_bases() {
    return {std::string(config::k_account_base), std::string(config::k_lumero_base),
            std::string(config::k_cindral_base), std::string(config::k_subscriptions_base)};
}

bridge::RequestPayload request_payload(shell::Payload payload) {
    if (auto* bytes = std::get_if<Bytes>(&payload))
        return std::move(*bytes);
    return std::get<json>(std::move(payload));
}

// --- bodies ---------------------------------------------------------------------------------

Reply updates_enabled(App& app, const Invoke& call) {
    auto* pending = PELLORA_TRY(state<PendingUpdate>(app, call, "pending"));
    return json_body(json(pending->updates_enabled));
}

Reply pending_update(App& app, const Invoke& call) {
    auto* pending = PELLORA_TRY(state<PendingUpdate>(app, call, "pending"));
    const auto version = pending_version(*pending);
    return json_body(version ? json(*version) : json(nullptr));
}

Reply recommended_concurrency(App&, const Invoke&) {
    return json_body(json(concurrency_hint()));
}

Reply save_folder(App& app, const Invoke& call) {
    auto* folder_state = PELLORA_TRY(state<save::SaveFolderState>(app, call, "state"));
    return json_reply(save::save_folder(*folder_state));
}

// Reads no argument: any payload runs the check.
async::Task<Reply> check_for_update(AppHandle app, Invoke) {
    co_return json_reply(co_await update::check_for_update(update_host(std::move(app))));
}

// On success the application restarts and the call is never answered.
async::Task<Reply> install_update(AppHandle app, Invoke call) {
    if (auto pending = state<PendingUpdate>(*app, call, "pending"); !pending)
        co_return fail(std::move(pending).error());
    co_return null_reply(co_await update::install_update(update_host(std::move(app))));
}

async::Task<Reply> api_request(AppHandle app, Invoke call) {
    auto* client = PELLORA_CO_TRY(state<ApiHttpClient>(*app, call, "client"));
    auto result = co_await bridge::api_request(
        client->client, service_bases(), request_payload(std::move(call.payload)), call.headers);
    if (!result)
        co_return fail(std::move(result).error());
    co_return bytes_body(std::move(*result));
}

async::Task<Reply> choose_save_folder(AppHandle app, Invoke call) {
    auto* folder_state = PELLORA_CO_TRY(state<save::SaveFolderState>(*app, call, "state"));
    auto title = PELLORA_CO_TRY(shell::read_argument<std::string>(call, "title"));
    save::FolderPickerAt picker = [](const std::string& title, const std::filesystem::path& start) {
        return shell::pick_folder_blocking(title, start);
    };
    co_return json_reply(
        co_await save::choose_save_folder(*folder_state, std::move(title), std::move(picker)));
}

async::Task<Reply> save_download(AppHandle app, Invoke call) {
    auto* folder_state = PELLORA_CO_TRY(state<save::SaveFolderState>(*app, call, "state"));
    auto* bytes = std::get_if<Bytes>(&call.payload);
    if (!bytes)
        co_return fail(std::string(save::k_expected_file_bytes));
    auto written = co_await save::save_download(*folder_state, std::move(*bytes), call.headers);
    if (!written)
        co_return fail(std::move(written).error());
    co_return json_body(json(std::move(*written)));
}

async::Task<Reply> open_saved_file(AppHandle app, Invoke call) {
    auto* folder_state = PELLORA_CO_TRY(state<save::SaveFolderState>(*app, call, "state"));
    auto path = PELLORA_CO_TRY(shell::read_argument<std::string>(call, "path"));
    co_return null_reply(co_await save::open_saved_file(*folder_state, std::move(path)));
}

async::Task<Reply> reveal_in_folder(AppHandle app, Invoke call) {
    auto* folder_state = PELLORA_CO_TRY(state<save::SaveFolderState>(*app, call, "state"));
    auto path = PELLORA_CO_TRY(shell::read_argument<std::string>(call, "path"));
    co_return null_reply(co_await save::reveal_in_folder(*folder_state, std::move(path)));
}

async::Task<Reply> travik_binding_ref(AppHandle app, Invoke call) {
    auto user_id = PELLORA_CO_TRY(shell::read_argument<std::string>(call, "userId"));
    auto reference = co_await portal::travik_binding_ref(std::string(app->context().identifier),
                                                         std::move(user_id));
    if (!reference)
        co_return fail(std::move(reference).error());
    co_return json_body(json(std::move(*reference)));
}

async::Task<Reply> open_subscription_portal(AppHandle, Invoke) {
    co_return null_reply(co_await app::open_subscription_portal());
}

// --- portal --------------------------------------------------------------------------------

// An optional argument read by a reader of its own: a missing key or null is absent.
template <class Reader>
auto read_optional_argument_with(const Invoke& call, std::string_view key, Reader&& reader)
    -> Result<std::optional<typename decltype(reader(std::declval<const json&>()))::value_type>> {
    using T = typename decltype(reader(std::declval<const json&>()))::value_type;
    const json* value = PELLORA_TRY(shell::find_argument(call, key));
    if (!value || value->is_null())
        return std::optional<T>();
    auto result = reader(*value);
    if (!result)
        return fail(shell::invalid_args_text(key, call.command, result.error()));
    return std::optional<T>(std::move(*result));
}

Reply portal_status(App& app, const Invoke& call) {
    auto* portal = PELLORA_TRY(state<portal::PortalState>(app, call, "portal"));
    auto handle = PELLORA_TRY(shell::read_argument<std::string>(call, "handle"));
    auto tokens = PELLORA_TRY(read_optional_argument_with(call, "tokens", &portal::read_tokens));
    return json_reply(portal::portal_status(*portal, handle, std::move(tokens)));
}

Reply portal_answer(App& app, const Invoke& call) {
    auto* portal = PELLORA_TRY(state<portal::PortalState>(app, call, "portal"));
    auto handle = PELLORA_TRY(shell::read_argument<std::string>(call, "handle"));
    auto answer = PELLORA_TRY(shell::read_argument_with(call, "answer", &portal::read_answer));
    return null_reply(portal::portal_answer(*portal, handle, std::move(answer)));
}

Reply portal_available(App& app, const Invoke& call) {
    auto* portal = PELLORA_TRY(state<portal::PortalState>(app, call, "portal"));
    return json_body(json(portal::portal_available(*portal->services)));
}

Reply portal_active_for(App& app, const Invoke& call) {
    auto* portal = PELLORA_TRY(state<portal::PortalState>(app, call, "portal"));
    auto application_id = PELLORA_TRY(shell::read_argument<std::string>(call, "applicationId"));
    const auto pairs = portal::portal_active_for(*portal, application_id);
    // The same pair writer as the API bridge's header list; its output is always valid JSON.
    std::string text;
    bridge::write_string_pairs(text, pairs);
    return json_reply(read_ordered_json(text));
}

Reply portal_has_active_fills(App& app, const Invoke& call) {
    auto* portal = PELLORA_TRY(state<portal::PortalState>(app, call, "portal"));
    return json_body(json(portal::portal_has_active_fills(*portal)));
}

// What portal_start reads from its call, in the table's order.
struct PortalStartCall {
    portal::PortalState* portal;
    save::SaveFolderState* folder;
    std::string application_id;
    std::string task_id;
    portal::Tokens tokens;
    portal::StartOptions options;
};

Result<PortalStartCall> read_portal_start(App& app, const Invoke& call) {
    auto* portal = PELLORA_TRY(state<portal::PortalState>(app, call, "portal"));
    auto* folder = PELLORA_TRY(state<save::SaveFolderState>(app, call, "folder"));
    auto application_id = PELLORA_TRY(shell::read_argument<std::string>(call, "applicationId"));
    auto task_id = PELLORA_TRY(shell::read_argument<std::string>(call, "taskId"));
    auto tokens = PELLORA_TRY(shell::read_argument_with(call, "tokens", &portal::read_tokens));
    auto options =
        PELLORA_TRY(shell::read_argument_with(call, "options", &portal::read_start_options));
    return PortalStartCall{portal,
                           folder,
                           std::move(application_id),
                           std::move(task_id),
                           std::move(tokens),
                           std::move(options)};
}

} // namespace

async::Task<Reply> portal_start_with(portal::FillTaskStarter starter, AppHandle app, Invoke call) {
    auto read = read_portal_start(*app, call);
    if (!read)
        co_return fail(std::move(read).error());
    auto handle = co_await portal::portal_start(
        *read->portal, *read->folder, std::move(read->application_id), std::move(read->task_id),
        std::move(read->tokens), std::move(read->options), std::move(starter));
    if (!handle)
        co_return fail(std::move(handle).error());
    co_return json_body(json(std::move(*handle)));
}

namespace {

// A new fill runs as the fill task, with the shipped timings.
async::Task<Reply> portal_start(AppHandle app, Invoke call) {
    auto body = portal_start_with(portal::fill_task_starter(), std::move(app), std::move(call));
    co_return co_await std::move(body);
}

async::Task<Reply> machine_identity(AppHandle, Invoke) {
    co_return json_reply(co_await device::machine_identity());
}

// The token moves into wiping memory; the payload's and the reader's copies are wiped at once.
Result<SecretString> take_token_argument(Invoke& call) {
    auto text = PELLORA_TRY(shell::read_argument<std::string>(call, "token"));
    SecretString token(text);
    wipe_std_string(text);
    if (auto* object = std::get_if<json>(&call.payload); object && object->is_object())
        if (const auto it = object->find("token"); it != object->end() && it->is_string())
            wipe_std_string(it->get_ref<std::string&>());
    return token;
}

async::Task<Reply> refresh_token_save(AppHandle, Invoke call) {
    auto token = PELLORA_CO_TRY(take_token_argument(call));
    co_return null_reply(co_await device::refresh_token_save(std::move(token)));
}

async::Task<Reply> refresh_token_load(AppHandle, Invoke) {
    co_return json_reply(co_await device::refresh_token_load());
}

async::Task<Reply> refresh_token_clear(AppHandle, Invoke) {
    co_return null_reply(co_await device::refresh_token_clear());
}

// The registered commands. A command joins the table, with its body, once that body exists;
// until then its name answers "Command … not found".
constexpr std::array k_commands{
    Command{.name = "api_request", .async = &api_request},
    Command{.name = "save_folder", .sync = &save_folder},
    Command{.name = "save_download", .async = &save_download},
    Command{.name = "pending_update", .sync = &pending_update},
    Command{.name = "install_update", .async = &install_update},
    Command{.name = "open_saved_file", .async = &open_saved_file},
    Command{.name = "updates_enabled", .sync = &updates_enabled},
    Command{.name = "machine_identity", .async = &machine_identity},
    Command{.name = "reveal_in_folder", .async = &reveal_in_folder},
    Command{.name = "refresh_token_load", .async = &refresh_token_load},
    Command{.name = "refresh_token_save", .async = &refresh_token_save},
    Command{.name = "check_for_update", .async = &check_for_update},
    Command{.name = "choose_save_folder", .async = &choose_save_folder},
    Command{.name = "travik_binding_ref", .async = &travik_binding_ref},
    Command{.name = "refresh_token_clear", .async = &refresh_token_clear},
    Command{.name = "recommended_concurrency", .sync = &recommended_concurrency},
    Command{.name = "portal_start", .async = &portal_start},
    Command{.name = "open_subscription_portal", .async = &open_subscription_portal},
    Command{.name = "portal_status", .sync = &portal_status},
    Command{.name = "portal_answer", .sync = &portal_answer},
    Command{.name = "portal_available", .sync = &portal_available},
    Command{.name = "portal_active_for", .sync = &portal_active_for},
    Command{.name = "portal_has_active_fills", .sync = &portal_has_active_fills},
};

// Runs an asynchronous body and settles its call, also when the body fails or panics.
async::Task<void> run_async(AsyncBody body, AppHandle app, Invoke call) {
    auto responder = call.responder;
    std::optional<Reply> reply;
    try {
        reply.emplace(co_await body(std::move(app), std::move(call)));
    } catch (...) {
        reply.emplace(fail(describe_escaped_exception(std::current_exception())));
    }
    responder.respond(std::move(*reply));
}

} // namespace

std::span<const Command> command_table() {
    return k_commands;
}

const Command* find_command(std::string_view name) {
    if (name.size() < 11 || name.size() > 24)
        return nullptr;
    for (const auto& command : k_commands)
        if (command.name == name)
            return &command;
    return nullptr;
}

bool invoke_handler(App& app, Invoke& call) {
    const Command* command = find_command(call.command);
    if (!command)
        return false;
    if (command->sync) {
        call.responder.respond(command->sync(app, call));
        return true;
    }
    // The task reads everything itself; the handle is not kept.
    async::spawn_detached(run_async(command->async, app.shared_from_this(), std::move(call)));
    return true;
}

} // namespace pellora::app
