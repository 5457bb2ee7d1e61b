/*
 * Checks that PELLORA_TRY yields the value or hands the error text to the caller, and that an
 * errno value becomes its message plus number.
 */
#include "base/result.hpp"

#include <cerrno>
#include <gtest/gtest.h>

#include "support/result_matchers.hpp"

namespace pellora {
namespace {

Result<int> parse_positive(int value) {
    if (value <= 0)
        return fail("not positive");
    return value;
}

Result<int> doubled(int value) {
    const int checked = PELLORA_TRY(parse_positive(value));
    return checked * 2;
}

TEST(Result, TryPropagatesTheErrorTextAndYieldsTheValue) {
    EXPECT_EQ(doubled(21), 42);
    ASSERT_FALSE(doubled(-1));
    EXPECT_ERROR(doubled(-1), "not positive");
}

TEST(OsErrorText, MessageFollowedByNumber) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
    errno = EEXIST;
    EXPECT_EQ(last_os_error(), "File exists (os error 17)");
    // The message for an unknown number depends on the C library, so just the ending is compared.
    EXPECT_TRUE(os_error_text(99999).ends_with(" (os error 99999)"));
}

} // namespace
} // namespace pellora
