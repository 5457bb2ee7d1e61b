// Small file and path helpers shared by the save folder and the downloads.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "base/fd.hpp"
#include "base/result.hpp"

namespace pellora::save {

// The error of a path that holds a NUL byte, which no system call can take.
inline constexpr std::string_view k_nul_in_path = "file name contained an unexpected NUL byte";

// The names of a path's components, without the empty name a trailing slash leaves.
inline std::vector<std::string> path_components(const std::filesystem::path& path) {
    std::vector<std::string> names;
    for (const auto& part : path)
        if (!part.empty())
            names.push_back(part.native());
    return names;
}

// When the path equals the base or lies below it, compared component by component (so /home/ann
// contains /home/ann/Out but not /home/annex), the rest of the path's components; else nothing.
inline std::optional<std::vector<std::string>> components_below(const std::filesystem::path& path,
                                                                const std::filesystem::path& base) {
    auto names = path_components(path);
    const auto base_names = path_components(base);
    if (base_names.size() > names.size())
        return std::nullopt;
    for (std::size_t i = 0; i < base_names.size(); ++i)
        if (names[i] != base_names[i])
            return std::nullopt;
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(base_names.size()));
    return names;
}

// Writes every byte, continuing short writes and retrying interrupted ones.
inline Result<> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error());
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace pellora::save
