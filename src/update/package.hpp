// Installing an update package: a gzip-compressed tar archive of the installed program's
// directory (its files side by side: the executable, and `travik-runtime` when it ships).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/result.hpp"

namespace pellora::update {

struct InstallTarget {
    // The directory the program is installed in.
    std::filesystem::path directory;
    // The file name of the installed executable in that directory.
    std::string executable;
};

// Unpacks the package into a private staging directory beside the installed files and flushes
// it to disk, then moves each file over its installed counterpart by rename, the executable
// last. Only regular files at the top of the archive are taken (a "./" prefix is fine); an
// absolute path, "..", a file below a folder, a link, a device or any other special entry is
// refused, and so is a package without the executable. Whatever fails, the installed files are
// left as they were and the staging directory is removed. Blocking.
Result<> install_package(const InstallTarget& target, std::span<const std::uint8_t> package);

} // namespace pellora::update
