// Assertions on a std::expected result that read its error only when it holds one:
//
//     EXPECT_ERROR(read_json(text), "JSON starts with a byte-order mark");
//     ASSERT_ERROR(result, ::testing::HasSubstr("(os error 2)")) << "more context";
//
// The second argument is the expected error or a matcher for it. A result that holds a value
// fails the assertion and shows that value; reading `.error()` of such a result instead is
// undefined behaviour and may crash the whole test program.
#pragma once

#include <expected>
#include <sstream>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Not pellora::testing: a file that declares that namespace hides gmock's ::testing from tests
// that write testing::HasSubstr inside namespace pellora.
namespace pellora::test_support {

// The predicate formatter behind EXPECT_ERROR and ASSERT_ERROR.
template <class T, class E, class M>
::testing::AssertionResult error_matches(const char* result_text, const char* expected_text,
                                         const std::expected<T, E>& result, const M& expected) {
    const auto matcher = ::testing::MatcherCast<const E&>(expected);
    std::ostringstream wanted;
    matcher.DescribeTo(&wanted);
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    if (result.has_value()) {
        failure << result_text << " holds a value, not an error that " << wanted.str();
        if constexpr (!std::is_void_v<T>)
            failure << "\n  the value: " << ::testing::PrintToString(*result);
        return failure;
    }
    ::testing::StringMatchResultListener listener;
    if (matcher.MatchAndExplain(result.error(), &listener))
        return ::testing::AssertionSuccess();
    failure << "the error of " << result_text << " is " << ::testing::PrintToString(result.error())
            << ", not an error that " << wanted.str() << " (" << expected_text << ")";
    if (!listener.str().empty())
        failure << ", " << listener.str();
    return failure;
}

} // namespace pellora::test_support

#define EXPECT_ERROR(result, expected)                                                             \
    EXPECT_PRED_FORMAT2(::pellora::test_support::error_matches, result, expected)
#define ASSERT_ERROR(result, expected)                                                             \
    ASSERT_PRED_FORMAT2(::pellora::test_support::error_matches, result, expected)
