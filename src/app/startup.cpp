#include "app/startup.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <pthread.h>

#include "app/api_client.hpp"
#include "app/commands.hpp"
#include "app/pending_update.hpp"
#include "async/runtime.hpp"
#include "base/panic.hpp"
#include "config/build_settings.hpp"
#include "diagnostics/panic_hook.hpp"
#include "net/http_client.hpp"
#include "paths/paths.hpp"
#include "portal/setup.hpp"
#include "travik/portal_services.hpp"
#include "save_folder/save_folder.hpp"

namespace pellora::app {
namespace {

constexpr std::size_t k_context_stack_size = 8u << 20;
constexpr auto k_focus_check_interval = std::chrono::seconds(1800);

struct ContextJob {
    const config::WebFiles* files;
    const config::BuildValues* values;
    std::optional<config::ShellContext> context;
    bool panicked = false;
};

void* build_context_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    // The boundary turns a panic into an unwind that ends this thread only, so start-up can
    // report it.
    PanicBoundary boundary;
    try {
        job->context.emplace(config::build_shell_context(*job->files, *job->values));
    } catch (...) {
        describe_escaped_exception(std::current_exception());
        job->panicked = true;
    }
    return nullptr;
}

} // namespace

config::ShellContext build_context_on_large_stack(const config::WebFiles& files,
                                                  const config::BuildValues& values) {
    ContextJob job{&files, &values, std::nullopt, false};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, k_context_stack_size);
    pthread_t thread{};
    if (error == 0)
        error = pthread_create(&thread, &attributes, build_context_thread, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        panic("unable to create thread with 8MiB stack: " + os_error_text(error));
    pthread_join(thread, nullptr);
    if (job.panicked || !job.context) {
        std::fputs("the generated configuration of the shell panicked during creation\n", stderr);
        std::fflush(stderr);
        std::exit(101);
    }
    return std::move(*job.context);
}

void check_build_variant(const config::ShellContext& context) {
    if (config::is_test_identifier(context.identifier))
        panic("assertion failed: the identifier ends in \".test\"; build Pellora Test with "
              "--config src/shell/shell.desktop-test.conf.json");
}

// A no-op once-guard: libcurl with OpenSSL 3 has one TLS provider, chosen when it was built.
void install_tls_provider() {
    static std::once_flag once;
    std::call_once(once, [] {});
}

bool focus_check_due(std::optional<std::chrono::steady_clock::time_point> last_check,
                     std::chrono::steady_clock::time_point now) {
    if (!last_check)
        return true;
    if (now < *last_check)
        return false;
    return now - *last_check >= k_focus_check_interval;
}

Result<> setup_hook(shell::App& app, bool updates_enabled) {
    // 1. The start-up update check, then one every 4 hours until an update is staged.
    if (updates_enabled)
        async::spawn_detached(update::periodic_update_check(update_host(app.shared_from_this())));

    // 2-3. The save folder, read from the application configuration directory.
    const auto& identifier = app.context().identifier;
    auto config_dir = PELLORA_TRY(paths::app_config_dir(identifier));
    app.state().manage(std::make_shared<save::SaveFolderState>(config_dir));

    // 4. The application data directory, where the portal keeps its runs.
    auto data_dir = PELLORA_TRY(paths::app_data_dir(identifier));

    // 5. The portal state: its services, their HTTP client (which needs the TLS provider
    //    first), the start-up purge of stale runs when "portal-runs" exists, and the registry.
    //    A state registered before stays; the new one is dropped.
    install_tls_provider();
    auto services = travik::make_portal_services(std::string(config::k_lumero_base),
                                                 std::string(config::k_account_base),
                                                 travik::runtime_path_of_this_process(), data_dir);
    app.state().manage(portal::make_portal_state(std::move(services)));
    return {};
}

void on_window_event(shell::App& app, shell::Window&, const shell::WindowEvent& event) {
    if (event.kind != shell::WindowEventKind::Focused)
        return;
    app.emit("window-focused", nullptr);
    auto* pending = app.state().try_get<PendingUpdate>();
    if (!pending || !pending->updates_enabled)
        return;
    if (pending_version(*pending))
        return;
    if (!focus_check_due(last_check_time(*pending), std::chrono::steady_clock::now()))
        return;
    async::spawn_detached(update::focus_update_check(update_host(app.shared_from_this())));
}

void run(const RunOptions& options) {
    // 1.
    diagnostics::install_panic_hook();
    // A peer that closes a pipe or socket early (the runtime, a server) must give an error
    // value, not end the process; child processes start with the default disposition again.
    std::signal(SIGPIPE, SIG_IGN);
    // 2.
    const config::BuildValues values{config::k_identifier, config::k_update_endpoint,
                                     config::k_update_pubkey};
    auto context = build_context_on_large_stack(config::embedded_web_files(), values);
    // 3.
    check_build_variant(context);
    // 4.
    const bool updates_enabled = config::has_updater_section(context);
    // 5-6.
    shell::Builder builder;
    builder.enable_dialogs().ephemeral_web_data(options.ephemeral_web_data);
    // 7-8.
    install_tls_provider();
    auto client = net::HttpClient::create(net::api_client_settings());
    if (!client)
        panic("API HTTP client: " + client.error());
    // 9.
    builder.manage(std::make_shared<ApiHttpClient>(ApiHttpClient{std::move(*client)}));
    builder.manage(std::make_shared<PendingUpdate>(updates_enabled));
    // 10.
    if (updates_enabled) {
        const auto& section = context.plugins.find("updater")->second;
        builder.manage(std::make_shared<update::UpdateFacility>(
            update::running_program_settings(section, context.version)));
    }
    // 11.
    builder.setup([updates_enabled](shell::App& app) { return setup_hook(app, updates_enabled); });
    builder.on_window_event(&on_window_event);
    builder.invoke_handler([extra = options.extra_commands](shell::App& app, shell::Invoke& call) {
        if (invoke_handler(app, call))
            return true;
        return extra && extra(app, call);
    });
    // 12.
    if (auto ran = builder.run(std::move(context)); !ran)
        panic("error while running Pellora: " + ran.error());
    // An installed update asked for a restart: the windows are gone, the new program starts.
    if (auto restarted = update::run_requested_restart(); !restarted) {
        std::fputs(("restart failed: " + restarted.error() + "\n").c_str(), stderr);
        std::exit(1);
    }
    std::exit(0);
}

} // namespace pellora::app
