// Downloads and saved files: writing the bytes the web user interface hands over into the save
// folder under a name that never replaces an existing file, and opening a saved file or its
// folder with the desktop's opener, xdg-open. Errors are the texts the web user interface
// receives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "async/asio.hpp"
#include "base/result.hpp"
#include "base/types.hpp"
#include "save_folder/save_folder.hpp"

namespace pellora::save {

// The answer of save_download when the call carried a JSON payload instead of the file's bytes.
inline constexpr std::string_view k_expected_file_bytes =
    "expected the file bytes as the request body";

// The requested name's last component (after the last '/' or '\'), trimmed of Unicode white
// space; nothing when that is empty, "." or "..".
std::optional<std::string> sanitize_file_name(std::string_view requested);

// The candidate paths of a new file: folder/name, then "stem (1).ext" up to "stem (999).ext".
// The extension starts at the name's last dot unless that dot is its first character.
class UniqueFileNames {
  public:
    static constexpr std::uint32_t k_limit = 1000;

    UniqueFileNames(std::filesystem::path folder, std::string name);

    // The next candidate, or nothing once all of them have been handed out.
    std::optional<std::filesystem::path> next();
    // The candidate for a counter value below the limit.
    std::filesystem::path candidate(std::uint32_t counter) const;

    const std::string& stem() const { return m_stem; }
    const std::string& extension() const { return m_extension; }

  private:
    std::filesystem::path m_folder;
    std::string m_name;
    std::string m_stem;
    std::string m_extension;
    std::uint32_t m_counter = 0;
};

UniqueFileNames unique_file_names(std::filesystem::path folder, std::string name);

// Creates the first free candidate with exclusive creation (any existing entry, a dangling link
// included, counts as taken) and writes the bytes into it; when the write or the close fails,
// the file it created is removed again. The folder must exist.
// Errors: "too many files with this name", or the operating system's error text.
Result<std::filesystem::path> write_unique_file(const std::filesystem::path& folder,
                                                const std::string& name,
                                                std::span<const std::uint8_t> bytes);

// The canonical form of a requested path when it is a regular file inside one of the allowed
// folders. Errors: "path is required", "target is not a regular file", "path is outside the save
// folder", "file name contained an unexpected NUL byte", or the operating system's error text.
Result<std::filesystem::path>
check_saved_target(const std::vector<std::filesystem::path>& allowed_folders,
                   const std::string& requested);

// Starts the desktop's opener, xdg-open (looked up on PATH), with exactly one argument and leaves
// it running: nothing waits for it or kills it, and a job on the blocking pool reaps it once it
// ends. Error: the operating system's text for the failed start, for instance when xdg-open is
// not installed.
Result<> start_opener(const std::string& argument);

// Blocking jobs: check the target and start xdg-open on it, or on its folder, without waiting.
Result<> launch_saved_file(const std::filesystem::path& downloads,
                           const std::optional<std::filesystem::path>& chosen,
                           const std::string& requested);
Result<> launch_parent_folder(const std::filesystem::path& downloads,
                              const std::optional<std::filesystem::path>& chosen,
                              const std::string& requested);

// The command bodies. save_download answers with the written path; its file name comes from the
// percent-encoded header "x-filename".
async::Task<Result<std::string>> save_download(SaveFolderState& state, Bytes body,
                                               HeaderList headers);
async::Task<Result<>> open_saved_file(SaveFolderState& state, std::string path);
async::Task<Result<>> reveal_in_folder(SaveFolderState& state, std::string path);

} // namespace pellora::save
