// The native folder picker. Blocks the calling thread (a job of the blocking pool) while the
// dialog runs on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gio/gio.h>

namespace pellora::shell {

// What the picker hands back for a chosen location: its local path when it has one (a
// network location mounted into the file system included), else its URI, such as
// "sftp://host/dir", for the caller's selection rules to refuse.
std::optional<std::filesystem::path> picked_location(GFile* file);

// Shows a folder chooser with the title, parented on the main window, and waits for the user:
// the chosen location (see picked_location), or nullopt when cancelled. Must not be called on
// the main thread (it would wait for itself); there it answers nullopt at once.
std::optional<std::filesystem::path> pick_folder_blocking(const std::string& title);

// The same, opening at a start folder.
std::optional<std::filesystem::path>
pick_folder_blocking(const std::string& title, const std::filesystem::path& start_directory);

} // namespace pellora::shell
