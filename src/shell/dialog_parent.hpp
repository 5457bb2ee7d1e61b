// The window that native dialogs are parented on. Main thread only; private to the shell.
#pragma once

#include <gtk/gtk.h>

namespace pellora::shell {

GtkWindow* dialog_parent();
void set_dialog_parent(GtkWindow* window);

} // namespace pellora::shell
