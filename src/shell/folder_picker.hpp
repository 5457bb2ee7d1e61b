// The native folder picker. Blocks the calling thread (a job of the blocking pool) while the
// dialog runs on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pellora::shell {

// Shows a folder chooser with the title, parented on the main window, and waits for the user:
// the chosen folder, or nullopt when cancelled. Must not be called on the main thread (it would
// wait for itself); there it answers nullopt at once.
std::optional<std::filesystem::path> pick_folder_blocking(const std::string& title);

// The same, opening at a start folder.
std::optional<std::filesystem::path>
pick_folder_blocking(const std::string& title, const std::filesystem::path& start_directory);

} // namespace pellora::shell
