/*
 * Checks that secret containers zero their whole allocation, spare capacity included, before it is
 * freed. An observer function is handed each released buffer, scans it for nonzero bytes and
 * stores size and verdict in a list that the fixture owns and publishes through a global pointer.
 * The fixture tests cause releases by wiping, growing, moving or leaving scopes and then inspect
 * that list. Two plain tests at the end check ordinary strings and raw ranges without the
 * observer.
 */
#include "base/secret.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace pellora {
namespace {

struct Release {
    std::size_t size = 0;
    bool all_zero = false;
};

// record_release is a free function without a fixture argument, so it reaches the running test's
// list through this pointer; null means that nothing is recorded.
std::vector<Release>* g_releases = nullptr;

void record_release(const void* data, std::size_t size) {
    if (!g_releases)
        return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // A release of zero bytes counts as all zero; a single nonzero byte makes the verdict false
    // for good.
    bool zero = true;
    for (std::size_t i = 0; i < size; ++i)
        zero = zero && bytes[i] == 0;
    g_releases->push_back({size, zero});
}

// Records every secret allocation released while a test runs, with whether it was all zero.
class SecretTest : public testing::Test {
  protected:
    void SetUp() override {
        g_releases = &m_releases;
        set_wipe_observer(&record_release);
    }
    void TearDown() override {
        // The fixture's list is destroyed after TearDown, so both hooks must be gone by then, or a
        // later release would write into a dead vector.
        set_wipe_observer(nullptr);
        g_releases = nullptr;
    }
    void expect_all_released_zero(std::size_t at_least) {
        // Without this minimum the loop below would pass on an empty list.
        EXPECT_GE(m_releases.size(), at_least);
        for (const auto& release : m_releases)
            EXPECT_TRUE(release.all_zero) << "allocation of " << release.size << " bytes";
    }
    std::vector<Release> m_releases;
};

TEST_F(SecretTest, WipeSecretStringZeroesContentsAndSpareCapacity) {
    struct Case {
        const char* name;
        std::size_t reserve;
        std::string_view text;
    };
    const std::vector<Case> cases = {
        {"length equals capacity", 0, "exactly-sized secret"},
        {"spare capacity", 256, "short secret"},
        {"empty with spare capacity", 64, ""},
    };
    for (const auto& c : cases) {
        // Cleared before the secret is built, so the count of one further down also proves that
        // reserve and append released nothing.
        m_releases.clear();
        SecretString secret;
        secret.reserve(c.reserve);
        secret.append(c.text);
        if (c.reserve == 0) {
            ASSERT_EQ(secret.size(), secret.capacity()) << c.name;
        }
        // Must be read before the move, after which secret no longer owns the buffer.
        const std::size_t capacity = secret.capacity();
        wipe_secret_string(std::move(secret));
        ASSERT_EQ(m_releases.size(), 1u) << c.name;
        EXPECT_EQ(m_releases[0].size, capacity) << c.name;
        EXPECT_TRUE(m_releases[0].all_zero) << c.name;
    }
}

TEST_F(SecretTest, SpareCapacityHoldingOldContentsIsWiped) {
    SecretString secret("a fairly long secret value that fills the buffer");
    const std::size_t capacity = secret.capacity();
    secret = SecretString("ab"); // the old buffer is freed by the move assignment
    secret.append("cd");
    {
        SecretString copy("0123456789");
        copy = secret; // copy assignment into a larger buffer keeps stale bytes as spare capacity
        EXPECT_EQ(copy.view(), "abcd");
    }
    wipe_secret_string(std::move(secret));
    // At least the long buffer, the one of copy and the final one; growing from "ab" to "abcd" may
    // add another.
    expect_all_released_zero(3);
    EXPECT_EQ(m_releases.front().size, capacity);
}

TEST_F(SecretTest, GrowthReleasesOldBuffersWiped) {
    SecretString secret;
    for (int i = 0; i < 1000; ++i)
        secret.push_back(static_cast<char>('a' + i % 26));
    SecretBytes bytes;
    // Setting the lowest bit keeps each byte nonzero, so an old buffer that was not wiped cannot
    // pass as zero.
    for (int i = 0; i < 1000; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i | 1));
    const std::size_t before = m_releases.size();
    EXPECT_GT(before, 2u); // both containers reallocated on the way
    wipe_secret_string(std::move(secret));
    wipe_secret_bytes(std::move(bytes));
    // Each container still held one buffer, so the two wipes add exactly two releases.
    EXPECT_EQ(m_releases.size(), before + 2);
    expect_all_released_zero(before + 2);
}

TEST_F(SecretTest, WipeSecretBytesZeroesWholeAllocation) {
    SecretBytes bytes(10, 0xCD);
    bytes.reserve(100);
    bytes.resize(50, 0xEF);
    bytes.resize(20); // bytes 20..49 still hold 0xEF as spare capacity
    // Drops the record of the ten-byte buffer that reserve replaced.
    m_releases.clear();
    wipe_secret_bytes(std::move(bytes));
    ASSERT_EQ(m_releases.size(), 1u);
    EXPECT_EQ(m_releases[0].size, 100u);
    EXPECT_TRUE(m_releases[0].all_zero);
}

TEST_F(SecretTest, EveryWayOutOfAScopeWipes) {
    auto early_return = [](bool leave) {
        SecretString secret("returned early");
        if (leave)
            return 1;
        secret.append(" or not");
        return 2;
    };
    EXPECT_EQ(early_return(true), 1);
    auto throwing = [] {
        SecretBytes key(32, 0x5A);
        SecretString line("{\"token\":\"abc\"}");
        throw std::runtime_error("failed");
    };
    EXPECT_THROW(throwing(), std::runtime_error);
    // The string of the early return, then key and line, destroyed while the exception unwinds.
    expect_all_released_zero(3);
}

TEST_F(SecretTest, MovedFromSecretsOwnNothing) {
    SecretString secret("moved secret");
    SecretString other(std::move(secret));
    EXPECT_EQ(other.view(), "moved secret");
    m_releases.clear();
    wipe_secret_string(std::move(secret)); // the moved-from object has no allocation
    EXPECT_TRUE(m_releases.empty());
    wipe_secret_string(std::move(other));
    expect_all_released_zero(1);
}

TEST(WipeStdString, ZeroesTheBufferThatStaysAndEmptiesTheString) {
    // In libstdc++ 15 characters still fit inside the string object and 16 do not.
    for (std::size_t length : {5u, 15u, 16u, 200u}) {
        std::string text(length, 'S');
        // The old address is read again only if text still uses it, since a freed heap buffer must
        // not be touched.
        const char* data = text.data();
        const std::size_t capacity = text.capacity();
        wipe_std_string(text);
        EXPECT_TRUE(text.empty());
        // A short string lives inside the object, so its buffer stays and must read zero.
        if (text.data() == data) {
            for (std::size_t i = 0; i < capacity; ++i)
                ASSERT_EQ(data[i], '\0') << length;
        }
    }
}

TEST(SecureZero, ZeroesTheRange) {
    unsigned char buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), 0xFF);
    // Clears buffer[4] to buffer[11]; the 0xFF bytes on both sides reveal a write outside the
    // range.
    secure_zero(buffer + 4, 8);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(buffer[i], (i >= 4 && i < 12) ? 0 : 0xFF) << i;
    secure_zero(nullptr, 0);
}

} // namespace
} // namespace pellora
