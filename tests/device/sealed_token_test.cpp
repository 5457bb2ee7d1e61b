// The sealed refresh token: the key, the file's form, save and load round trips, every file
// that loads as nothing (and is left as it was), the readings that still load, and the
// refusals of save, load and clear.
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/text.hpp"
#include "device/sealed_token.hpp"
#include "device_test_support.hpp"
#include "support/result_matchers.hpp"

namespace pellora::device {
namespace {

using namespace device::testing;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Checks the sealing of a refresh token at two levels: key, seal and unseal on strings in memory,
// and save, load and clear on the file in a scratch application home. The machine's identity is
// passed in as a lookup, so a test can choose the identifier, act as another machine or make the
// lookup fail. Most file tests save a good record, change it and load it again. They keep two
// outcomes apart: a file that can't be used loads successfully as nothing, while a refused path or
// a failed lookup is an error.
MachineIdentity identity_with(std::string_view hardware_uuid) {
    MachineIdentity identity;
    identity.hardware_uuid = SecretString(hardware_uuid);
    identity.machine_id = machine_id_from(hardware_uuid);
    identity.label = "test (Linux)";
    return identity;
}

IdentityLookup machine(std::string_view hardware_uuid) {
    // Keeps its own copy of the identifier, because the lookup is called later, when the text
    // behind the view may be gone.
    return [id = std::string(hardware_uuid)]() -> Result<MachineIdentity> {
        return identity_with(id);
    };
}

// Gives a success a text of its own, so a comparison with an expected message fails readably when
// no error came.
std::string error_of(const Result<>& result) {
    return result ? "(no error)" : result.error();
}
std::string error_of(const Result<std::optional<SecretString>>& result) {
    return result ? "(no error)" : result.error();
}

// A record sealed with OpenSSL's AES-256-GCM directly under the derived key: a fixed nonce,
// the tag after the ciphertext. Lets a test seal contents the program never seals.
std::string seal_directly(std::string_view identifier, std::string_view plaintext) {
    // Only the encryption is independent of the program here; the key comes from its own
    // derivation, which the SealingKey test pins to fixed bytes.
    const auto key = derive_sealing_key(identifier);
    // Twelve bytes is the default nonce length of this cipher in OpenSSL, so no call is needed to
    // set it.
    const std::uint8_t nonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    // GCM ciphertext is as long as its plaintext, so "direct" takes 6 bytes and its tag another
    // 16.
    std::string sealed(plaintext.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    int length = 0, final_length = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key->data(), nonce), 1);
    EXPECT_EQ(EVP_EncryptUpdate(context, out, &length,
                                reinterpret_cast<const unsigned char*>(plaintext.data()),
                                static_cast<int>(plaintext.size())),
              1);
    // Writes no further bytes in GCM mode, but completes the tag, so it must come before the tag
    // is fetched.
    EXPECT_EQ(EVP_EncryptFinal_ex(context, out + length, &final_length), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, out + plaintext.size()), 1);
    EVP_CIPHER_CTX_free(context);
    // The keys come out in alphabetical order and without a final newline, unlike in a saved file;
    // the reader accepts both.
    return json{{"v", 1}, {"nonce", base64_encode(nonce)}, {"ct", base64_encode(as_bytes(sealed))}}
        .dump();
}

TEST(SealingKey, DerivedFromTheNormalisedIdentifier) {
    // HKDF-SHA256 of "abcdef0123" with the format's salt and label, worked out independently:
    // files sealed by earlier versions depend on these bytes staying the same.
    const std::string expected = "6b76b654cf26f73f4e142d4760b71c73b78b57a2df643a1ad37bcf50ec1683a1";
    // White space around the identifier and the case of its letters don't count, so a machine that
    // reports its identifier in another style can still open its file.
    for (const char* identifier : {"abcdef0123", "  ABCDEF0123\n", "AbCdEf0123"}) {
        const auto key = derive_sealing_key(identifier);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(hex_lower(*key), expected) << identifier;
    }
    EXPECT_NE(hex_lower(*derive_sealing_key("abcdef0124")), expected);
    // White space alone is empty once trimmed. It has to be an error, or all machines without an
    // identifier would share one key.
    for (const char* blank : {"", " ", "\n\t "})
        EXPECT_ERROR(derive_sealing_key(blank),
                     "cannot derive sealing key from empty hardware UUID");
}

TEST(Unseal, OnlyTheSameMachineAndAnIntactRecord) {
    const auto line = seal_refresh_token("machine-one", "token-value");
    ASSERT_TRUE(line) << line.error();
    ASSERT_EQ(unseal_refresh_token("machine-one", *line), SecretString("token-value"));
    // Unsealing normalises the identifier in the same way as sealing.
    EXPECT_EQ(unseal_refresh_token(" MACHINE-ONE ", *line), SecretString("token-value"));
    EXPECT_EQ(unseal_refresh_token("machine-two", *line), std::nullopt);
    // A blank identifier is an error when sealing, but when unsealing it just means that nothing
    // can be opened.
    EXPECT_EQ(unseal_refresh_token("", *line), std::nullopt);
    // Plain AES-256-GCM with the tag after the ciphertext, as another implementation writes it.
    EXPECT_EQ(unseal_refresh_token("machine-one", seal_directly("machine-one", "direct")),
              SecretString("direct"));
    EXPECT_ERROR(seal_refresh_token("machine-one", ""), "cannot seal empty secret");
    EXPECT_ERROR(seal_refresh_token(" ", "token"),
                 "cannot derive sealing key from empty hardware UUID");
}

class SealedToken : public ScratchFixture {
  protected:
    // The paths are only computed here. The directories don't exist until the first save creates
    // them.
    void SetUp() override {
        ScratchFixture::SetUp();
        home = root / "app-home";
        env.set("NORVALE_APP_HOME", home.string());
        desktop = home / "desktop";
        path = desktop / "pellora-refresh-token.sealed";
    }
    Result<> save(std::string_view token) {
        return seal_and_store_token(SecretString(token), this_machine);
    }
    Result<std::optional<SecretString>> load() { return load_and_unseal_token(this_machine); }
    // Reduces a load to text or nothing. An error is recorded as a test failure first, so a plain
    // nothing can't hide one.
    std::optional<std::string> loaded() {
        auto token = load();
        EXPECT_TRUE(token) << token.error();
        if (!token || !*token)
            return std::nullopt;
        return std::string((*token)->view());
    }
    json record() { return json::parse(read_file(path)); }
    // Dumping sorts the keys, so an edited record also differs from a saved one in key order. That
    // alone doesn't stop it loading, as LenientReadingsStillLoad shows, so a refusal comes from
    // the edit.
    void write_record(const json& value) { write_file(path, value.dump() + "\n"); }

    // A member instead of a constant, so that a test can swap in a lookup that fails.
    IdentityLookup this_machine = machine("machine-one");
    fs::path home, desktop, path;
};

TEST_F(SealedToken, RoundTripsByteForByte) {
    // White space at the ends, characters of two to four bytes, a single byte and a long token:
    // trimming, re-encoding or a fixed-size buffer would change at least one of them.
    const std::string tokens[] = {
        "eyJhbGciOi.refresh.token",
        "  surrounded by white space \t\n",
        "na\u00efve \u2713 \u0442\u043e\u043a\u0435\u043d \U0001F511",
        std::string(1, 'x'),
        std::string(20000, 'r'),
    };
    for (const auto& token : tokens) {
        // Shortened so that the 20000-character token doesn't flood the output.
        SCOPED_TRACE(token.substr(0, 40));
        ASSERT_EQ(save(token), Result<>());
        EXPECT_EQ(loaded(), token);
    }
}

TEST_F(SealedToken, FileForm) {
    // With no mask, the modes checked below have to come from the program and not from a strict
    // mask in the surrounding environment.
    UmaskGuard umask(0);
    ASSERT_EQ(save("abcd"), Result<>());
    const std::string content = read_file(path);
    // Fixes the key order, the absence of spaces and the single final newline. Sixteen base64
    // characters hold exactly 12 bytes, so the nonce never needs padding.
    EXPECT_THAT(content,
                MatchesRegex("\\{\"v\":1,\"nonce\":\"[A-Za-z0-9+/]{16}\",\"ct\":\"[A-Za-z0-9+/"
                             "]+=*\"\\}\n"));
    const auto value = record();
    EXPECT_EQ(base64_decode(value["nonce"].get<std::string>())->size(), 12u);
    // Four bytes of token and 16 of tag: the sealed form is not padded, so its length follows that
    // of the token.
    EXPECT_EQ(base64_decode(value["ct"].get<std::string>())->size(), 4u + 16u);
    EXPECT_EQ(content.find("abcd"), std::string::npos);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(desktop), 0700u);
    EXPECT_EQ(mode_of(home), 0700u);
    EXPECT_THAT(names_starting_with(desktop, "."), IsEmpty());
}

// The key is the same for each save on a machine, and GCM loses its protection when a nonce is
// used twice under one key. Equal tokens must therefore give different files.
TEST_F(SealedToken, EverySaveHasItsOwnNonce) {
    ASSERT_EQ(save("same token"), Result<>());
    const std::string first = read_file(path);
    ASSERT_EQ(save("same token"), Result<>());
    const std::string second = read_file(path);
    EXPECT_NE(first, second);
    EXPECT_NE(json::parse(first)["nonce"], json::parse(second)["nonce"]);
    // Both files still open, because each carries its own nonce.
    for (const auto& content : {first, second})
        EXPECT_EQ(unseal_refresh_token("machine-one", content), SecretString("same token"));
}

TEST_F(SealedToken, FailedSaveKeepsTheOldFile) {
    ASSERT_EQ(save("old token"), Result<>());
    const std::string before = read_file(path);
    EXPECT_EQ(error_of(save("")), "cannot seal empty secret");
    // From here on the lookup fails, which load must report as an error; taken for nothing, it
    // would look as if no token had been stored.
    this_machine = []() -> Result<MachineIdentity> {
        return fail("machine identity lock poisoned");
    };
    EXPECT_EQ(error_of(save("new token")), "machine identity lock poisoned");
    EXPECT_EQ(error_of(load()), "machine identity lock poisoned");
    // Comparing bytes covers both failed saves and the load: a new save of even the same token
    // would have changed the nonce.
    EXPECT_EQ(read_file(path), before);
}

TEST_F(SealedToken, UnreadableFilesLoadAsNothingAndStayUntouched) {
    // A ciphertext with padding: 4 + 16 bytes encode to 28 characters ending in "=".
    const std::string token = "abcd";
    // Returns a step to run later, because the record it reads is saved only when its case starts;
    // building the table touches no file.
    const auto edit = [&](std::function<void(json&)> change) {
        return [this, change] {
            auto value = record();
            change(value);
            write_record(value);
        };
    };
    const auto flip_ct_char = [](json& value) {
        auto ct = value["ct"].get<std::string>();
        // The fourth character holds the low six bits of the third byte, so the decoded ciphertext
        // really changes and the tag no longer matches. The last character before the padding has
        // bits that decoding may ignore.
        ct[3] = ct[3] == 'A' ? 'B' : 'A';
        value["ct"] = ct;
    };
    // Version 257 is 256 + 1, so a reader that cut the number down to one byte would take it for
    // 1. The modes each give one permission to group or others on top of the owner's.
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"mode 0640", [&] { fs::permissions(path, fs::perms(0640)); }},
        {"mode 0604", [&] { fs::permissions(path, fs::perms(0604)); }},
        {"mode 0601", [&] { fs::permissions(path, fs::perms(0601)); }},
        {"version 2", edit([](json& v) { v["v"] = 2; })},
        {"version 0", edit([](json& v) { v["v"] = 0; })},
        {"version 257", edit([](json& v) { v["v"] = 257; })},
        {"version as text", edit([](json& v) { v["v"] = "1"; })},
        {"version 1.0",
         [&] {
             // The writer puts "v" first: {"v":1,...
             write_file(path, "{\"v\":1.0" + read_file(path).substr(6));
         }},
        {"one character of ct", edit(flip_ct_char)},
        {"padding removed", edit([](json& v) {
             // Without a final "=", removing a character would shorten the data instead of the
             // padding and test something else.
             auto ct = v["ct"].get<std::string>();
             ASSERT_TRUE(ct.ends_with("="));
             ct.pop_back();
             v["ct"] = ct;
         })},
        {"nonce of 8 bytes", edit([](json& v) { v["nonce"] = "AAAAAAAAAAA="; })},
        {"nonce not base64", edit([](json& v) { v["nonce"] = "!!!!!!!!!!!!!!!!"; })},
        {"ct shorter than a tag", edit([](json& v) { v["ct"] = "AAAA"; })},
        {"ct missing", edit([](json& v) { v.erase("ct"); })},
        {"nonce a number", edit([](json& v) { v["nonce"] = 5; })},
        {"repeated key",
         [&] {
             // Edited as text, because a parsed object can't hold a key twice. The inserted value
             // is the right one, so only the repetition can be the cause: {"v":1,"v":1 and so on.
             auto text = read_file(path);
             text.insert(1, "\"v\":1,");
             write_file(path, text);
         }},
        {"array of two", edit([](json& v) {
             v = json::array({1, v["nonce"]});
         })},
        {"array of four", edit([](json& v) {
             // An array of exactly three values does load, so one too few and one too many are
             // both tried.
             v = json::array({1, v["nonce"], v["ct"], 0});
         })},
        {"not JSON", [&] { write_file(path, "sealed? no\n"); }},
        {"trailing value", [&] { write_file(path, read_file(path) + "{}\n"); }},
        {"byte-order mark", [&] { write_file(path, "\xEF\xBB\xBF" + read_file(path)); }},
        {"empty file", [&] { write_file(path, ""); }},
        {"sealed on another machine",
         [&] { write_file(path, *seal_refresh_token("machine-two", token)); }},
        {"empty plaintext", [&] { write_file(path, seal_directly("machine-one", "")); }},
        {"plaintext not UTF-8",
         [&] { write_file(path, seal_directly("machine-one", "\xff\xfe")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from nothing, so the mode or content left by the case before can't affect this
        // one.
        fs::remove_all(home);
        ASSERT_EQ(save(token), Result<>());
        c.change();
        // Taken after the change and before the load, so the comparison below shows that loading
        // neither repairs nor deletes nor re-modes the file.
        const std::string before = read_file(path);
        const auto mode = mode_of(path);
        const auto token_loaded = load();
        ASSERT_TRUE(token_loaded) << token_loaded.error();
        EXPECT_EQ(*token_loaded, std::nullopt);
        EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(mode_of(path), mode);
    }
}

TEST_F(SealedToken, LenientReadingsStillLoad) {
    const struct {
        const char* what;
        // Gives text instead of a JSON value, since key order, white space and the final newline
        // would be lost in one.
        std::function<std::string(const json&)> rewrite;
    } cases[] = {
        {"keys ct, v, nonce",
         [](const json& v) {
             return "{\"ct\":" + v["ct"].dump() + ",\"v\":1,\"nonce\":" + v["nonce"].dump() + "}";
         }},
        {"an extra key",
         [](const json& v) {
             auto extra = v;
             extra["note"] = {{"nested", true}};
             return extra.dump();
         }},
        {"white space around the values",
         [](const json& v) {
             // The escapes put white space inside the two base64 values as well, so it has to be
             // trimmed before they are decoded.
             return "\n { \"v\" : 1 , \"nonce\" : \" " + v["nonce"].get<std::string>() +
                    "\\n\" , \"ct\" : \"\\t" + v["ct"].get<std::string>() + " \" } \n\n";
         }},
        {"the three values as an array",
         [](const json& v) {
             // The position alone says which value is which: version, nonce, ciphertext.
             return json::array({1, v["nonce"], v["ct"]}).dump();
         }},
        {"no final newline", [](const json& v) { return v.dump(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh save for each case, because the one before left its rewritten text in the file.
        ASSERT_EQ(save("lenient token"), Result<>());
        write_file(path, c.rewrite(record()));
        EXPECT_EQ(loaded(), "lenient token");
    }
}

TEST_F(SealedToken, NoFileLoadsAsNothingWithoutCreatingOne) {
    EXPECT_EQ(loaded(), std::nullopt);
    // Loading must not create an empty file in passing.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SealedToken, RefusedPaths) {
    ASSERT_EQ(save("kept token"), Result<>());
    // The link's target is a record that would open on this machine, so a refusal can only be due
    // to the link, not the content.
    const auto valid = root / "valid.sealed";
    fs::copy_file(path, valid);
    const std::string valid_content = read_file(valid);

    fs::remove(path);
    fs::create_symlink(valid, path);
    EXPECT_EQ(error_of(load()), "refusing symlink: " + path.string());
    EXPECT_EQ(error_of(save("other")), "refusing symlink: " + path.string());
    // Clear has its own wording for a link, and it refuses although removing the link would leave
    // the target alone.
    EXPECT_EQ(error_of(remove_sealed_token()), "refusing to remove symlink: " + path.string());
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(read_file(valid), valid_content);

    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(error_of(load()), "refusing non-regular file: " + path.string());
    EXPECT_EQ(error_of(save("other")), "refusing non-regular file: " + path.string());
    EXPECT_EQ(error_of(remove_sealed_token()), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(path));

    fs::remove_all(desktop);
    fs::create_directory(root / "real-desktop");
    fs::create_symlink(root / "real-desktop", desktop);
    EXPECT_EQ(error_of(save("other")), "refusing symlink directory: " + desktop.string());
    // An empty prefix matches each name, so this asks for a directory with nothing in it,
    // temporaries included.
    EXPECT_THAT(names_starting_with(root / "real-desktop", ""), IsEmpty());

    fs::remove(desktop);
    fs::remove_all(home);
    // The application home itself is checked too, not just the directory inside it.
    fs::create_symlink(root / "real-desktop", home);
    EXPECT_EQ(error_of(save("other")), "refusing symlink directory: " + home.string());
    fs::remove(home);
    write_file(home, "not a directory");
    EXPECT_EQ(error_of(save("other")), "path is not a directory: " + home.string());
}

TEST_F(SealedToken, Clear) {
    EXPECT_EQ(remove_sealed_token(), Result<>());
    ASSERT_EQ(save("to be cleared"), Result<>());
    EXPECT_EQ(remove_sealed_token(), Result<>());
    EXPECT_FALSE(fs::exists(path));
    // Removing a missing file succeeds, both before the first save and after a clear.
    EXPECT_EQ(remove_sealed_token(), Result<>());
    EXPECT_EQ(loaded(), std::nullopt);
}

TEST_F(SealedToken, NoHomeDirectory) {
    // The fixture has already unset USERPROFILE, so with these two gone no source for a home is
    // left.
    env.set("NORVALE_APP_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    EXPECT_EQ(error_of(save("token")), "no home directory");
    // An error and not nothing: without a home it can't be known whether a token is stored.
    EXPECT_EQ(error_of(load()), "no home directory");
    EXPECT_EQ(error_of(remove_sealed_token()), "no home directory");
}

} // namespace
} // namespace pellora::device
