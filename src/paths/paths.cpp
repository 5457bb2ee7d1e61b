#include "paths/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace pellora::paths {
namespace {

constexpr std::string_view k_unknown_path = "unknown path";

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// The home directory of the current user's entry in the password database.
std::optional<std::filesystem::path> password_database_home() {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 4096;
    std::vector<char> buffer;
    while (true) {
        buffer.resize(size);
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && size < (std::size_t{1} << 20)) {
            size *= 2;
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0')
            return std::nullopt;
        return std::filesystem::path(found->pw_dir);
    }
}

// An XDG base directory variable counts only when it holds an absolute path.
Result<std::filesystem::path> xdg_base_dir(const char* variable, const char* fallback_below_home) {
    if (auto value = env_value(variable); value && !value->empty() && value->front() == '/')
        return std::filesystem::path(*value);
    auto home = PELLORA_TRY(home_dir());
    return home / fallback_below_home;
}

// Reads the value of one line of user-dirs.dirs, `XDG_DOWNLOAD_DIR="..."`. The value must be
// enclosed in double quotes and be either an absolute path or "$HOME/" followed by something;
// inside the quotes a backslash takes the next character literally. Returns the path, or nothing
// when the line does not name a usable folder.
std::optional<std::filesystem::path> parse_download_line(std::string_view line,
                                                         const std::filesystem::path& home) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR";
    auto skip_blanks = [&line] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with(key))
        return std::nullopt;
    line.remove_prefix(key.size());
    skip_blanks();
    if (line.empty() || line.front() != '=')
        return std::nullopt;
    line.remove_prefix(1);
    skip_blanks();
    if (line.empty() || line.front() != '"')
        return std::nullopt;
    line.remove_prefix(1);

    bool below_home = false;
    constexpr std::string_view home_prefix = "$HOME/";
    if (line.starts_with(home_prefix)) {
        below_home = true;
        line.remove_prefix(home_prefix.size());
    } else if (line.empty() || line.front() != '/') {
        return std::nullopt;
    }

    std::string value;
    std::optional<std::string_view> after;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\') {
            if (i + 1 == line.size())
                return std::nullopt;
            value += line[++i];
        } else if (c == '"') {
            after = line.substr(i + 1);
            break;
        } else {
            value += c;
        }
    }
    if (!after)
        return std::nullopt;
    // Only blanks, and then possibly a comment, may follow the closing quote; any other text
    // would make the value something other than the quoted text.
    const auto rest = after->find_first_not_of(" \t\r");
    if (rest != std::string_view::npos && (rest == 0 || (*after)[rest] != '#'))
        return std::nullopt;
    if (below_home) {
        // The rest is a path below the home directory even when it starts with more slashes;
        // joined as it stands, an absolute rest would replace the home directory instead.
        const auto start = value.find_first_not_of('/');
        // "$HOME/" alone names the home directory itself, which is not a Downloads folder.
        if (start == std::string::npos)
            return std::nullopt;
        return home / value.substr(start);
    }
    return std::filesystem::path(value);
}

} // namespace

Result<std::filesystem::path> home_dir() {
    if (auto home = env_value("HOME"); home && !home->empty())
        return std::filesystem::path(*home);
    if (auto home = password_database_home())
        return *home;
    return fail(std::string(k_unknown_path));
}

Result<std::filesystem::path> config_dir() {
    return xdg_base_dir("XDG_CONFIG_HOME", ".config");
}

Result<std::filesystem::path> data_dir() {
    return xdg_base_dir("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> app_config_dir(std::string_view identifier) {
    auto base = PELLORA_TRY(config_dir());
    return base / identifier;
}

Result<std::filesystem::path> app_data_dir(std::string_view identifier) {
    auto base = PELLORA_TRY(data_dir());
    return base / identifier;
}

Result<std::filesystem::path> download_dir() {
    // Without a home directory the desktop names no Downloads folder, absolute or not.
    auto home = home_dir();
    if (!home)
        return fail(std::string(k_unknown_path));
    auto config = config_dir();
    if (!config)
        return fail(std::string(k_unknown_path));
    std::ifstream file(*config / "user-dirs.dirs", std::ios::binary);
    if (!file)
        return fail(std::string(k_unknown_path));
    // Like the shell that sources this file, a later assignment overrides an earlier one.
    std::optional<std::filesystem::path> found;
    std::string line;
    while (std::getline(file, line)) {
        // A path holding a NUL cannot be handed to the system, which would see only the part
        // before it: such a line names no folder.
        if (line.find('\0') != std::string::npos)
            continue;
        if (auto folder = parse_download_line(line, *home))
            found = std::move(folder);
    }
    if (!found)
        return fail(std::string(k_unknown_path));
    return *found;
}

} // namespace pellora::paths
