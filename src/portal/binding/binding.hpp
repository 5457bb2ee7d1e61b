// The Travik account binding reference: a random reference per user id that stays the same on
// this installation. It is made once and kept in a small file of the application data
// directory; a damaged file is replaced by a new reference. Nothing is cached in memory.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "async/asio.hpp"
#include "base/result.hpp"

namespace pellora::portal {

// A reference is this prefix followed by 64 lower-case hexadecimal digits (32 random bytes).
inline constexpr std::string_view k_binding_prefix = "travik_account_binding:";
inline constexpr std::size_t k_binding_ref_length = k_binding_prefix.size() + 64;

// The folder of the binding files inside the application data directory.
inline constexpr std::string_view k_binding_dir = "travik-binding";

// The binding file's name for a user id: the first 32 characters of the lower-case hexadecimal
// SHA-256 digest of the id's bytes, so any id (empty, with slashes, with NUL bytes) names one
// plain file inside the folder.
std::string binding_file_name(std::string_view user_id);

// True when the content, without Unicode white space at both ends, is a binding reference. Bytes
// that are not UTF-8 are not.
bool is_valid_binding_content(std::string_view content);

// Blocking job: the reference stored for the user id under the application data directory, or a
// new one stored there. A valid file is returned trimmed and left as it is; an invalid one is
// removed and replaced. A new file appears complete (never partly written) with mode 0600; when
// another process stores one first, its trimmed content is returned. Errors: the operating
// system's text of the failure, such as "Is a directory (os error 21)" when a directory stands
// where the file belongs. A failing random source ends the job abnormally.
Result<std::string> read_or_create_binding_ref(const std::filesystem::path& app_data_dir,
                                               std::string_view user_id);

// The command body: resolves the application data directory of the identifier ("unknown path"
// when it cannot be) and runs read_or_create_binding_ref on the blocking pool. A job that ended
// abnormally answers the runtime's description of its failure.
async::Task<Result<std::string>> travik_binding_ref(std::string identifier, std::string user_id);

} // namespace pellora::portal
