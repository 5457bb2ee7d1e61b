/*
 * Lets a worker thread ask the user for a folder and wait for the answer. pick posts a function to
 * the main thread that builds and shows the chooser, then blocks on a future; on_response later
 * fills the promise behind it with the choice. An OpenDialog carries the shared PickerWait and the
 * chooser from the posted function to the response. The dialog parent is read on the main thread
 * when the chooser is made.
 */
#include "shell/folder_picker.hpp"

#include <future>
#include <memory>

#include <gtk/gtk.h>

#include "shell/dialog_parent.hpp"
#include "shell/main_loop.hpp"

namespace pellora::shell {
namespace {

// Borrowed: no reference is taken, and null gives the chooser no parent.
GtkWindow* g_dialog_parent = nullptr;

using Answer = std::optional<std::filesystem::path>;

// Settles the waiting thread exactly once: with the answer, or with nullopt when the dialog is
// dropped without one (the posted function destroyed unrun, the loop gone).
struct PickerWait {
    std::promise<Answer> promise;
    bool settled = false;
    void settle(Answer answer) {
        if (!settled) {
            settled = true;
            promise.set_value(std::move(answer));
        }
    }
    ~PickerWait() { settle(std::nullopt); }
};

struct OpenDialog {
    std::shared_ptr<PickerWait> wait;
    GtkFileChooserNative* chooser = nullptr;
};

// Ends the dialog's life: any response other than accept, such as cancel, settles with an empty
// answer, and the chooser's reference and the OpenDialog allocated in pick are released here.
// Nothing may use open after the delete.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    Answer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
            answer = picked_location(file);
            g_object_unref(file);
        }
    }
    open->wait->settle(std::move(answer));
    g_object_unref(open->chooser);
    delete open;
}

Answer pick(const std::string& title, const std::optional<std::filesystem::path>& start) {
    if (is_main_thread())
        return std::nullopt;
    auto wait = std::make_shared<PickerWait>();
    auto future = wait->promise.get_future();
    post_to_main([wait, title, start]() mutable {
        GtkFileChooserNative* chooser =
            gtk_file_chooser_native_new(title.c_str(), dialog_parent(),
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
        // A location without a local path is handed back too, so that the caller can say why
        // it cannot be used rather than the choice vanishing.
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), FALSE);
        if (start)
            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
        auto* open = new OpenDialog{std::move(wait), chooser};
        g_signal_connect(chooser, "response", G_CALLBACK(on_response), open);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    });
    return future.get();
}

} // namespace

// The file stays the caller's, and only the strings GLib allocates here are freed. nullopt is left
// for a file with neither a path nor a URI.
std::optional<std::filesystem::path> picked_location(GFile* file) {
    if (char* path = g_file_get_path(file)) {
        std::filesystem::path local(path);
        g_free(path);
        return local;
    }
    if (char* uri = g_file_get_uri(file)) {
        std::filesystem::path location(uri);
        g_free(uri);
        return location;
    }
    return std::nullopt;
}

GtkWindow* dialog_parent() {
    return g_dialog_parent;
}

void set_dialog_parent(GtkWindow* window) {
    g_dialog_parent = window;
}

std::optional<std::filesystem::path> pick_folder_blocking(const std::string& title) {
    return pick(title, std::nullopt);
}

std::optional<std::filesystem::path>
pick_folder_blocking(const std::string& title, const std::filesystem::path& start_directory) {
    return pick(title, start_directory);
}

} // namespace pellora::shell
