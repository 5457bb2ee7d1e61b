/*
 * Checks the helpers that turn random bytes into hex ids and tokens. Some tests run on the
 * operating system's source; others swap in small functions with known behaviour, so that the
 * text, the retries and the failures can be checked exactly. These functions follow the convention
 * of read(): a count of bytes delivered, or -1 with errno set. The source and the call counter are
 * global, so the fixture resets the counter before each test and restores the source after it.
 */
#include "base/random.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <set>

#include "base/panic.hpp"
#include "base/text.hpp"
#include "base/types.hpp"

namespace pellora {
namespace {

std::atomic<int> g_source_calls{0};

long failing_source(void*, std::size_t) {
    ++g_source_calls;
    // A lasting error, unlike EINTR: the caller has to give up here and not try again.
    errno = EIO;
    return -1;
}

long counting_source(void* buffer, std::size_t length) {
    ++g_source_calls;
    std::memset(buffer, 0xAB, length);
    return static_cast<long>(length);
}

// Hands out at most three bytes a call and is interrupted every other call, so a filler has to
// continue short reads and retry interrupted ones.
long stuttering_source(void* buffer, std::size_t length) {
    // The counter is read before it is raised, so the first call is number 0 and delivers; the odd
    // ones fail.
    const int call = g_source_calls++;
    if (call % 2 == 1) {
        errno = EINTR;
        return -1;
    }
    const std::size_t n = std::min<std::size_t>(length, 3);
    for (std::size_t i = 0; i < n; ++i)
        static_cast<unsigned char*>(buffer)[i] = static_cast<unsigned char>(0x10 + call + i);
    return static_cast<long>(n);
}

long exhausted_source(void*, std::size_t) {
    ++g_source_calls;
    // Zero means that no more data will come. A filler that took it for a short read would loop
    // forever.
    return 0;
}

// Restores the operating system's source however a test ends.
class RandomTest : public testing::Test {
  protected:
    void SetUp() override { g_source_calls = 0; }
    void TearDown() override { set_random_source_for_testing(nullptr); }
};

bool is_lower_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST_F(RandomTest, HexIdHasTwoLowerCaseDigitsPerByte) {
    for (std::size_t bytes : {1u, 4u, 8u, 16u, 32u, 300u}) {
        const auto id = random_hex_id(bytes);
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(id->size(), 2 * bytes);
        EXPECT_TRUE(is_lower_hex(*id)) << *id;
    }
}

TEST_F(RandomTest, ZeroBytesGiveEmptyTextWithoutReadingTheSource) {
    // A source that fails on every call makes a needless read visible: as an error from
    // random_hex_id and as a panic from os_random_hex.
    set_random_source_for_testing(&failing_source);
    EXPECT_EQ(random_hex_id(0), "");
    EXPECT_EQ(os_random_hex(0), "");
    EXPECT_EQ(g_source_calls, 0);
}

TEST_F(RandomTest, HexEncodingOfTheSourceBytes) {
    set_random_source_for_testing(&counting_source);
    EXPECT_EQ(random_hex_id(3), "ababab");
}

TEST_F(RandomTest, ShortAndInterruptedReadsAreContinued) {
    set_random_source_for_testing(&stuttering_source);
    // Calls 0, 2, 4 deliver 3 bytes each (0x10.., 0x12.., 0x14..); 1 and 3 are interrupted.
    EXPECT_EQ(random_hex_id(8), "101112121314"
                                "1415");
    // Eight bytes need 3, 3 and 2 from the calls that deliver, with an interrupted call after each
    // of the first two, which makes five.
    EXPECT_EQ(g_source_calls, 5);
}

TEST_F(RandomTest, FailingOrExhaustedSourceIsAnError) {
    // A hard error and an exhausted source must give the same text from all three functions that
    // return an error.
    for (RandomSource source : {&failing_source, &exhausted_source}) {
        set_random_source_for_testing(source);
        const auto id = random_hex_id(4);
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error(), "secure random unavailable");
        const auto token = random_token();
        ASSERT_FALSE(token);
        EXPECT_EQ(token.error(), "secure random unavailable");
        const auto secret = random_secret_token();
        ASSERT_FALSE(secret);
        EXPECT_EQ(secret.error(), "secure random unavailable");
    }
}

TEST_F(RandomTest, TokenIs43UrlSafeCharactersOf32Bytes) {
    for (int i = 0; i < 20; ++i) {
        const auto token = random_token();
        ASSERT_TRUE(token);
        // 32 bytes are 256 bits. At 6 bits a character that is 42 full characters and one more for
        // the last 4 bits, 43 in all, with no padding.
        EXPECT_EQ(token->size(), 43u);
        EXPECT_EQ(token->find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << *token;
        const auto decoded = base64url_decode(*token);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size(), 32u);

        const auto secret = random_secret_token();
        ASSERT_TRUE(secret);
        EXPECT_EQ(secret->size(), 43u);
        const auto secret_decoded = base64url_decode(secret->view());
        ASSERT_TRUE(secret_decoded);
        EXPECT_EQ(secret_decoded->size(), 32u);
    }
}

TEST_F(RandomTest, SecretTokenEncodesTheSourceBytes) {
    set_random_source_for_testing(&counting_source);
    // Both kinds of token must be the plain base64url encoding of 32 source bytes.
    const std::string expected(base64url_encode(Bytes(32, 0xAB)));
    EXPECT_EQ(random_secret_token()->view(), expected);
    EXPECT_EQ(random_token(), expected);
}

TEST_F(RandomTest, ConsecutiveValuesDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        seen.insert(*random_hex_id(8));
        seen.insert(*random_token());
        seen.insert(os_random_hex(8));
    }
    // Three values in each of 50 rounds; a single repeat would leave fewer. The shortest carry 64
    // random bits, so a repeat by chance is not a practical concern.
    EXPECT_EQ(seen.size(), 150u);
}

std::string g_panic_text;
void recording_handler(const PanicInfo& info) {
    g_panic_text = std::string(info.payload.value_or(""));
}

TEST_F(RandomTest, OsRandomHexPanicsOnFailure) {
    set_random_source_for_testing(&failing_source);
    set_panic_handler(&recording_handler);
    {
        // With a boundary in scope the panic throws and the process goes on, so the recorded text
        // can be examined afterwards.
        PanicBoundary boundary;
        EXPECT_THROW(os_random_hex(16), PanicUnwind);
    }
    // The fixture restores only the random source, so this test has to put the panic handler back
    // itself.
    set_panic_handler(nullptr);
    EXPECT_TRUE(g_panic_text.starts_with("OS random source")) << g_panic_text;
    EXPECT_NE(g_panic_text.find("secure random unavailable"), std::string::npos) << g_panic_text;
}

TEST_F(RandomTest, OsRandomHexWithoutBoundaryEndsTheProcess) {
    set_random_source_for_testing(&failing_source);
    // The call runs in a child process that has the failing source set as well. No boundary is in
    // scope there, so the panic ends it with code 101.
    EXPECT_EXIT(os_random_hex(8), testing::ExitedWithCode(101), "OS random source");
}

} // namespace
} // namespace pellora
