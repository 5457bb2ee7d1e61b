// The self-update facility against the loopback release store: what a manifest means, and a
// download that must verify against the built-in key before anything is handed back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/result_matchers.hpp"
#include "update/updater.hpp"
#include "update_support.hpp"

namespace pellora::update {
namespace {

using namespace std::chrono_literals;
using pellora::testing::k_manifest_path;
using pellora::testing::MinisignKey;
using pellora::testing::package_path;
using pellora::testing::publish;
using pellora::testing::ReleaseStore;
using pellora::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixture for the tests that need a store. googletest builds a new Facility for each test, so the
// store, its files and the install folder start empty every time. The key pairs are static and
// outlive the single test.
class Facility : public ::testing::Test {
  protected:
    // Making a pair runs the minisign program, so both are made once for the suite. Each gets its
    // own subfolder because MinisignKey writes the fixed names key.pub and key.sec, and a shared
    // folder would let the second pair overwrite the first.
    static void SetUpTestSuite() {
        keys = new TempDir();
        key = new MinisignKey(keys->path() / "key");
        other = new MinisignKey(keys->path() / "other");
    }
    // The pointers are raw, so the objects live until these deletes. Deleting the TempDir is what
    // takes the key files off the disk.
    static void TearDownTestSuite() {
        delete other;
        delete key;
        delete keys;
    }

    // An empty endpoint selects this test's own store, with the placeholders left for the Updater
    // to fill in. The settings carry only the public half of `key`, so whatever `other` signs must
    // be refused.
    Updater updater(std::string endpoint = {}, std::chrono::milliseconds stall = 60s) const {
        UpdaterSettings settings{
            .endpoint = endpoint.empty() ? store.url("/{{target}}/{{arch}}/latest.json") : endpoint,
            .pubkey = key->public_key_base64(),
            .current_version = "0.1.8",
            .install = {install.path(), "pellora-desktop"},
            .stall_timeout = stall,
        };
        return Updater::create(settings, net::HttpClient::create({}).value()).value();
    }

    // Runs the coroutine to its end on the calling thread. There are two layers to unwrap: the
    // Result fails when the check itself failed, while an empty optional inside a good Result
    // means there is no newer release.
    Result<std::optional<AvailableUpdate>> check(const Updater& u) const {
        return async::block_on(u.check());
    }
    Result<Bytes> download(const Updater& u, const AvailableUpdate& update) const {
        return async::block_on(u.download(update));
    }

    static TempDir* keys;
    static MinisignKey* key;
    static MinisignKey* other;
    ReleaseStore store;
    TempDir install;
};
TempDir* Facility::keys = nullptr;
MinisignKey* Facility::key = nullptr;
MinisignKey* Facility::other = nullptr;

// The length 18 is given because the literal holds a zero byte, at which a plain C-string
// conversion would stop: 14 characters of text plus 4 raw bytes. With the run of 'p' the package
// is 300018 bytes.
const std::string k_package =
    std::string("package bytes \x00\x01\x02\xff", 18) + std::string(300000, 'p');

// The expected path is spelled out, so this test holds only for a Linux x86_64 build.
TEST_F(Facility, TheEndpointNamesThisSystem) {
    const auto u = updater();
    EXPECT_EQ(u.manifest_url(), store.url("/linux/x86_64/latest.json"));
    EXPECT_EQ(u.executable(), install.path() / "pellora-desktop");
}

TEST_F(Facility, WhatTheManifestMeans) {
    const auto u = updater();
    // Versions against the running 0.1.8.
    const std::pair<const char*, bool> versions[] = {
        {"0.1.9", true},  {"0.2.0", true},          {"1.0.0-rc.1", true},  {"0.1.9-alpha", true},
        {"0.1.8", false}, {"0.1.8+build.7", false}, {"0.1.8-rc.1", false}, {"0.1.7", false},
    };
    // Semantic version order decides. 0.1.9-alpha is newer because 9 > 8 settles it before the
    // pre-release tag counts; 0.1.8-rc.1 is older because a pre-release comes before its release;
    // 0.1.8+build.7 is equal because build metadata is ignored.
    for (const auto& [version, newer] : versions) {
        SCOPED_TRACE(version);
        publish(store, *key, version, k_package);
        const auto found = check(u);
        ASSERT_TRUE(found) << found.error();
        // Must be an ASSERT: the block below dereferences the optional, which is undefined when it
        // is empty.
        ASSERT_EQ(found->has_value(), newer);
        if (newer) {
            EXPECT_EQ((*found)->version, version);
            EXPECT_EQ((*found)->url, store.url(package_path(version)));
            EXPECT_EQ((*found)->notes, "Fixes.");
        }
    }

    // Status 204 is a successful answer that offers nothing, so the Result is good and the
    // optional empty.
    store.answer_status(k_manifest_path, 204);
    const auto none = check(u);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
}

TEST_F(Facility, ManifestFailuresAreErrors) {
    const auto u = updater();
    // A manifest with every required field, from which the bad bodies are derived. Each helper
    // edits a copy, so one case can't affect the next.
    const nlohmann::json whole = {
        {"version", "0.2.0"}, {"url", "http://x/p"}, {"signature", "c2ln"}};
    auto without = [&](const char* key) {
        auto manifest = whole;
        manifest.erase(key);
        return manifest.dump();
    };
    // Replaces a field or adds one that `whole` lacks, such as notes. A nullptr becomes JSON null,
    // which tests a field that is present but not a string.
    auto with = [&](const char* key, nlohmann::json value) {
        auto manifest = whole;
        manifest[key] = std::move(value);
        return manifest.dump();
    };
    const std::pair<std::string, std::string> bodies[] = {
        {without("signature"), "the release manifest has no string `signature`"},
        {without("version"), "the release manifest has no string `version`"},
        {without("url"), "the release manifest has no string `url`"},
        {with("signature", nullptr), "the release manifest has no string `signature`"},
        {with("version", 2), "the release manifest has no string `version`"},
        {with("notes", 7), "the release manifest's `notes` is not a string"},
        {with("version", "latest"),
         "the release manifest's version is not a semantic version: latest"},
        {with("version", "v0.2.0"),
         "the release manifest's version is not a semantic version: v0.2.0"},
        {"[1,2]", "the release manifest is not a JSON object"},
        {"\xef\xbb\xbf" + whole.dump(),
         "the release manifest is not JSON: JSON starts with a byte-order mark"},
        {"<html>", "the release manifest is not JSON: "},
    };
    // Errors are compared by prefix because the last case lists only the fixed part, which the
    // JSON parser's own detail follows.
    for (const auto& [body, error] : bodies) {
        store.put(k_manifest_path, body);
        const auto found = check(u);
        ASSERT_FALSE(found) << body;
        EXPECT_THAT(found.error(), StartsWith(error)) << body;
    }

    for (const int status : {500, 404, 301}) {
        store.answer_status(k_manifest_path, status);
        EXPECT_ERROR(check(u),
                     "the release manifest request failed with status: " + std::to_string(status));
    }
    // put() also removes the status left by the loop above, so this body is served normally. It is
    // one byte over the limit and all blanks, which is not valid JSON either; the expected message
    // shows that size is judged before parsing.
    store.put(k_manifest_path, std::string(k_max_manifest_bytes + 1, ' '));
    EXPECT_ERROR(check(u), "the release manifest is larger than 1 MiB");
}

TEST_F(Facility, AStoreThatIsNotThereOrStallsIsAnError) {
    // A port nothing listens on: the client's own error, which names the request.
    const auto closed = updater("http://127.0.0.1:9/{{target}}/{{arch}}/latest.json");
    const auto refused = check(closed);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error(), HasSubstr("127.0.0.1:9/linux/x86_64/latest.json"));

    store.put(k_manifest_path, "{}");
    // The held request gets no answer, so the 200 ms stall limit has to end the check.
    store.hold(k_manifest_path);
    const auto stalled = check(updater({}, 200ms));
    // Opened before the assertions, since a failing ASSERT leaves the test at once.
    store.open(k_manifest_path);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), "the release manifest request stalled: nothing arrived for 200 ms");
}

TEST_F(Facility, DownloadsVerifyInBothAlgorithms) {
    const auto u = updater();
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        publish(store, *key, "0.2.0", k_package, legacy);
        // The first value() unwraps the Result, the second the optional.
        const auto found = check(u).value().value();
        const auto package = download(u, found);
        ASSERT_TRUE(package) << package.error();
        EXPECT_EQ(pellora::testing::text_of(*package), k_package);
        const auto headers = store.headers(package_path("0.2.0"));
        EXPECT_THAT(headers.dump(), HasSubstr(R"(["Accept","application/octet-stream"])"));
    }
}

TEST_F(Facility, DownloadsThatDoNotVerifyAreRefused) {
    const auto u = updater();
    publish(store, *key, "0.2.0", k_package);
    const auto good = check(u).value().value();
    const auto path = package_path("0.2.0");

    // The store serves a package with one byte changed.
    auto flipped = k_package;
    // Flips one bit inside the run of 'p' (0x70 becomes 0x74, a 't'), so the length stays the same
    // and only the signature can reveal the change.
    flipped[1000] ^= 0x04;
    store.put(path, flipped);
    EXPECT_ERROR(download(u, good), "the update package does not match its signature");

    // A release signed with a key the build does not trust.
    publish(store, *other, "0.2.0", k_package);
    // Needs a fresh check: `good` still carries the signature made with the trusted key.
    EXPECT_ERROR(download(u, check(u).value().value()), "the update was signed with another key");

    auto broken = good;
    broken.signature = "not base64!";
    store.put(path, k_package);
    EXPECT_ERROR(download(u, broken), "the release manifest's signature is not base64");

    // Valid base64 this time, so decoding succeeds and the failure comes from the decoded text,
    // which has only the first line of a signature file.
    broken.signature = base64_encode(as_bytes("untrusted comment: x\n"));
    EXPECT_ERROR(download(u, broken), "the update signature is not a minisign signature");

    for (const int status : {404, 500}) {
        store.answer_status(path, status);
        EXPECT_ERROR(download(u, good),
                     "Download request failed with status: " + std::to_string(status));
    }
}

TEST(FacilitySettings, FromTheUpdaterSection) {
    const InstallTarget target{"/opt/pellora", "pellora-desktop"};
    const auto settings = settings_from_section(
        {{"endpoints", {"https://r.example/{{target}}/{{arch}}/latest.json"}}, {"pubkey", "a2V5"}},
        "0.1.8", target);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->endpoint, "https://r.example/{{target}}/{{arch}}/latest.json");
    EXPECT_EQ(settings->pubkey, "a2V5");
    EXPECT_EQ(settings->current_version, "0.1.8");
    // The section names no stall time, so this is the default.
    EXPECT_EQ(settings->stall_timeout, 60s);

    // The empty list is written as json::array() because bare braces would make a JSON null.
    const std::pair<nlohmann::json, std::string> bad[] = {
        {nlohmann::json::array(), "the updater settings are not an object"},
        {{{"pubkey", "a2V5"}}, "the updater settings name no endpoint"},
        {{{"endpoints", nlohmann::json::array()}, {"pubkey", "a2V5"}},
         "the updater settings name no endpoint"},
        {{{"endpoints", {"https://r.example"}}}, "the updater settings hold no public key"},
    };
    for (const auto& [section, error] : bad)
        EXPECT_ERROR(settings_from_section(section, "0.1.8", target), error) << section;

    // The facility reports what is wrong with its settings at each preparation.
    UpdateFacility broken(settings_from_section(nlohmann::json::array(), "0.1.8", target));
    EXPECT_ERROR(broken.prepare(), "the updater settings are not an object");
    // The same pubkey passed settings_from_section above: its format is judged only in prepare().
    UpdateFacility bad_key(UpdaterSettings{
        .endpoint = "http://x", .pubkey = "a2V5", .current_version = "0.1.8", .install = target});
    EXPECT_ERROR(bad_key.prepare(), "the update key is not a minisign public key");
}

} // namespace
} // namespace pellora::update
