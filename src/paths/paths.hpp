// The path resolver: the user's home, the per-user configuration and data directories,
// the application's own directories named after its identifier, and the Downloads folder.
// No GTK here; every lookup reads the environment at the call. Error: "unknown path".
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace pellora::paths {

// HOME when set and not empty, else the password database entry of the current user.
Result<std::filesystem::path> home_dir();

// XDG_CONFIG_HOME when it is an absolute path, else ".config" under the home directory.
Result<std::filesystem::path> config_dir();

// XDG_DATA_HOME when it is an absolute path, else ".local/share" under the home directory.
Result<std::filesystem::path> data_dir();

// The application's configuration and data directories: config_dir() or data_dir() with a
// subdirectory named after the identifier. Nothing is created.
Result<std::filesystem::path> app_config_dir(std::string_view identifier);
Result<std::filesystem::path> app_data_dir(std::string_view identifier);

// The desktop's Downloads folder: XDG_DOWNLOAD_DIR of the user-dirs.dirs file in config_dir().
Result<std::filesystem::path> download_dir();

} // namespace pellora::paths
