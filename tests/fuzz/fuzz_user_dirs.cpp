// The Downloads folder from user-dirs.dirs: any file gives either "unknown path" or an absolute
// folder that is not the home directory itself, and a "$HOME/..." value gives a folder below
// home; a value quoted and escaped the way the desktop's own tool writes it reads back as that
// folder. Each input is written to a real file in a private configuration directory.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "fuzz/fuzz_support.hpp"
#include "paths/paths.hpp"

namespace {

std::filesystem::path g_home;

void write_user_dirs(std::string_view bytes) {
    std::ofstream file(g_home / ".config" / "user-dirs.dirs", std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    PELLORA_FUZZ_CHECK(file.good());
}

// Below home by components: the home directory's own components, then at least one more.
bool strictly_below_home(const std::filesystem::path& path) {
    auto it = path.begin();
    for (const auto& part : g_home) {
        if (it == path.end() || *it != part)
            return false;
        ++it;
    }
    return it != path.end();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/pellora-fuzz-user-dirs-XXXXXX";
    PELLORA_FUZZ_CHECK(::mkdtemp(pattern) != nullptr);
    g_home = pattern;
    std::filesystem::create_directories(g_home / ".config");
    ::setenv("HOME", g_home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // The directory is removed when the run ends, however it ends but by a signal.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_home, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pellora;
    fuzz::InputReader input(data, size);
    const std::uint8_t mode = input.byte();

    if (mode % 2 == 0) {
        const std::string_view bytes = input.rest();
        write_user_dirs(bytes);
        const auto folder = paths::download_dir();
        if (!folder) {
            PELLORA_FUZZ_CHECK(folder.error() == "unknown path");
            return 0;
        }
        PELLORA_FUZZ_CHECK(folder->is_absolute());
        PELLORA_FUZZ_CHECK(folder->lexically_normal() != g_home.lexically_normal());
        // A folder path holding a NUL cannot be looked at: the system would see a shorter one.
        PELLORA_FUZZ_CHECK(folder->native().find('\0') == std::string::npos);
        return 0;
    }

    // One value, quoted and with '"', '\\', '`' and '$' escaped, after other lines.
    const std::string_view wanted = input.until('\n');
    const bool below_home = mode & 0x02;
    if (wanted.find('\0') != std::string_view::npos || (!below_home && !wanted.starts_with('/')) ||
        (below_home && wanted.find_first_not_of('/') == std::string_view::npos))
        return 0;
    std::string file = "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n";
    file += below_home ? "XDG_DOWNLOAD_DIR=\"$HOME/" : "XDG_DOWNLOAD_DIR=\"";
    for (const char c : wanted) {
        if (c == '"' || c == '\\' || c == '`' || c == '$')
            file += '\\';
        file += c;
    }
    file += "\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n";
    write_user_dirs(file);
    const auto folder = paths::download_dir();
    PELLORA_FUZZ_CHECK(folder.has_value());
    if (below_home) {
        PELLORA_FUZZ_CHECK(strictly_below_home(*folder));
        PELLORA_FUZZ_CHECK(
            folder->native().ends_with(wanted.substr(wanted.find_first_not_of('/'))));
    } else {
        PELLORA_FUZZ_CHECK(folder->native() == wanted);
    }
    return 0;
}
