#include "shell/main_loop.hpp"

#include <thread>

#include <glib.h>

namespace pellora::shell {
namespace {

using Function = std::move_only_function<void()>;

// The thread that loaded this library's globals: the main thread in every program of ours.
const std::thread::id g_main_thread = std::this_thread::get_id();

gboolean run_posted(gpointer data) {
    (*static_cast<Function*>(data))();
    return G_SOURCE_REMOVE;
}

void destroy_posted(gpointer data) {
    delete static_cast<Function*>(data);
}

} // namespace

void post_to_main(std::move_only_function<void()> function) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_posted, new Function(std::move(function)), destroy_posted);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

bool is_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

} // namespace pellora::shell
