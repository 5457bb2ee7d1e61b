/*
 * Runs the desktop shell: GTK windows with WebKit views that load the page from one URI scheme and
 * call commands through another. Builder collects the hooks, and run builds a ShellApp, posts the
 * setup and enters the GTK loop until no window is left. A command request is parked in its
 * ShellWindow under an id, dispatched to a shell command or the application's handler, and
 * finished when the Responder's reply comes back through post_to_main. Events go the other way, as
 * scripts evaluated in the views. Replies and emitted events are posted to the main thread with a
 * weak pointer to the app.
 */
#include "shell/shell.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "base/panic.hpp"
#include "shell/args.hpp"
#include "shell/compat.hpp"
#include "shell/dialog_parent.hpp"
#include "shell/event_listeners.hpp"
#include "shell/ipc_protocol.hpp"
#include "shell/main_loop.hpp"
#include "shell/web_scheme.hpp"

namespace pellora::shell {
namespace {

// Owners of GObject references: taking over one (adopt) and adding one (ref) read differently.
template <class T> struct GObjectPtr {
    T* ptr = nullptr;
    GObjectPtr() = default;
    // Takes over a reference the caller already owns. Wrapping a borrowed pointer this way would
    // release it once too often; ref is for those.
    static GObjectPtr adopt(T* p) {
        GObjectPtr out;
        out.ptr = p;
        return out;
    }
    static GObjectPtr ref(T* p) { return adopt(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
    GObjectPtr(GObjectPtr&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
    // The swap leaves the old object in other, whose destructor releases it. Assigning {} thus
    // drops the reference by the end of the statement, which release_web_objects relies on.
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        std::swap(ptr, other.ptr);
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() {
        if (ptr)
            g_object_unref(ptr);
    }
    T* get() const { return ptr; }
};

HeaderList request_headers(WebKitURISchemeRequest* request) {
    HeaderList headers;
    if (SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            soup,
            [](const char* name, const char* value, gpointer data) {
                static_cast<HeaderList*>(data)->emplace_back(name, value);
            },
            &headers);
    }
    return headers;
}

// The request body. WebKit hands the body over as a stream over memory it already holds, so
// reading it here does not wait on anything. A stream that fails part-way gives nothing: a
// command must never run on a silently shortened body.
std::optional<Bytes> request_body(WebKitURISchemeRequest* request) {
    Bytes body;
    auto stream = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    // No stream means a request without a body, which is an empty payload and not a failure;
    // nullopt is kept for a read that broke off.
    if (!stream.get())
        return body;
    std::uint8_t chunk[64 * 1024];
    while (true) {
        GError* error = nullptr;
        // A read may return fewer bytes than asked for, so only got bytes are added. A body of
        // 70,000 bytes takes at least two reads with data, as a chunk holds 65,536, and a last one
        // that returns 0.
        const gssize got = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, &error);
        if (got < 0) {
            g_clear_error(&error);
            return std::nullopt;
        }
        if (got == 0)
            return body;
        body.insert(body.end(), chunk, chunk + got);
    }
}

// Sends the response without copying the body: the string moves to the heap, the GBytes deletes it
// when its last reference goes, and the stream keeps such a reference for as long as it is read.
// The header map passes to the response, so it is not freed here.
void finish_request(WebKitURISchemeRequest* request, SchemeResponse response) {
    auto* text = new std::string(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto reply = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(reply.get(), static_cast<guint>(response.status),
                                          response.reason.c_str());
    // Content-Type goes into the header map: a type set on its own is dropped once the response
    // has headers, and scripts and style sheets are then refused.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

} // namespace

class ShellApp;

// One top-level window with its view, its page's subscriptions and its open requests. After GTK
// destroys the window the object stays, with m_window and m_view null, so methods that use them
// check first and fall back: the configured title, a size of 0 by 0, not focused. Signal handlers
// hold a bare pointer to the object, so it must not move or go before the GTK window.
class ShellWindow final : public Window {
  public:
    ShellWindow(ShellApp& app, const config::WindowConfig& config) : m_app(app), m_config(config) {}

    const std::string& label() const override { return m_config.label; }
    std::string title() const override {
        if (!m_window)
            return m_config.title;
        const char* title = gtk_window_get_title(m_window);
        return title ? title : "";
    }
    std::pair<int, int> inner_size() const override {
        int width = 0, height = 0;
        if (m_window)
            gtk_window_get_size(m_window, &width, &height);
        return {width, height};
    }
    bool is_focused() const override { return m_window && gtk_window_is_active(m_window); }
    // Destroys without a delete-event, so a listening page cannot hold it back; request_close
    // takes the same path as the user's close button and can be held back by on_delete.
    void destroy() override {
        if (m_window)
            gtk_widget_destroy(GTK_WIDGET(m_window));
    }
    void focus() override {
        if (!m_window)
            return;
        gtk_window_present(m_window);
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window)))
            gdk_window_focus(gdk, GDK_CURRENT_TIME);
    }
    void request_close() override {
        if (m_window)
            gtk_window_close(m_window);
    }

    void create(WebKitWebContext* context, WebKitUserContentManager* content);
    void load();
    void evaluate(const std::string& script) {
        if (m_view)
            webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
    }
    bool alive() const { return m_window != nullptr; }
    WebKitWebView* view() const { return m_view; }
    GtkWindow* gtk_window() const { return m_window; }
    EventListeners& listeners() { return m_listeners; }

    // Bridge requests waiting for their reply, by call id.
    std::uint64_t add_pending(WebKitURISchemeRequest* request) {
        // Ids count up from 1 within this window and are not reused, so a late reply cannot reach
        // a newer request. The added reference keeps the request alive after the scheme callback
        // has returned.
        const auto id = ++m_last_call;
        m_pending.emplace(id, GObjectPtr<WebKitURISchemeRequest>::ref(request));
        return id;
    }
    // Drops the requests still waiting; their replies, when they come, find nothing.
    void drop_pending() { m_pending.clear(); }
    void settle(std::uint64_t id, const Reply& reply) {
        const auto found = m_pending.find(id);
        // A reply whose request is gone (the window was destroyed) does nothing.
        if (found == m_pending.end())
            return;
        // Taken out of the map before it is finished, so that one id is answered at most once; the
        // local owner then releases the reference.
        auto request = std::move(found->second);
        m_pending.erase(found);
        finish_request(request.get(), encode_ipc_reply(reply));
    }

  private:
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

    ShellApp& m_app;
    config::WindowConfig m_config;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    EventListeners m_listeners;
    std::map<std::uint64_t, GObjectPtr<WebKitURISchemeRequest>> m_pending;
    std::uint64_t m_last_call = 0;
};

// Owns the windows and the WebKit objects they share, and routes requests, events and replies
// between them. Posted work holds it by weak pointer, so work that arrives after the app has gone
// does nothing.
class ShellApp final : public App {
  public:
    ShellApp(config::ShellContext context, std::shared_ptr<StateRegistry> state)
        : m_context(std::move(context)), m_state(std::move(state)),
          m_html_policy(config::html_content_security_policy(m_context)) {}

    const config::ShellContext& context() const override { return m_context; }
    StateRegistry& state() override { return *m_state; }

    void emit(std::string event, nlohmann::json payload) override {
        std::weak_ptr<App> weak = weak_from_this();
        post_to_main([weak, event = std::move(event), payload = std::move(payload)] {
            if (auto app = weak.lock())
                static_cast<ShellApp&>(*app).emit_now(event, payload);
        });
    }

    Window* window(std::string_view label) override {
        for (auto& window : m_windows)
            if (window->alive() && window->label() == label)
                return window.get();
        return nullptr;
    }

    // Both parts are written as JSON, which the script reads as literals: event "progress" with
    // payload 5 gives __deliver("progress",5). The leading test skips a page where the bridge
    // object is not defined. Every living window gets the script, whether its page listens or not.
    void emit_now(const std::string& event, const nlohmann::json& payload) {
        const auto script =
            "window.__PELLORA__&&window.__PELLORA__.__deliver(" + nlohmann::json(event).dump() +
            "," + payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
        for (auto& window : m_windows)
            if (window->alive())
                window->evaluate(script);
    }

    Result<> build(Builder::Impl& hooks);
    // Drops every WebKit object the shell still holds. Called on the main thread once the event
    // loop has ended: tasks may keep the application handle alive after that and let it go on a
    // worker thread, where no WebKit object may be released.
    void release_web_objects() {
        for (auto& window : m_windows)
            window->drop_pending();
        m_content = {};
        m_web_context = {};
    }
    void run_setup();
    void window_event(ShellWindow& window, WindowEventKind kind);
    void window_gone();

    void serve_app_scheme(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        finish_request(request,
                       serve_web_file(*m_context.web_files, path ? path : "/", m_html_policy));
    }
    void serve_ipc_scheme(WebKitURISchemeRequest* request);

  private:
    void dispatch(ShellWindow& window, Invoke& call);
    bool run_shell_command(ShellWindow& window, Invoke& call);

    config::ShellContext m_context;
    std::shared_ptr<StateRegistry> m_state;
    std::string m_html_policy;
    // Entries are not removed when a window is destroyed; alive() tells them apart. Each is held
    // by pointer, so growth of the vector leaves the addresses used by the signal handlers
    // unchanged.
    std::vector<std::unique_ptr<ShellWindow>> m_windows;
    GObjectPtr<WebKitWebContext> m_web_context;
    GObjectPtr<WebKitUserContentManager> m_content;
    // Borrowed from the builder, which must outlive the loop.
    Builder::Impl* m_hooks = nullptr;
    // While false, command requests are refused with 403.
    bool m_setup_done = false;
};

struct Builder::Impl {
    std::shared_ptr<StateRegistry> state = std::make_shared<StateRegistry>();
    bool dialogs = false;
    bool ephemeral = false;
    SetupHook setup;
    WindowEventHook window_event;
    InvokeHandler invoke;
};

// Builds the view and window, then connects the signals before showing, so the focus events that
// follow are not missed. The view keeps its own reference to the settings, so the one made here is
// dropped. The page is loaded separately, when run_setup calls load.
void ShellWindow::create(WebKitWebContext* context, WebKitUserContentManager* content) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     compat::k_hardware_acceleration_policy);
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, "settings", settings,
                                          nullptr));
    g_object_unref(settings);
    if (!m_config.drag_drop_enabled)
        gtk_drag_dest_unset(GTK_WIDGET(m_view));

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(m_window, m_config.title.c_str());
    gtk_window_set_default_size(m_window, m_config.width, m_config.height);
    const auto& icon = m_app.context().window_icon_rgba;
    // Only a 32 by 32 RGBA image is accepted: 32 * 32 * 4 = 4096 bytes, 128 to a row. Any other
    // size leaves the window without this icon. The pixbuf does not copy its pixels, so they sit
    // in a heap copy that its destroy function deletes.
    if (icon.size() == 32u * 32u * 4u) {
        auto* copy = new std::vector<std::uint8_t>(icon);
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
            copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
            [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
        gtk_window_set_icon(m_window, pixbuf);
        g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));

    g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    gtk_widget_show_all(GTK_WIDGET(m_window));
}

void ShellWindow::load() {
    if (!m_view)
        return;
    const auto uri = std::string(config::k_app_origin) + "/" + m_config.url;
    webkit_web_view_load_uri(m_view, uri.c_str());
}

gboolean ShellWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    auto& window = *static_cast<ShellWindow*>(self);
    window.m_app.window_event(window, WindowEventKind::Focused);
    return FALSE;
}

gboolean ShellWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    auto& window = *static_cast<ShellWindow*>(self);
    window.m_app.window_event(window, WindowEventKind::Unfocused);
    return FALSE;
}

// The user's close request does not close the window when the page listens for it: the page is
// told and destroys the window itself once it is ready. With no listener the window closes.
gboolean ShellWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto& window = *static_cast<ShellWindow*>(self);
    window.m_app.window_event(window, WindowEventKind::CloseRequested);
    if (!window.m_listeners.has_listeners("close-requested"))
        return FALSE;
    // Evaluated in this window alone; emit would tell the pages of the other windows too.
    // Returning TRUE then stops GTK from destroying the window.
    window.evaluate("window.__PELLORA__&&window.__PELLORA__.__deliver(\"close-requested\",null)");
    return TRUE;
}

// Clears the pointers first, so that the Destroyed hook and window_gone see this window as gone: a
// window still counted as alive would keep the loop running.
void ShellWindow::on_destroy(GtkWidget*, gpointer self) {
    auto& window = *static_cast<ShellWindow*>(self);
    window.m_window = nullptr;
    window.m_view = nullptr;
    // Requests still open are dropped; their replies, when they come, find nothing.
    window.m_pending.clear();
    window.m_app.window_event(window, WindowEventKind::Destroyed);
    window.m_app.window_gone();
}

// Clearing at the commit, not at the start of a load, leaves the current page's subscriptions in
// place if the load never gets that far.
void ShellWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document starts without subscriptions.
    if (event == WEBKIT_LOAD_COMMITTED)
        static_cast<ShellWindow*>(self)->m_listeners.clear();
}

// Checks the configuration, then sets up the context, schemes and scripts before the windows,
// because a view takes the context and the content manager when it is created. No page is loaded
// yet.
Result<> ShellApp::build(Builder::Impl& hooks) {
    m_hooks = &hooks;
    if (m_context.windows.empty())
        return fail("the configuration has no window");
    if (!m_context.web_files)
        return fail("the configuration has no web files");

    m_web_context = GObjectPtr<WebKitWebContext>::adopt(
        hooks.ephemeral ? webkit_web_context_new_ephemeral() : webkit_web_context_new());
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context.get());
    const std::string app_scheme(config::k_app_scheme);
    const std::string ipc_scheme(config::k_ipc_scheme);
    // The page comes from one scheme and posts to the other, which is a cross-origin request, so
    // WebKit has to know the schemes as CORS-enabled. Marking them secure keeps their content from
    // counting as insecure.
    for (const auto& scheme : {app_scheme, ipc_scheme}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }
    webkit_web_context_register_uri_scheme(
        m_web_context.get(), app_scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<ShellApp*>(self)->serve_app_scheme(request);
        },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        m_web_context.get(), ipc_scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<ShellApp*>(self)->serve_ipc_scheme(request);
        },
        this, nullptr);

    m_content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    for (const auto& script : m_context.web_files->injected_scripts) {
        const std::string source(script.source);
        WebKitUserScript* user_script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_content.get(), user_script);
        webkit_user_script_unref(user_script);
    }

    for (const auto& config : m_context.windows) {
        auto window = std::make_unique<ShellWindow>(*this, config);
        window->create(m_web_context.get(), m_content.get());
        if (hooks.dialogs && !dialog_parent())
            set_dialog_parent(window->gtk_window());
        m_windows.push_back(std::move(window));
    }
    return {};
}

// The setup hook runs once the loop has started and the windows exist; the pages load only
// afterwards, so no command can arrive before it has finished.
void ShellApp::run_setup() {
    if (m_hooks->setup) {
        auto result = m_hooks->setup(*this);
        if (!result)
            panic("Failed to setup app: error encountered during setup hook: " + result.error());
    }
    // Set before the loads below, because serve_ipc_scheme refuses commands until it is true.
    m_setup_done = true;
    for (auto& window : m_windows)
        window->load();
}

void ShellApp::window_event(ShellWindow& window, WindowEventKind kind) {
    if (m_hooks && m_hooks->window_event)
        m_hooks->window_event(*this, window, WindowEvent{kind});
}

void ShellApp::window_gone() {
    if (dialog_parent() && !window("main"))
        set_dialog_parent(nullptr);
    for (auto& window : m_windows)
        if (window->alive())
            return;
    gtk_main_quit();
}

// Finds the window by its view, gathers what accept_ipc_request needs, and either finishes the
// request at once or leaves it pending until a reply. A view that matches no living window makes
// from_own_view false and the request is refused, so window is not null once a call has been
// decoded.
void ShellApp::serve_ipc_scheme(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    ShellWindow* window = nullptr;
    for (auto& candidate : m_windows)
        if (candidate->alive() && candidate->view() == view)
            window = candidate.get();

    IpcRequest ipc;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    ipc.method = method ? method : "GET";
    const char* path = webkit_uri_scheme_request_get_path(request);
    ipc.path = path ? path : "";
    ipc.headers = request_headers(request);
    ipc.from_own_view = window != nullptr && m_setup_done;
    if (window) {
        const char* uri = webkit_web_view_get_uri(window->view());
        ipc.page_uri = uri ? uri : "";
    }
    // The body is read only for a caller that passes the checks.
    if (ipc.from_own_view && ipc.method == "POST") {
        auto body = request_body(request);
        if (!body) {
            finish_request(request, ipc_body_unreadable_response());
            return;
        }
        ipc.body = std::move(*body);
    }

    auto accepted = accept_ipc_request(std::move(ipc));
    if (auto* response = std::get_if<SchemeResponse>(&accepted)) {
        finish_request(request, std::move(*response));
        return;
    }
    auto& decoded = std::get<IpcCall>(accepted);
    const auto id = window->add_pending(request);
    std::weak_ptr<App> weak = weak_from_this();
    const std::string label = window->label();
    // The responder carries the window's label and the call's id, not pointers, since the window
    // may be gone by the time of the reply. If no reply is made, the end of the last copy settles
    // the call, so the request is still finished.
    Invoke call{
        .command = std::move(decoded.command),
        .payload = std::move(decoded.payload),
        .headers = std::move(decoded.headers),
        .window_label = label,
        .responder = Responder([weak, label, id](Reply reply) {
            // Posted even when the reply is made on the main thread, so settle runs in a later
            // turn of the loop.
            post_to_main([weak, label, id, reply = std::move(reply)] {
                auto app = weak.lock();
                if (!app)
                    return;
                for (auto& window : static_cast<ShellApp&>(*app).m_windows)
                    if (window->label() == label)
                        window->settle(id, reply);
            });
        }),
    };
    dispatch(*window, call);
}

// Names with the shell's prefix are checked against the access rules and stay within the shell;
// the others go to the application's handler. A result of true means the call was taken, and the
// handler may still reply later. False, or a missing handler, ends in the not-found text.
void ShellApp::dispatch(ShellWindow& window, Invoke& call) {
    if (is_shell_command(call.command)) {
        if (auto allowed = check_shell_access(m_context.access, window.label(), call.command);
            !allowed) {
            call.responder.respond(fail(allowed.error()));
            return;
        }
        if (run_shell_command(window, call))
            return;
    } else if (m_hooks->invoke && m_hooks->invoke(*this, call)) {
        return;
    }
    call.responder.respond(fail(command_not_found_text(call.command)));
}

// Runs one of the shell's own commands; false, with no reply made, means the name is unknown. A
// second argument is read only if the first was, so the page hears of the first failure: with both
// missing, `event` is named and `handler` is not.
bool ShellApp::run_shell_command(ShellWindow& window, Invoke& call) {
    const auto& name = call.command;
    const auto reply = [&](Result<nlohmann::json> result) {
        if (result)
            call.responder.respond(json_body(std::move(*result)));
        else
            call.responder.respond(fail(std::move(result).error()));
    };
    if (name == "shell:event|listen") {
        auto event = read_argument<std::string>(call, "event");
        auto handler = event ? read_argument<std::uint64_t>(call, "handler")
                             : Result<std::uint64_t>(fail(event.error()));
        if (!handler)
            return reply(fail(handler.error())), true;
        // The page chooses the handler id and gets it back; it is the value that ends this
        // subscription when sent as eventId. Listening twice with the same id keeps one
        // subscription.
        window.listeners().listen(*event, *handler);
        return reply(nlohmann::json(*handler)), true;
    }
    if (name == "shell:event|unlisten") {
        auto event = read_argument<std::string>(call, "event");
        auto id = event ? read_argument<std::uint64_t>(call, "eventId")
                        : Result<std::uint64_t>(fail(event.error()));
        if (!id)
            return reply(fail(id.error())), true;
        // The result is ignored, so ending a subscription that does not exist is answered with
        // null as well.
        window.listeners().unlisten(*event, *id);
        return reply(nlohmann::json(nullptr)), true;
    }
    if (name == "shell:event|emit") {
        auto event = read_argument<std::string>(call, "event");
        auto payload = event ? read_optional_argument<nlohmann::json>(call, "payload")
                             : Result<std::optional<nlohmann::json>>(fail(event.error()));
        if (!payload)
            return reply(fail(payload.error())), true;
        emit(*event, payload->value_or(nullptr));
        return reply(nlohmann::json(nullptr)), true;
    }
    if (name == "shell:window|destroy") {
        // on_destroy empties the pending map, so a destroy run before this reply would leave no
        // request to finish.
        reply(nlohmann::json(nullptr));
        // Destroyed after the reply has gone out, which is posted to the loop before this.
        std::weak_ptr<App> weak = weak_from_this();
        // Looks the window up again by label, as it may have been closed in the meantime.
        post_to_main([weak, label = window.label()] {
            if (auto app = weak.lock())
                if (Window* target = app->window(label))
                    target->destroy();
        });
        return true;
    }
    if (name == "shell:window|title")
        return reply(nlohmann::json(window.title())), true;
    if (name == "shell:window|inner_size") {
        const auto [width, height] = window.inner_size();
        // Plain JSON sorts its keys, so 800 by 600 arrives as {"height":600,"width":800}.
        return reply(nlohmann::json{{"width", width}, {"height", height}}), true;
    }
    if (name == "shell:window|is_focused")
        return reply(nlohmann::json(window.is_focused())), true;
    return false;
}

// The renderer's environment is settled here, when the builder is made at the start of the
// program: setenv must not run while other threads (the HTTP client's, the worker pool's) may
// read the environment.
Builder::Builder() : m_impl(std::make_unique<Impl>()) {
    compat::apply_renderer_environment();
}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::enable_dialogs() {
    m_impl->dialogs = true;
    return *this;
}
Builder& Builder::ephemeral_web_data(bool ephemeral) {
    m_impl->ephemeral = ephemeral;
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    m_impl->setup = std::move(hook);
    return *this;
}
Builder& Builder::on_window_event(WindowEventHook hook) {
    m_impl->window_event = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
    m_impl->invoke = std::move(handler);
    return *this;
}
// This is the registry that run hands to the app, so state added here before the loop is there for
// the commands.
StateRegistry& Builder::state() {
    return *m_impl->state;
}

// Blocks until gtk_main_quit, which window_gone calls after the last window. The setup is posted
// before the loop is entered and runs once it turns, while the local shared pointer keeps the app
// alive. A failed build returns its error before that.
Result<> Builder::run(config::ShellContext context) {
    if (!gtk_init_check(nullptr, nullptr))
        return fail("cannot open the display");
    auto app = std::make_shared<ShellApp>(std::move(context), m_impl->state);
    PELLORA_TRY(app->build(*m_impl));
    std::weak_ptr<ShellApp> weak = app;
    post_to_main([weak] {
        if (auto app = weak.lock())
            app->run_setup();
    });
    gtk_main();
    app->release_web_objects();
    return {};
}

} // namespace pellora::shell
