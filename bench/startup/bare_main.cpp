// The reference: a bare WebKitGTK window that loads the same page from memory, its script
// inlined, and prints the ready line when the page's first script message arrives. Same window
// size, renderer and acceleration settings and in-memory web data as the application; with
// "--webkit-defaults", WebKitGTK's own renderer and acceleration defaults instead.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/config.hpp"
#include "shell/compat.hpp"

namespace {

std::string page_file(std::string_view path) {
    const auto* file = pellora::config::embedded_web_files().find(path);
    if (!file)
        return {};
    return pellora::config::decompress(file->brotli).value_or("");
}

} // namespace

int main(int argc, char** argv) {
    const bool webkit_defaults = argc > 1 && std::string_view(argv[1]) == "--webkit-defaults";
    if (webkit_defaults)
        ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    else
        pellora::shell::compat::apply_renderer_environment();
    gtk_init(nullptr, nullptr);
    auto html = page_file("/index.html");
    const std::string tag = "<script src=\"ready.js\"></script>";
    if (const auto at = html.find(tag); at != std::string::npos)
        html.replace(at, tag.size(), "<script>" + page_file("/ready.js") + "</script>");

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::ready",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                         std::fputs("PELLORA_BENCH_READY\n", stdout);
                         std::fflush(stdout);
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "ready");
    WebKitSettings* settings = webkit_settings_new();
    if (!webkit_defaults)
        webkit_settings_set_hardware_acceleration_policy(
            settings, pellora::shell::compat::k_hardware_acceleration_policy);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, "settings", settings,
                                              nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 900);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(view, html.c_str(), "https://localhost/");
    gtk_main();
}
