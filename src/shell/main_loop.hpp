// The one way back to the GTK thread: a function posted to the default GLib main context.
#pragma once

#include <functional>

namespace pellora::shell {

// Runs the function on the main loop at a later iteration, in posting order, from any thread.
// A function that never runs (the loop ended) is still destroyed.
void post_to_main(std::move_only_function<void()> function);

// True on the thread that runs the shell's main loop.
bool is_main_thread();

} // namespace pellora::shell
