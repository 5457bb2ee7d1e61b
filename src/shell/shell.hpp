// The shell: one GTK window per configured window (the one window "main"), each with a WebKit
// web view showing the embedded web files on the "pellora" scheme, the command bridge on the
// "ipc" scheme, events to the page, the state registry, and the setup, window-event and command
// hooks of the application. Everything GTK and WebKit runs on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "config/config.hpp"
#include "shell/invoke.hpp"
#include "shell/state.hpp"

namespace pellora::shell {

enum class WindowEventKind { Focused, Unfocused, CloseRequested, Destroyed };

struct WindowEvent {
    WindowEventKind kind;
};

// A window of the shell. Main thread only.
class Window {
  public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual std::string title() const = 0;
    // The size of the content area in pixels.
    virtual std::pair<int, int> inner_size() const = 0;
    virtual bool is_focused() const = 0;
    // Destroys the window; the shell's event loop ends once no window is left.
    virtual void destroy() = 0;
    // Raises the window and asks for the keyboard focus.
    virtual void focus() = 0;
    // The same as the user's close request.
    virtual void request_close() = 0;
};

// The application handle, shared with tasks on other threads.
class App : public std::enable_shared_from_this<App> {
  public:
    virtual ~App() = default;
    virtual const config::ShellContext& context() const = 0;
    virtual StateRegistry& state() = 0;
    // Emits an event with its payload to the page of every window. Any thread; delivered on the
    // main loop. Nothing happens once the windows are gone.
    virtual void emit(std::string event, nlohmann::json payload) = 0;
    // Main thread only: the window with the label, or nullptr.
    virtual Window* window(std::string_view label) = 0;
};

using AppHandle = std::shared_ptr<App>;

using SetupHook = std::move_only_function<Result<>(App&)>;
using WindowEventHook = std::function<void(App&, Window&, const WindowEvent&)>;
// Takes a call of a command that is not one of the shell's own; returns false for an unknown
// name (the shell then answers "Command … not found") and otherwise settles the call itself.
using InvokeHandler = std::function<bool(App&, Invoke&)>;

class Builder {
  public:
    // Settles the web view's renderer environment (compat.hpp), so make the builder before
    // any other thread starts.
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // Registers the native dialogs (the folder picker parents its dialog on the main window).
    Builder& enable_dialogs();
    // Web view data kept in memory only: nothing is written under the user's cache or data
    // directories (tests).
    Builder& ephemeral_web_data(bool ephemeral);
    Builder& setup(SetupHook hook);
    Builder& on_window_event(WindowEventHook hook);
    Builder& invoke_handler(InvokeHandler handler);
    // Registers a state object before the shell is built.
    template <class T> Builder& manage(std::shared_ptr<T> object) {
        state().manage(std::move(object));
        return *this;
    }

    // Builds the shell from the record and runs the event loop until every window is gone.
    // Fails when GTK cannot be started (no display) or the record has no window. A failing
    // setup hook panics with "Failed to setup app: error encountered during setup hook: …".
    Result<> run(config::ShellContext context);

    // The builder's settings and hooks; opaque outside the shell.
    struct Impl;

  private:
    StateRegistry& state();
    std::unique_ptr<Impl> m_impl;
};

} // namespace pellora::shell
