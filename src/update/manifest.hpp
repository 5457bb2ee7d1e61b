// The release manifest at the update endpoint: a JSON object with `version`, `url` and
// `signature` (each a string), and optionally `notes` and `pub_date` (strings or null).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace pellora::update {

struct ReleaseManifest {
    std::string version;
    // Where the package is downloaded from.
    std::string url;
    // The package's minisign signature file, base64-encoded.
    std::string signature;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// Reads the manifest with the reader of outside JSON. The error names the key that is missing
// or of the wrong type: "the release manifest has no string `signature`".
Result<ReleaseManifest> read_release_manifest(std::string_view text);

} // namespace pellora::update
