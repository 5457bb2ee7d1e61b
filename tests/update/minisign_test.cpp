// The minisign verifier against signatures made by the minisign tool itself, in both of its
// algorithms, and against every way a signature can fail to vouch for a package.
#include <gtest/gtest.h>

#include "support/result_matchers.hpp"
#include "update/minisign.hpp"
#include "update_support.hpp"

namespace pellora::update {
namespace {

using pellora::testing::MinisignKey;
using pellora::testing::TempDir;

// The package and both key pairs are made once for the suite and shared by its tests, so a test
// must leave them as they are. Damaged packages and signatures are built from copies: the tests
// sign the intact package, alter one part of the result and check which error the verifier gives.
class Minisign : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        key = new MinisignKey(dir->path() / "key");
        other = new MinisignKey(dir->path() / "other");
        package = dir->path() / "package.tar.gz";
        std::string bytes;
        // The content is the same on each run: i * 7 + 3 cut to eight bits gives 3, 10, 17 and so
        // on up to 255 at i = 36, then 6 at i = 37.
        for (int i = 0; i < 70000; ++i)
            bytes.push_back(static_cast<char>(i * 7 + 3));
        pellora::testing::write_bytes(package, bytes);
    }
    static void TearDownTestSuite() {
        // The directory goes last, because both keys were created at paths inside it.
        delete other;
        delete key;
        delete dir;
    }

    static PublicKey public_key() {
        return read_public_key_base64(key->public_key_base64()).value();
    }
    static Bytes package_bytes() {
        return pellora::testing::bytes_of(pellora::testing::read_bytes(package));
    }

    static TempDir* dir;
    static MinisignKey* key;
    static MinisignKey* other;
    static std::filesystem::path package;
};
TempDir* Minisign::dir = nullptr;
MinisignKey* Minisign::key = nullptr;
MinisignKey* Minisign::other = nullptr;
std::filesystem::path Minisign::package;

// The lines of a signature file, and the file again from them.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // Without a further newline, end is npos and the count is huge, which substr cuts to the
        // rest of the text. So "a\nb" gives "a" and "b", while "a\n" gives just "a" and no empty
        // last line.
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}
std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    // Splitting and joining restores a text that ends in a newline; "a\nb" would come back as
    // "a\nb\n".
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

TEST_F(Minisign, SignaturesOfTheToolVerifyInBothAlgorithms) {
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const auto signature = key->sign(package, legacy);
        // The signature line starts with the algorithm: "ED" prehashed, "Ed" legacy.
        const auto algorithm = base64_decode(split_lines(signature)[1]).value().substr(0, 2);
        EXPECT_EQ(algorithm, legacy ? "Ed" : "ED");
        EXPECT_TRUE(verify_minisign(public_key(), signature, package_bytes()));
    }
}

TEST_F(Minisign, WhatDoesNotVouchForThePackageIsRefused) {
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const auto signature = key->sign(package, legacy);
        const auto lines = split_lines(signature);
        ASSERT_EQ(lines.size(), 4u);

        auto flipped = package_bytes();
        // One bit changes in byte 35000 of 70000. The length stays the same, so the content alone
        // gives the change away.
        flipped[flipped.size() / 2] ^= 0x01;
        EXPECT_ERROR(verify_minisign(public_key(), signature, flipped),
                     "the update package does not match its signature");

        // The package is intact and the signature is genuine, so the key is the sole difference
        // and gets an error of its own.
        EXPECT_ERROR(verify_minisign(public_key(), other->sign(package, legacy), package_bytes()),
                     "the update was signed with another key");

        // A signature of the right key id whose Ed25519 bytes were altered.
        auto raw = base64_decode(lines[1]).value();
        // The decoded line holds 2 algorithm bytes, 8 key id bytes and 64 signature bytes. Index
        // 40 lies in the signature, so the algorithm and key id still match.
        raw[40] ^= 0x20;
        auto altered = lines;
        altered[1] = base64_encode(as_bytes(raw));
        EXPECT_ERROR(verify_minisign(public_key(), join_lines(altered), package_bytes()),
                     "the update package does not match its signature");

        // The trusted comment is bound by the global signature; the tool refuses it too.
        auto retold = lines;
        retold[2] = "trusted comment: pellora test release, version 9.9.9";
        EXPECT_ERROR(verify_minisign(public_key(), join_lines(retold), package_bytes()),
                     "the trusted comment of the update signature does not verify");
        const auto retold_file = dir->path() / "retold.minisig";
        pellora::testing::write_bytes(retold_file, join_lines(retold));
        EXPECT_FALSE(key->tool_verifies(package, retold_file));

        auto unknown = lines;
        // Decoded afresh, because raw still carries the altered byte 40 and this case is to differ
        // in the algorithm alone.
        raw = base64_decode(lines[1]).value();
        raw[0] = 'X';
        unknown[1] = base64_encode(as_bytes(raw));
        EXPECT_ERROR(verify_minisign(public_key(), join_lines(unknown), package_bytes()),
                     "the update signature uses an unknown algorithm");

        // In order: nothing at all, two lines missing, the global signature missing, its end cut
        // off, a signature line of 40 characters that decodes to just 30 bytes, and the first two
        // lines swapped. The same error is expected wherever reading stops.
        const std::string truncated[] = {
            "",
            lines[0] + "\n" + lines[1] + "\n",
            lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",
            signature.substr(0, signature.size() - 10),
            lines[0] + "\n" + lines[1].substr(0, 40) + "\n" + lines[2] + "\n" + lines[3] + "\n",
            lines[1] + "\n" + lines[0] + "\n" + lines[2] + "\n" + lines[3] + "\n",
        };
        for (const auto& text : truncated)
            EXPECT_ERROR(verify_minisign(public_key(), text, package_bytes()),
                         "the update signature is not a minisign signature")
                << text;
    }
}

TEST_F(Minisign, PublicKeyForms) {
    const auto file = key->public_key_file();
    EXPECT_TRUE(read_public_key_file(file));
    const auto line = file.substr(file.find('\n') + 1);
    // A key file is a comment line followed by one key line. The cases are an empty file, a
    // missing comment, a missing key, a shortened key, an extra line and a wrong comment prefix.
    const std::string bad[] = {
        "",
        line,
        "untrusted comment: x\n",
        "untrusted comment: x\n" + line.substr(0, 20) + "\n",
        "untrusted comment: x\n" + line + "untrusted comment: y\n",
        "comment: x\n" + line,
    };
    for (const auto& text : bad)
        EXPECT_ERROR(read_public_key_file(text), "the update key is not a minisign public key")
            << text;
    EXPECT_FALSE(read_public_key_base64("not base64!"));
    // Encoding the base64 text once more gives input that decodes well, but to text instead of key
    // bytes, so the content has to be checked after decoding.
    EXPECT_FALSE(read_public_key_base64(base64_encode(as_bytes(line))));
    EXPECT_TRUE(read_public_key_base64(key->public_key_base64()));
}

} // namespace
} // namespace pellora::update
