// The application home and its private files: where the home is, the guards that refuse
// symbolic links and files of the wrong type before anything there is created or replaced,
// private directories, and the atomic private write. Nothing is cached: every call reads the
// environment and the file system afresh. Every call blocks; run them on the blocking pool.
//
// Errors are texts. An error of the operating system is its message followed by
// " (os error N)"; paths inside messages are written with invalid UTF-8 replaced by U+FFFD.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pellora::device {

inline constexpr std::string_view k_app_home_name = ".norvale.app";

// NORVALE_APP_HOME as is when it is set, valid UTF-8 and not empty; else HOME (as raw bytes,
// even when empty) joined with ".norvale.app"; else USERPROFILE the same way. The path is not
// made absolute and not created. Error: "no home directory".
Result<std::filesystem::path> app_home_dir();

// The join used for every path here: a "/" between the parts unless the first is empty or ends
// in "/"; an absolute second part replaces the first.
std::filesystem::path join_path_owned(const std::filesystem::path& base, std::string_view name);

// The path as text for messages.
std::string path_text(const std::filesystem::path& path);

// Both guards look at the path itself (lstat) and succeed when it does not exist.
// ensure_real_dir: a directory passes; "refusing symlink directory: {path}" for a symbolic
// link, "path is not a directory: {path}" for anything else.
Result<> ensure_real_dir(const std::filesystem::path& path);
// ensure_regular_file: a regular file passes; "refusing symlink: {path}" for a symbolic link,
// "refusing non-regular file: {path}" for anything else.
Result<> ensure_regular_file(const std::filesystem::path& path);

// Creates a directory with its missing parents, asking for mode 0777 so that the file-creation
// mask applies; an existing directory is no error.
Result<> create_dir_all(const std::filesystem::path& path);

// Sets a path's mode exactly (not subject to the file-creation mask).
Result<> set_mode(const std::filesystem::path& path, unsigned mode);

// ensure_real_dir, create_dir_all, then mode 0700.
Result<> prepare_private_dir(const std::filesystem::path& path);

// Replaces the target's content with the bytes in one step: a new temporary file
// "." + name + ".tmp." + a version-4 UUID beside the target, mode 0600 set on the open file,
// written, flushed to disk and renamed over the target. On any failure the temporary is removed
// and the target keeps its old content. Errors: "path has no parent directory", the guards'
// texts for the directory and the target, "failed to write whole buffer", or the system's.
Result<> write_private_file_atomic(const std::filesystem::path& target, std::string_view name,
                                   std::span<const std::uint8_t> bytes);

// The whole content of a file opened with O_RDONLY | O_CLOEXEC and the extra open flags, or
// the errno value of the failed open or read.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                int extra_open_flags = 0);

// A new random version-4 UUID in lower-case hyphenated form (36 characters), from the
// operating system's random source. Error: the random source's text.
Result<std::string> new_uuid_v4();

} // namespace pellora::device
