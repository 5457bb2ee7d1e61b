#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "diagnostics/regexes.hpp"
#include "diagnostics/scrub.hpp"

namespace diag = pellora::diagnostics;

namespace {

// Defined at the end of the file, where it raises its location at a known file and line.
std::source_location location_at_line_42();

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

struct ScrubCase {
    const char* name;
    std::string input;
    std::string expected;
};

} // namespace

// Each case is the result of one application of the passes, and that result is already a fixed
// point, so the bounded scrubber gives the same text.
TEST(DiagnosticsScrub, PassesRewriteWhatTheyShouldAndNothingElse) {
    const std::vector<ScrubCase> cases = {
        // Authorization header or assignment.
        {"header with bearer", "Authorization: Bearer abc.def-123+/=", "Authorization: [redacted]"},
        {"header without bearer", "authorization=xyz", "authorization=[redacted]"},
        {"header in capitals", "AUTHORIZATION :\tBEARER zzz9 rest",
         "AUTHORIZATION :\t[redacted] rest"},
        // Secret-like keys.
        {"json double-quoted token", R"({"access_token":"abc \"q\" 123","n":1})",
         R"({"access_token":"[redacted]","n":1})"},
        {"single-quoted token", "{'token': 'abc def'}", "{'token': '[redacted]'}"},
        {"bare key", "key=hunter2 next", "key=[redacted] next"},
        {"monkey is not a key", "monkey=banana", "monkey=banana"},
        {"refresh_token", "refresh_token=r1 x", "refresh_token=[redacted] x"},
        {"my_api_key", "my_api_key: v2", "my_api_key: [redacted]"},
        {"header-like secret", "X-Secret-Value: abc", "X-Secret-Value: [redacted]"},
        {"private-key", "ssh.private-key = 'k' ok", "ssh.private-key = '[redacted]' ok"},
        {"password", "Password=p@ss,more", "Password=[redacted]"},
        {"unicode case folding", "TO\u212AEN=abc", "TO\u212AEN=[redacted]"},
        {"unterminated quote stays", "token=\"abc", "token=\"abc"},
        // The word bearer on its own.
        {"bearer token", "sent bearer abc-DEF_12~+/== then", "sent [redacted] then"},
        {"bearer inside a word", "nobearer abcdef", "nobearer abcdef"},
        // Signed web token shape.
        {"three dotted runs", "alpha.beta.gamma", "[redacted]"},
        {"version number", "1.2.3", "1.2.3"},
        {"short runs", "ab.cd.ef", "ab.cd.ef"},
        {"consecutive dotted groups", "aaa.bbb.ccc.ddd.eee.fff", "[redacted].[redacted]"},
        // Known prefixes.
        {"github token", "ghp_abcdef123 used", "[redacted] used"},
        {"slack token", "xoxb-12-abcdef", "[redacted]"},
        {"aws key in lower case", "akiaabcdef", "[redacted]"},
        {"prefix with too little after it", "sk-abcde", "sk-abcde"},
        // Base64-like runs.
        {"40 identical letters", std::string(40, 'Q'), std::string(40, 'Q')},
        {"40 varied characters", "id " + repeat("Ab3+/xYz", 5) + " end", "id [redacted] end"},
        {"31 varied characters", repeat("abcdefgh12345678", 2).substr(0, 31),
         repeat("abcdefgh12345678", 2).substr(0, 31)},
        {"url-safe run", "abcdefgh_ijklmnop-qrstuvwx_yz0123456", "[redacted]"},
        {"seven distinct values stay", repeat("abcdefg", 6), repeat("abcdefg", 6)},
        // Home folders.
        {"linux home path", "/home/ana/notes/plan.txt", "~/notes/plan.txt"},
        {"windows users path", R"(D:\Users\ana\Desktop)", "~/Desktop"},
        {"bare home", "/home/ana", "~/"},
        {"home in capitals", "open /HOME/ana/x failed", "open ~/x failed"},
        {"one separator per step", "//home/ana", "/~/"},
        {"not a home folder", "/homes/ana/x", "/homes/ana/x"},
        // File URLs.
        {"file url then words", "see file:///tmp/x.pdf and more", "see file://<redacted> and more"},
        {"file url in a home folder", "<file:///home/ana/x.pdf>", "<file://<redacted>>"},
        // E-mail addresses.
        {"e-mail", "mail ana@example.com now", "mail <email> now"},
        {"dotted local part", "first.middle.last@example.com", "[redacted]@example.com"},
        {"three-label domain", "ana@mail.example.com", "ana@[redacted]"},
        // Text without anything to scrub, including non-ASCII.
        {"plain text", "Grüße – nothing here", "Grüße – nothing here"},
        {"empty", "", ""},
        {"invalid utf-8 is decoded lossily", "bad \xff byte", "bad \xEF\xBF\xBD byte"},
        {"invalid byte inside a user name", "/home/a\xffna/x", "~/x"},
        // Without the decoding, the value's match would stop at the invalid byte and leave the
        // rest of the secret in the text.
        {"invalid byte inside a secret value",
         "password=ab\xff"
         "cdef rest",
         "password=[redacted] rest"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(diag::scrub_once(c.input), c.expected) << c.name;
        EXPECT_EQ(diag::scrub_bounded(c.input, 4096), c.expected) << c.name;
    }
}

TEST(DiagnosticsScrub, TruncatesAtCharacterBoundaries) {
    const struct {
        std::string text;
        std::size_t limit;
        std::string expected;
    } cases[] = {
        {"", 5, ""},           {"abc", 0, ""},
        {"abc", 3, "abc"},     {"abc", 10, "abc"},
        {"a\u00e9", 2, "a"},   {"a\u20acb", 2, "a"},
        {"a\u20acb", 3, "a"},  {"a\u20acb", 4, "a\u20ac"},
        {"\U0001F600", 3, ""}, {"\x80\x80\x80", 2, ""},
    };
    for (const auto& c : cases) {
        const std::string cut = diag::truncate_at_char_boundary(c.text, c.limit);
        EXPECT_EQ(cut, c.expected) << c.text << " / " << c.limit;
    }
}

TEST(DiagnosticsScrub, BoundedCutsLongTextAtACharacterBoundary) {
    const std::string long_text = repeat("lorem ipsum ", 420); // 5040 bytes
    const std::string cut = diag::scrub_bounded(long_text, diag::k_message_limit);
    EXPECT_EQ(cut, long_text.substr(0, diag::k_message_limit));

    // The byte at the limit lies inside a three-byte character: the cut goes before it.
    const std::string straddling = repeat("ab ", 682) + "\u20ac" + repeat("cd ", 100);
    ASSERT_EQ(straddling.size() > diag::k_message_limit, true);
    const std::string cut2 = diag::scrub_bounded(straddling, diag::k_message_limit);
    EXPECT_EQ(cut2, repeat("ab ", 682));
    EXPECT_TRUE(pellora::is_valid_utf8(cut2));

    // Secrets past the limit are cut away; those before it are scrubbed.
    const std::string secrets = "token=abc " + repeat("x ", 1500) + "password=late";
    const std::string cut3 = diag::scrub_bounded(secrets, diag::k_message_limit);
    EXPECT_LE(cut3.size(), diag::k_message_limit);
    EXPECT_EQ(cut3.rfind("token=[redacted] x x", 0), 0u);
    EXPECT_EQ(cut3.find("late"), std::string::npos);
}

// A home folder inside a home folder only shows up after the outer one is replaced, so each
// round can uncover more: the bounded scrubber goes on until nothing changes.
TEST(DiagnosticsScrub, BoundedRepeatsUntilAFixedPoint) {
    const std::string nested = "/home/a/home/b/x";
    EXPECT_EQ(diag::scrub_once(nested), "~/home/b/x");
    EXPECT_EQ(diag::scrub_bounded(nested, 4096), "~~/x");

    // The "_" after the top-level domain keeps the address from matching; the cut removes it,
    // and the next round then scrubs the address.
    const std::string address = "see ana@example.co_x";
    EXPECT_EQ(diag::scrub_once(address), address);
    EXPECT_EQ(diag::scrub_bounded(address, 18), "see <email>");
}

// Each round replaces every other home folder of a long chain of nested ones, so a chain of
// 2^k folders needs k + 1 rounds to settle. Nine rounds settle 128 folders; 256 still change in
// the ninth round, and such a text is dropped rather than shown half scrubbed.
TEST(DiagnosticsScrub, TextThatKeepsChangingIsDropped) {
    const std::string settles = diag::scrub_bounded(repeat("/home/x", 128), 1 << 16);
    EXPECT_FALSE(settles.empty());
    EXPECT_EQ(settles.find("home"), std::string::npos) << settles;

    EXPECT_EQ(diag::scrub_bounded(repeat("/home/x", 256), 1 << 16), "");
    // Through the message limit as well: the first cut leaves more than enough folders.
    EXPECT_EQ(diag::scrub_bounded(repeat("/home/x", 600), diag::k_message_limit), "");
}

TEST(DiagnosticsScrub, ScrubsTheSameOnManyThreadsAtOnce) {
    const std::string input = "Authorization: Bearer abc /home/ana/x ana@example.com";
    const std::string expected = "Authorization: [redacted] ~/x <email>";
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 50; ++round)
                results[i] = diag::scrub_bounded(input, diag::k_message_limit);
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto& result : results)
        EXPECT_EQ(result, expected);
    EXPECT_EQ(&diag::diagnostic_regexes(), &diag::diagnostic_regexes());
}

TEST(DiagnosticsScrubDeathTest, PatternThatDoesNotCompileIsFatal) {
    EXPECT_DEATH(diag::compile_diagnostic_regex("(unclosed"), "^constant diagnostic regex");
}

TEST(DiagnosticsPanicDiagnostic, MessageCarriesTheScrubbedTextAndLocation) {
    const std::source_location where = location_at_line_42();
    const std::string text = "fill failed: token=abc for ana@example.com";
    const diag::PanicDiagnostic d = diag::capture_panic_diagnostic({text, where});
    EXPECT_EQ(d.message, "fill failed: token=[redacted] for <email> at panic_site.cpp:42");
    EXPECT_EQ(d.detail.rfind("panic at panic_site.cpp:42\n", 0), 0u) << d.detail;
    EXPECT_GT(d.detail.size(), std::string_view("panic at panic_site.cpp:42\n").size());
    EXPECT_LE(d.detail.size(), diag::k_detail_limit);
    EXPECT_EQ(d.detail.find("token=abc"), std::string::npos);
}

TEST(DiagnosticsPanicDiagnostic, PayloadThatIsNotTextFallsBackToPanic) {
    const std::source_location where = location_at_line_42();
    EXPECT_EQ(diag::capture_panic_diagnostic({std::nullopt, where}).message,
              "panic at panic_site.cpp:42");
    EXPECT_EQ(diag::capture_panic_diagnostic({std::nullopt, std::nullopt}).message, "panic");
    EXPECT_EQ(diag::capture_panic_diagnostic({"no location", std::nullopt}).message, "no location");
}

TEST(DiagnosticsPanicDiagnostic, LongMessageIsBounded) {
    const std::string text = repeat("\u00e9", 2500); // 5000 bytes
    const diag::PanicDiagnostic d = diag::capture_panic_diagnostic({text, std::nullopt});
    EXPECT_EQ(d.message, repeat("\u00e9", 1024));
}

namespace {
std::source_location location_at_line_42() {
#line 42 "panic_site.cpp"
    return std::source_location::current();
}
} // namespace
