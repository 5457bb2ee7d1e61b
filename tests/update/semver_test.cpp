// Semantic versions: what is one, and which of two is newer.
#include <gtest/gtest.h>

#include "update/semver.hpp"

namespace pellora::update {
namespace {

TEST(SemanticVersion, ValidAndInvalidTexts) {
    // Leading zeros are allowed in build metadata (+0123) but not in a numeric pre-release part
    // (-01, below). The last text has a major number too big for 64 bits, so the parser must not
    // depend on fitting it into an integer.
    for (const char* valid :
         {"0.1.8", "1.0.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
          "1.0.0-x.7.z.92", "1.0.0-x-y-z.--", "1.0.0+20130313", "1.0.0-beta+exp.sha.5114f85",
          "1.0.0+0123", "1.0.0-rc.1+build.1", "99999999999999999999999.0.0"})
        EXPECT_TRUE(parse_version(valid)) << valid;
    for (const char* invalid :
         {"",         "1",          "1.2",       "1.2.3.4",          "v1.2.3", " 1.2.3",
          "1.2.3 ",   "01.2.3",     "1.02.3",    "1.2.03",           "1.2.3-", "1.2.3+",
          "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b",       "-1.2.3", "1.2.-3",
          "1..3",     "a.b.c",      "1.2.3-ß",   "1.2.3+build+again"})
        EXPECT_FALSE(parse_version(invalid)) << invalid;
}

TEST(SemanticVersion, Precedence) {
    // Each version is of lower precedence than the next one.
    const char* ascending[] = {
        "0.1.7",      "0.1.8-alpha",  "0.1.8-alpha.1", "0.1.8-alpha.beta",
        "0.1.8-beta", "0.1.8-beta.2", "0.1.8-beta.11", "0.1.8-rc.1",
        "0.1.8",      "0.1.9",        "0.1.10",        "0.2.0",
        "1.0.0",      "2.0.0",        "10.0.0",        "100000000000000000000.0.0",
    };
    // The bound is i + 1 because each step reads two entries: 16 versions give 15 neighbouring
    // pairs.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto lower = parse_version(ascending[i]).value();
        const auto higher = parse_version(ascending[i + 1]).value();
        EXPECT_EQ(compare_versions(lower, higher), std::strong_ordering::less)
            << ascending[i] << " < " << ascending[i + 1];
        // Swapped, to show that the answer turns round with the arguments.
        EXPECT_EQ(compare_versions(higher, lower), std::strong_ordering::greater)
            << ascending[i + 1] << " > " << ascending[i];
    }
    // Build metadata plays no part.
    EXPECT_EQ(compare_versions(parse_version("1.2.3+a").value(), parse_version("1.2.3+b").value()),
              std::strong_ordering::equal);
    // The same holds when a pre-release part is present and only one side has metadata.
    EXPECT_EQ(compare_versions(parse_version("1.2.3-rc.1+x").value(),
                               parse_version("1.2.3-rc.1").value()),
              std::strong_ordering::equal);
}

} // namespace
} // namespace pellora::update
