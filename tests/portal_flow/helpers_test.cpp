// The fill's small pieces that need no runtime: the keyed hash of a released login and the
// choice and acceptance of the page PDF.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "portal/flow/login_hash.hpp"
#include "portal/flow/page_pdf.hpp"
#include "support/desktop_fixture.hpp"

namespace pellora::portal {
namespace {

namespace fs = std::filesystem;

// A plain SipHash with chosen rounds, written from the paper, as the oracle.
std::uint64_t rotl(std::uint64_t x, int b) {
    // The count must lie between 1 and 63. With 0 the right shift would be by 64, which is
    // undefined for a 64-bit value. The calls below use 13 to 32.
    return (x << b) | (x >> (64 - b));
}

// The round counts are parameters so that one body can be checked against the published 2-4
// vectors and then serve as the 1-3 oracle.
std::uint64_t reference_siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                                const std::vector<std::uint8_t>& m) {
    // These are SipHash's own start constants. k0 goes into v0 and v2, k1 into v1 and v3.
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1,
                  v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    auto round = [&] {
        v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
        v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
    };
    // The length rounded down to a multiple of 8: 15 bytes give 8, which leaves 7 for the last
    // word.
    const std::size_t full = m.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) {
        // Bytes are joined from the highest index down, so the first byte ends up lowest. This
        // gives the little-endian word on a machine of either byte order.
        std::uint64_t word = 0;
        for (int j = 7; j >= 0; --j)
            word = (word << 8) | m[i + static_cast<std::size_t>(j)];
        v3 ^= word;
        for (int r = 0; r < c_rounds; ++r)
            round();
        v0 ^= word;
    }
    // The last word is mixed in even when no bytes are left over. Its top byte is the length
    // modulo 256 and the tail fills the lower seven. For the bytes 00 to 0e it is
    // 0x0f0e0d0c0b0a0908.
    std::uint64_t last = static_cast<std::uint64_t>(m.size() & 0xff) << 56;
    for (std::size_t j = full; j < m.size(); ++j)
        last |= static_cast<std::uint64_t>(m[j]) << (8 * (j - full));
    v3 ^= last;
    for (int r = 0; r < c_rounds; ++r)
        round();
    v0 ^= last;
    v2 ^= 0xff;
    for (int r = 0; r < d_rounds; ++r)
        round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// A byte 0xFF follows each part, a value that does not occur in UTF-8. So "ab" with "c" gives 61
// 62 FF 63 FF, while "a" with "bc" gives 61 FF 62 63 FF.
std::vector<std::uint8_t> login_bytes(const std::string& user, const std::string& password) {
    std::vector<std::uint8_t> bytes(user.begin(), user.end());
    bytes.push_back(0xFF);
    bytes.insert(bytes.end(), password.begin(), password.end());
    bytes.push_back(0xFF);
    return bytes;
}

TEST(LoginHash, IsSipHashOneThreeOverTheSeparatedPair) {
    // The oracle itself, against the published SipHash-2-4 vectors (key 00..0f).
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    EXPECT_EQ(reference_siphash(2, 4, k0, k1, {}), 0x726fdb47dd0e0e31ULL);
    std::vector<std::uint8_t> fifteen;
    for (std::uint8_t i = 0; i < 15; ++i)
        fifteen.push_back(i);
    EXPECT_EQ(reference_siphash(2, 4, k0, k1, fifteen), 0xa129ca6149be45e5ULL);

    // The lengths take different paths through the hash: the empty pair is just two separators and
    // has no full word, and "alice" gives 20 bytes, two full words and four left over.
    struct Case {
        std::uint64_t keys[2];
        std::string user, password;
    } cases[] = {
        {{k0, k1}, "", ""},
        {{1, 2}, "alice", "correct horse"},
        {{0xdeadbeefcafef00dULL, 0x0123456789abcdefULL},
         "a-much-longer-user@example.org",
         "pässwörd with ünïcode and 24+ bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(released_login_hash(c.keys, c.user, c.password),
                  reference_siphash(1, 3, c.keys[0], c.keys[1], login_bytes(c.user, c.password)));
    }
}

TEST(LoginHash, TellsPairsAndKeysApart) {
    const std::uint64_t keys[2] = {11, 12};
    const std::uint64_t other_keys[2] = {12, 11};
    const auto base = released_login_hash(keys, "ab", "c");
    EXPECT_EQ(base, released_login_hash(keys, "ab", "c"));
    EXPECT_NE(base, released_login_hash(keys, "a", "bc")) << "the separator keeps them apart";
    EXPECT_NE(base, released_login_hash(keys, "ab", "d"));
    EXPECT_NE(base, released_login_hash(other_keys, "ab", "c"));
}

class PagePdfChoice : public ::testing::Test {
  protected:
    // mkdtemp writes the chosen name into its argument, so the pattern must be a writable array
    // and not a pointer to a literal.
    void SetUp() override {
        char pattern[] = "/tmp/pellora-pdf-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }
    void touch(const std::string& name) { pellora::testing::write_file(folder / name, "x"); }
    fs::path folder;
};

TEST_F(PagePdfChoice, TakesTheFirstNameWithoutAnEntry) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> dangling_links;
        const char* expected;
    } cases[] = {
        {"nothing there", {}, {}, "Case.PDF"},
        {"the name taken", {"Case.PDF"}, {}, "Case (1).PDF"},
        {"a dangling link counts as taken", {}, {"Case.PDF"}, "Case (1).PDF"},
        {"two taken", {"Case.PDF", "Case (1).PDF"}, {}, "Case (2).PDF"},
        {"a gap is used", {"Case.PDF", "Case (2).PDF"}, {}, "Case (1).PDF"},
    };
    // The cases share one folder, so each ends by emptying it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& file : c.files)
            touch(file);
        // The link's target does not exist. A check that follows links would call the name free,
        // although the entry is there.
        for (const auto& link : c.dangling_links)
            fs::create_symlink(folder / "nowhere", folder / link);
        const auto chosen = choose_page_pdf_path({folder, "Case.PDF"});
        ASSERT_TRUE(chosen);
        EXPECT_EQ(*chosen, folder / c.expected);
        EXPECT_FALSE(fs::exists(*chosen)) << "nothing is created";
        // fs::remove deletes a link itself and does not follow it, so dangling links go too.
        for (const auto& entry : fs::directory_iterator(folder))
            fs::remove(entry.path());
    }
}

// The plain name and the numbers 1 to 999 make 1000 candidates. With all of them taken there is no
// result; freeing number 640 makes exactly that one the answer, which shows that the search
// reaches that far.
TEST_F(PagePdfChoice, NoneWhenEveryCandidateIsTaken) {
    touch("p.pdf");
    for (int i = 1; i < 1000; ++i)
        touch("p (" + std::to_string(i) + ").pdf");
    EXPECT_FALSE(choose_page_pdf_path({folder, "p.pdf"}));
    fs::remove(folder / "p (640).pdf");
    EXPECT_EQ(choose_page_pdf_path({folder, "p.pdf"}), folder / "p (640).pdf");
}

// Two conditions must both hold: at least one page, and a path ending in ".pdf" in either case.
// ".pdf" alone passes, while "pdf" lacks the dot and "page.pdf.txt" has the ending in the wrong
// place.
TEST(PagePdfAcceptance, NeedsPagesAndAPdfEnding) {
    struct Case {
        PagePdf pdf;
        bool kept;
    } cases[] = {
        {{"/s/page.pdf", 1}, true},   {{"/s/PAGE.PDF", 3}, true},
        {{".pdf", 1}, true},          {{"pdf", 1}, false},
        {{"/s/page.pdf", 0}, false},  {{"/s/page.pdf.txt", 2}, false},
        {{"/s/page.pdfx", 2}, false}, {{"", 2}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page_pdf_acceptable(c.pdf), c.kept) << c.pdf.path << " " << c.pdf.pages;
}

} // namespace
} // namespace pellora::portal
