/*
 * Parses version texts into their parts and orders them by precedence. parse_version cuts from the
 * right, build metadata first and then the pre-release, until the three numbers remain. The
 * comparisons rely on what it guarantees: numbers without leading zeros and identifiers that are
 * not empty. No part is converted to an integer, so length sets no limit.
 */
#include "update/semver.hpp"

#include <algorithm>

namespace pellora::update {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Also true for an empty text, which is why is_number tests for that separately.
bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_digit);
}

// A numeric part: digits only, and no leading zero unless it is "0".
bool is_number(std::string_view text) {
    return !text.empty() && all_digits(text) && (text.size() == 1 || text[0] != '0');
}

// Splits on '.'; every identifier must be non-empty and made of [0-9A-Za-z-].
std::optional<std::vector<std::string>> identifiers(std::string_view text) {
    std::vector<std::string> out;
    // The last part has no dot after it, and substr up to npos takes the rest. "rc.1" gives "rc"
    // and "1"; "rc." leaves an empty text for the next round, which is refused.
    while (true) {
        const auto dot = text.find('.');
        const auto part = text.substr(0, dot);
        if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char))
            return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos)
            return out;
        text.remove_prefix(dot + 1);
    }
}

// Two numbers without leading zeros: the longer is larger, equal lengths compare as text.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
    // "10" ranks above "9" by its length, although it would rank below as text.
    if (a.size() != b.size())
        return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::string& a, const std::string& b) {
    // This gives 2 < 11 < "alpha" < "beta"; "1a" is not all digits and counts as alphanumeric.
    const bool a_number = all_digits(a);
    const bool b_number = all_digits(b);
    if (a_number && b_number)
        return compare_numbers(a, b);
    // Numeric identifiers rank below alphanumeric ones; the latter compare in ASCII order.
    if (a_number != b_number)
        return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

} // namespace

std::optional<Version> parse_version(std::string_view text) {
    Version version;
    // The '+' has to be cut first, because build metadata may itself contain '-': in 1.0.0+a-b
    // there is no pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        const auto build = text.substr(plus + 1);
        if (!identifiers(build))
            return std::nullopt;
        version.build = std::string(build);
        text = text.substr(0, plus);
    }
    // Only the first '-' separates; later ones belong to the identifiers, so 1.0.0-a-b has the
    // single identifier "a-b".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1));
        if (!pre)
            return std::nullopt;
        // Leading zeros are refused in numeric pre-release identifiers alone: 1.0.0-01 fails,
        // while 1.0.0-0a and 1.0.0+01 pass.
        for (const auto& identifier : *pre)
            if (all_digits(identifier) && !is_number(identifier))
                return std::nullopt;
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::string* parts[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos))
            return std::nullopt;
        const auto part = text.substr(0, dot);
        if (!is_number(part))
            return std::nullopt;
        *parts[i] = std::string(part);
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return version;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    for (auto part : {&Version::major, &Version::minor, &Version::patch})
        if (const auto order = compare_numbers(a.*part, b.*part); order != 0)
            return order;
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // Equal means equal precedence, not the same text: 1.0.0+a and 1.0.0+b end here.
        if (a.pre_release.empty() == b.pre_release.empty())
            return std::strong_ordering::equal;
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    const auto common = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < common; ++i)
        if (const auto order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0)
            return order;
    // When the shared identifiers are equal, the longer list ranks higher: 1.0.0-rc is below
    // 1.0.0-rc.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

} // namespace pellora::update
