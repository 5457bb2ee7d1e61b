// Semantic versions (major.minor.patch, an optional pre-release after '-', optional build
// metadata after '+') and their precedence. A release is newer exactly when its version is
// valid and of higher precedence than the running one.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellora::update {

struct Version {
    // Decimal digits without leading zeros, kept as text so no number is too large.
    std::string major, minor, patch;
    // Pre-release identifiers; empty for a release.
    std::vector<std::string> pre_release;
    // Build metadata; plays no part in precedence.
    std::string build;
};

// The version, or nothing when the text is not a semantic version (no leading 'v', no blanks).
std::optional<Version> parse_version(std::string_view text);

// Precedence: build metadata is ignored, a pre-release ranks below its release.
std::strong_ordering compare_versions(const Version& a, const Version& b);

} // namespace pellora::update
