// The save folder: the folder the user chose for the files the application writes, remembered
// in "save-folder.json" in the application configuration directory, with the desktop's Downloads
// folder standing in whenever no folder was chosen or the chosen one is not an existing
// directory. Errors are the texts the web user interface receives.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "async/asio.hpp"
#include "base/result.hpp"

namespace pellora::save {

// The chosen folder and the settings file it is stored in. The mutex guards the chosen folder
// only and is never held across file access or a wait.
class SaveFolderState {
  public:
    // Reads "save-folder.json" in the configuration directory. A missing, unreadable or
    // malformed file means no folder has been chosen; nothing is reported.
    explicit SaveFolderState(const std::filesystem::path& config_dir);

    SaveFolderState(const SaveFolderState&) = delete;
    SaveFolderState& operator=(const SaveFolderState&) = delete;

    const std::filesystem::path& settings_file() const { return m_settings_file; }

  private:
    friend std::optional<std::filesystem::path> current_folder(const SaveFolderState& state);
    friend Result<> persist_save_folder(SaveFolderState& state, std::filesystem::path folder);

    std::filesystem::path m_settings_file;
    mutable std::mutex m_mutex;
    std::optional<std::filesystem::path> m_chosen;
};

// The same as constructing the state: the setup hook's way to load it.
inline SaveFolderState load_save_folder_state(const std::filesystem::path& config_dir) {
    return SaveFolderState(config_dir);
}

// The folder stored in a settings file's bytes, or nothing when they are not an accepted form:
// {"folder":"..."} (other keys skipped) or ["..."], surrounded by JSON white space only.
std::optional<std::filesystem::path> parse_stored_folder(std::string_view bytes);

// A copy of the chosen folder, or nothing.
std::optional<std::filesystem::path> current_folder(const SaveFolderState& state);

// The desktop's Downloads folder. Error: "unknown path".
Result<std::filesystem::path> default_folder();

struct EffectiveFolder {
    std::filesystem::path folder;                 // the folder to use
    std::optional<std::filesystem::path> missing; // the chosen folder when it is not usable
};

// The chosen folder when it is an existing directory (links followed), else the Downloads
// folder, with the chosen folder reported as missing.
EffectiveFolder effective_folder(const std::optional<std::filesystem::path>& chosen,
                                 const std::filesystem::path& downloads);

// "~" or "~/rest" for a path inside the home directory (compared by components), else the path;
// invalid UTF-8 becomes U+FFFD.
std::string display_path(const std::filesystem::path& path,
                         const std::optional<std::filesystem::path>& home);

// The reply record of an effective folder, with the home directory looked up once. Its members
// keep this order: "path", "display", "missing".
nlohmann::ordered_json folder_info(const EffectiveFolder& effective);

// Writes the settings file (creating its directory) and then replaces the chosen folder.
// Errors: "path contains invalid UTF-8 characters", or the operating system's error text.
Result<> persist_save_folder(SaveFolderState& state, std::filesystem::path folder);

// The shell's native folder picker; blocks until the user closes it and returns the selection,
// or nothing when cancelled. Called on the blocking pool.
using FolderPicker = std::function<std::optional<std::filesystem::path>(const std::string& title)>;
// The same with the folder the picker shows first.
using FolderPickerAt = std::function<std::optional<std::filesystem::path>(
    const std::string& title, const std::filesystem::path& start_directory)>;

// Runs the picker with the title and start directory.
std::optional<std::filesystem::path> pick_folder(const FolderPickerAt& picker,
                                                 const std::string& title,
                                                 const std::filesystem::path& start_directory);

// The synchronous command body: the FolderInfo of the effective folder. Error: "unknown path".
Result<nlohmann::ordered_json> save_folder(const SaveFolderState& state);

// The asynchronous command body: lets the user pick a folder, stores its canonical form and
// answers with its FolderInfo, or null when the picker was cancelled.
async::Task<Result<nlohmann::ordered_json>>
choose_save_folder(SaveFolderState& state, std::string title, FolderPickerAt picker);
async::Task<Result<nlohmann::ordered_json>>
choose_save_folder(SaveFolderState& state, std::string title, FolderPicker picker);

} // namespace pellora::save
