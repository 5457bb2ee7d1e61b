// Small vocabulary types shared by every layer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pellora {

using Bytes = std::vector<std::uint8_t>;

// Header name and value pairs in the order they were given.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

} // namespace pellora
