// The concurrency hint: how many pieces of parallel work the web user interface should allow
// itself, from the machine's memory. 2 with at most 8192 MiB (counted in whole MiB), else 3;
// 3 whenever the amount cannot be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace pellora::app {

// The hint from the text of a meminfo file: its first "MemTotal:" line decides.
std::uint8_t concurrency_hint_from_meminfo(std::string_view text);

// Reads the file (normally "/proc/meminfo") and computes the hint; 3 when it cannot be read or
// is not UTF-8.
std::uint8_t compute_concurrency_hint(const std::filesystem::path& meminfo = "/proc/meminfo");

// The hint of this process: computed on first use, at most once, then kept.
std::uint8_t concurrency_hint();

} // namespace pellora::app
