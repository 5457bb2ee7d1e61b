// The application with the end-to-end test page embedded and a few commands that only this
// program has: the page reports its results, notes what it saw, asks for a focus change or a
// close request as a user would make them, puts a stand-in runtime beside the executable and
// takes it away, and keeps a copy of a file of the home folder. PELLORA_E2E_OUT names the
// folder for the report, the notes, the kept files and the screenshot.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/startup.hpp"
#include "base/result.hpp"
#include "shell/args.hpp"
#include "support/e2e_support.hpp"

namespace {

using nlohmann::json;
using pellora::shell::App;
using pellora::shell::Invoke;
using pellora::shell::json_body;
using pellora::shell::ReplyBody;
using pellora::testing::e2e::out_dir;

// A stand-in for the Travik runtime beside the program's own executable, found the way a user
// installs it: a file "travik-runtime" in the executable's folder. Only a file this program
// created is removed again, when the page asks and at the latest when the process exits, so
// nothing stays in the folder the executable was built in.
class RuntimeStandIn {
  public:
    RuntimeStandIn() = default;
    RuntimeStandIn(const RuntimeStandIn&) = delete;
    RuntimeStandIn& operator=(const RuntimeStandIn&) = delete;
    ~RuntimeStandIn() { remove(); }

    // The path of the created file, or the error text.
    pellora::Result<std::string> place() {
        std::error_code ec;
        const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec)
            return pellora::fail("cannot read /proc/self/exe: " + ec.message());
        const auto path = executable.parent_path() / "travik-runtime";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (fd < 0)
            return pellora::fail(path.string() + ": " + std::strerror(errno));
        static constexpr char k_script[] = "#!/bin/sh\nexit 1\n";
        const bool written =
            ::write(fd, k_script, sizeof k_script - 1) == static_cast<ssize_t>(sizeof k_script - 1);
        ::close(fd);
        m_path = path;
        if (!written)
            return pellora::fail(path.string() + ": short write");
        return path.string();
    }

    // Whether a file this program placed was removed.
    bool remove() {
        if (!m_path)
            return false;
        std::error_code ec;
        const bool removed = std::filesystem::remove(*m_path, ec);
        m_path.reset();
        return removed;
    }

  private:
    std::optional<std::filesystem::path> m_path;
};

RuntimeStandIn runtime_stand_in;

// Copies the file at the path below HOME into the output folder under the given name and
// replies with its permission bits, or null when there is no such file.
json keep_file(const std::string& below_home, const std::string& name) {
    const char* home = std::getenv("HOME");
    const auto source = std::filesystem::path(home ? home : "") / below_home;
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    std::error_code ec;
    std::filesystem::copy_file(source, out_dir() / name,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
        return nullptr;
    return info.st_mode & 07777;
}

// Moves the keyboard focus to a small window of its own and then back to the main window, so
// the main window gains the focus again even when it already had it.
void refocus(App& app) {
    GtkWidget* decoy = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(decoy), 40, 40);
    gtk_widget_show_all(decoy);
    gtk_window_present(GTK_WINDOW(decoy));
    if (GdkWindow* gdk = gtk_widget_get_window(decoy))
        gdk_window_focus(gdk, GDK_CURRENT_TIME);
    struct Step {
        std::weak_ptr<App> app;
        GtkWidget* decoy;
    };
    g_timeout_add(
        300,
        [](gpointer data) -> gboolean {
            auto* step = static_cast<Step*>(data);
            gtk_widget_destroy(step->decoy);
            if (auto app = step->app.lock())
                if (auto* window = app->window("main"))
                    window->focus();
            delete step;
            return G_SOURCE_REMOVE;
        },
        new Step{app.weak_from_this(), decoy});
}

// Answers the folder chooser as a user would: waits (up to 5 s) for it to be shown, then picks
// the folder PELLORA_E2E_CHOSEN or cancels. Replies with the chooser's title.
struct DialogAnswer {
    bool accept;
    pellora::shell::Responder responder;
    int tries = 0;
};

gboolean answer_dialog(gpointer data) {
    auto* answer = static_cast<DialogAnswer*>(data);
    GtkWindow* dialog = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
            gtk_widget_get_visible(GTK_WIDGET(item->data)))
            dialog = GTK_WINDOW(item->data);
    g_list_free(toplevels);
    if (!dialog) {
        if (++answer->tries < 100)
            return G_SOURCE_CONTINUE;
        answer->responder.respond(pellora::fail("no folder chooser was shown"));
        delete answer;
        return G_SOURCE_REMOVE;
    }
    const std::string title = gtk_window_get_title(dialog) ? gtk_window_get_title(dialog) : "";
    if (answer->accept) {
        const char* chosen = std::getenv("PELLORA_E2E_CHOSEN");
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), chosen ? chosen : "/");
        // The chooser changes folder asynchronously; it is accepted once it shows the folder.
        g_timeout_add(
            400,
            [](gpointer target) -> gboolean {
                gtk_dialog_response(GTK_DIALOG(target), GTK_RESPONSE_ACCEPT);
                g_object_unref(target);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(dialog));
    } else {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    }
    answer->responder.respond(json_body(json(title)));
    delete answer;
    return G_SOURCE_REMOVE;
}

bool e2e_commands(App& app, Invoke& call) {
    if (pellora::testing::e2e::report_command(call))
        return true;
    const auto& name = call.command;
    if (name == "e2e:echo") {
        if (auto* bytes = std::get_if<pellora::Bytes>(&call.payload)) {
            // Raw bytes come back as they came, with the header the page set at the end.
            auto reply = *bytes;
            if (auto header = pellora::shell::find_header(call.headers, "x-e2e-header"))
                reply.insert(reply.end(), header->begin(), header->end());
            call.responder.respond(pellora::shell::bytes_body(std::move(reply)));
        } else {
            call.responder.respond(json_body(std::get<json>(call.payload)));
        }
        return true;
    }
    if (name == "e2e:focus") {
        refocus(app);
        call.responder.respond(json_body(json(nullptr)));
        return true;
    }
    if (name == "e2e:answer-dialog") {
        const bool accept = std::get<json>(call.payload).value("accept", false);
        g_timeout_add(50, answer_dialog, new DialogAnswer{accept, call.responder});
        return true;
    }
    if (name == "e2e:close") {
        pellora::testing::e2e::answer_then_close(app, call.responder);
        return true;
    }
    if (name == "e2e:note") {
        std::ofstream(out_dir() / "notes.txt", std::ios::app)
            << std::get<json>(call.payload).value("note", "") << "\n";
        call.responder.respond(json_body(json(nullptr)));
        return true;
    }
    if (name == "e2e:runtime") {
        if (std::get<json>(call.payload).value("present", false)) {
            auto placed = runtime_stand_in.place();
            if (placed)
                call.responder.respond(json_body(json(*placed)));
            else
                call.responder.respond(pellora::fail(placed.error()));
        } else {
            call.responder.respond(json_body(json(runtime_stand_in.remove())));
        }
        return true;
    }
    if (name == "e2e:keep") {
        const auto& payload = std::get<json>(call.payload);
        call.responder.respond(
            json_body(keep_file(payload.value("path", ""), payload.value("as", "kept"))));
        return true;
    }
    return false;
}

} // namespace

int main() {
    pellora::app::run({.extra_commands = &e2e_commands, .ephemeral_web_data = true});
}
