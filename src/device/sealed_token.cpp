/*
 * Turns a refresh token into one line of JSON tied to the machine, and back, and keeps that line
 * in a file. Sealing and unsealing each derive the key anew from the identifier, so the record
 * holds no key, and under another identifier it unseals to nothing. Both must agree on the salt,
 * the info label, the normalised identifier and the layout of ciphertext followed by tag. No state
 * is kept between calls. When loading, identity and file-system trouble is an error, while content
 * that does not unseal is merely no token.
 */
#include "device/sealed_token.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "base/json.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "device/app_home.hpp"

namespace pellora::device {
namespace {

// The key and tag sizes are those of AES-256-GCM with a full tag. The nonce size is part of the
// file format too: unsealing demands exactly this length, so another value would make existing
// files load as nothing.
constexpr std::size_t k_key_size = 32;
constexpr std::size_t k_nonce_size = 12;
constexpr std::size_t k_tag_size = 16;
constexpr std::string_view k_desktop_dir = "desktop";

// The HKDF info label belongs to the file format: another label derives another key, and every
// file sealed before would load as nothing.
constexpr std::string_view k_hkdf_info = "pellora-refresh-token-seal-v01";
// Catches an accidental edit that changes the label's length; an edit of equal length passes
// unnoticed and still changes every key.
static_assert(k_hkdf_info.size() == 30);

// The HKDF salt, assembled when used so that it does not appear in the program in one piece.
// It belongs to the file format like the label.
std::array<std::uint8_t, 12> hkdf_salt() {
    constexpr std::string_view pieces[] = {"pell", "ora-", "seal"};
    std::array<std::uint8_t, 12> salt{};
    std::size_t at = 0;
    // The pieces fill the array exactly, 4 + 4 + 4 = 12 bytes. Nothing checks the index, so the
    // array size must change together with the pieces.
    for (const auto piece : pieces)
        for (const char c : piece)
            salt[at++] = static_cast<std::uint8_t>(c);
    return salt;
}

// Gives the context an owner, so that each early return in decrypt and encrypt releases it along
// with the key schedule inside.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfContextFree {
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// Both fields are still base64 text as read from the record; unseal_refresh_token decodes them and
// checks their sizes.
struct SealedPayload {
    std::string nonce;
    // Decodes to the ciphertext with the 16-byte tag directly behind it.
    std::string ct;
};

// The format version: an unsigned 8-bit integer, and only version 1 is known.
bool read_version(const nlohmann::json& value) {
    // Compared at 64 bits rather than narrowed first, so 257 does not pass as 1. A float such as
    // 1.0 is no integer and is refused.
    return value.is_number_integer() && value.get<std::int64_t>() == 1;
}

// The keys of the top-level object that occur more than once among the record's own.
bool has_repeated_record_key(std::string_view bytes) {
    // A parsed object holds each key once, so a repeat can only be noticed while parsing. The
    // bytes are therefore parsed a second time, with a callback that watches the keys go by.
    std::set<std::string> seen;
    bool repeated = false;
    nlohmann::json::parser_callback_t note_keys =
        [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            // Keys of the outermost object are reported at depth 1. In {"v":1,"x":{"v":2}} the
            // inner "v" arrives at depth 2 and does not count as a repeat.
            if (event == nlohmann::json::parse_event_t::key && depth == 1) {
                const auto& key = parsed.get_ref<const std::string&>();
                if ((key == "v" || key == "nonce" || key == "ct") && !seen.insert(key).second)
                    repeated = true;
            }
            // True keeps the element; the callback only observes and filters nothing out.
            return true;
        };
    try {
        const auto ignored = nlohmann::json::parse(bytes, note_keys);
        (void)ignored;
    } catch (const std::exception&) {
        // Text that fails here is reported as repeated, which makes the caller refuse the record.
        return true;
    }
    return repeated;
}

// The record as an object (keys in any order, other keys ignored) or as the array
// [v, nonce, ct].
std::optional<SealedPayload> parse_sealed_payload(std::string_view bytes) {
    auto parsed = read_json(bytes);
    if (!parsed)
        return std::nullopt;
    // These point into the parsed value, which must outlive them; the strings are copied out in
    // the final return. A pointer left null means that the key was missing.
    const nlohmann::json* v = nullptr;
    const nlohmann::json* nonce = nullptr;
    const nlohmann::json* ct = nullptr;
    if (parsed->is_object()) {
        if (has_repeated_record_key(bytes))
            return std::nullopt;
        const auto find = [&](const char* key) -> const nlohmann::json* {
            const auto it = parsed->find(key);
            return it == parsed->end() ? nullptr : &*it;
        };
        v = find("v");
        nonce = find("nonce");
        ct = find("ct");
    } else if (parsed->is_array() && parsed->size() == 3) {
        v = &(*parsed)[0];
        nonce = &(*parsed)[1];
        ct = &(*parsed)[2];
    } else {
        return std::nullopt;
    }
    if (!v || !nonce || !ct || !read_version(*v) || !nonce->is_string() || !ct->is_string())
        return std::nullopt;
    return SealedPayload{nonce->get<std::string>(), ct->get<std::string>()};
}

// White space around the base64 text is tolerated, for the nonce and the ciphertext alike. Nothing
// comes back when the rest does not decode.
std::optional<std::string> decode_field(std::string_view text) {
    return base64_decode(trim_unicode(text));
}

// Splits the input into ciphertext and trailing tag, decrypts, and hands out the plaintext only
// after the tag has matched. The key must have 32 bytes, because OpenSSL reads that many whatever
// the span's size.
std::optional<SecretBytes> decrypt(std::span<const std::uint8_t> key,
                                   std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> sealed) {
    // The first test keeps the subtraction from wrapping round; the second keeps the length within
    // the int that OpenSSL takes. Exactly 16 bytes pass and give an empty plaintext, which
    // unseal_refresh_token then rejects.
    if (sealed.size() < k_tag_size || sealed.size() - k_tag_size > INT_MAX)
        return std::nullopt;
    const auto ciphertext = sealed.first(sealed.size() - k_tag_size);
    auto tag = sealed.last(k_tag_size);
    CipherContext context(EVP_CIPHER_CTX_new());
    // The cipher is chosen first without key or nonce, because the nonce length has to be set
    // before the nonce itself is handed over in the second init call.
    if (!context ||
        EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
        return std::nullopt;
    // Sized with room to spare and cut to the real length at the end. Until the final step
    // succeeds these bytes are unverified, so every failure path drops them.
    SecretBytes plaintext(ciphertext.size() + k_tag_size, 0);
    int length = 0;
    if (EVP_DecryptUpdate(context.get(), plaintext.data(), &length, ciphertext.data(),
                          static_cast<int>(ciphertext.size())) != 1)
        return std::nullopt;
    // The control call takes a pointer to mutable data, so the tag is copied out of the read-only
    // input. It must be set before the final step, which compares against it.
    std::array<std::uint8_t, k_tag_size> expected_tag{};
    std::copy(tag.begin(), tag.end(), expected_tag.begin());
    int final_length = 0;
    // The tag comparison inside the final step is constant-time.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, k_tag_size, expected_tag.data()) !=
            1 ||
        EVP_DecryptFinal_ex(context.get(), plaintext.data() + length, &final_length) != 1)
        return std::nullopt;
    plaintext.resize(static_cast<std::size_t>(length + final_length));
    return plaintext;
}

// Returns the ciphertext followed by the tag: a token of 100 bytes gives 116. The caller must
// never pass the same nonce twice with one key.
Result<std::string> encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                            std::string_view token) {
    if (token.size() > INT_MAX - k_tag_size)
        return fail("token encryption failed");
    CipherContext context(EVP_CIPHER_CTX_new());
    std::string sealed(token.size() + k_tag_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    int length = 0, final_length = 0;
    // The chain stops at the first failure, so the calls run strictly in this order; the tag
    // exists only after the final step. The length check makes sure that the ciphertext ends where
    // the tag is written.
    if (!context ||
        EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                            nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(context.get(), out, &length,
                          reinterpret_cast<const unsigned char*>(token.data()),
                          static_cast<int>(token.size())) != 1 ||
        EVP_EncryptFinal_ex(context.get(), out + length, &final_length) != 1 ||
        static_cast<std::size_t>(length + final_length) != token.size() ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, k_tag_size, out + token.size()) !=
            1)
        return fail("token encryption failed");
    return sealed;
}

// What lstat says about the sealed file: nothing there, a regular file with its mode, or an
// error already turned into text.
struct FileLook {
    bool exists = false;
    // The full mode from lstat, file type bits included; meaningful only when the file exists.
    mode_t mode = 0;
};

// Loading accepts nothing but a regular file. Removing refuses only a symlink and leaves other
// kinds to unlink, whose error is passed on.
enum class LookPurpose { Load, Remove };

Result<FileLook> look_at_sealed_file(const std::filesystem::path& path, LookPurpose purpose) {
    struct stat info {};
    // Uses lstat, not stat, so that a symlink is seen as itself and not as its target. A missing
    // file is a successful answer with exists left false.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return FileLook{};
        return fail(last_os_error());
    }
    if (S_ISLNK(info.st_mode))
        return fail(
            (purpose == LookPurpose::Load ? "refusing symlink: " : "refusing to remove symlink: ") +
            path_text(path));
    if (purpose == LookPurpose::Load && !S_ISREG(info.st_mode))
        return fail("refusing non-regular file: " + path_text(path));
    return FileLook{true, info.st_mode};
}

// The file's bytes; nothing when it vanished before it could be read.
Result<std::optional<std::string>> read_sealed_file(const std::filesystem::path& path) {
    // The look and this open are separate steps; O_NOFOLLOW refuses a symlink that has taken the
    // file's place in between.
    auto content = read_whole_file(path, O_NOFOLLOW);
    if (!content) {
        if (content.error() == ENOENT)
            return std::optional<std::string>();
        return fail(os_error_text(content.error()));
    }
    return std::optional<std::string>(std::move(*content));
}

// The desktop directory below a private application home, both set to mode 0700.
Result<> prepare_token_directory(const std::filesystem::path& sealed_path) {
    const auto desktop = sealed_path.parent_path();
    if (desktop.empty())
        return fail("sealed token path has no parent directory");
    // Both directory guards run before anything is created or has its mode changed, the home
    // before the directory inside it.
    PELLORA_TRY(ensure_real_dir(desktop.parent_path()));
    PELLORA_TRY(ensure_real_dir(desktop));
    PELLORA_TRY(create_dir_all(desktop));
    // The home's own mode is only tightened where possible; the desktop directory must be.
    if (const auto home = desktop.parent_path(); !home.empty())
        (void)set_mode(home, 0700);
    return set_mode(desktop, 0700);
}

} // namespace

std::filesystem::path sealed_token_path(const std::filesystem::path& app_home) {
    return join_path_owned(join_path_owned(app_home, k_desktop_dir), k_sealed_token_name);
}

// The normalisation is part of the key: " ABC-1\n" and "abc-1" derive the same one. Changing it
// would make files sealed under an affected identifier load as nothing.
Result<SecretBytes> derive_sealing_key(std::string_view identifier) {
    const auto trimmed = trim_unicode(identifier);
    if (trimmed.empty())
        return fail("cannot derive sealing key from empty hardware UUID");
    SecretString material;
    // Reserving the full size lets the copy of the identifier grow without being moved to a new
    // buffer.
    material.reserve(trimmed.size());
    for (const char c : trimmed)
        material.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);

    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    // Stays null when the fetch failed, so the one test of the context before deriving covers both
    // steps.
    std::unique_ptr<EVP_KDF_CTX, KdfContextFree> context(kdf ? EVP_KDF_CTX_new(kdf.get())
                                                             : nullptr);
    auto salt = hkdf_salt();
    char digest[] = "SHA256";
    // The parameters only point at the digest name, material, salt and label, so these must live
    // until the derivation is done. A length of 0 lets OpenSSL measure the digest name, and the
    // end marker terminates the list.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, material.data(), material.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<char*>(k_hkdf_info.data()), k_hkdf_info.size()),
        OSSL_PARAM_construct_end(),
    };
    SecretBytes key(k_key_size, 0);
    if (!context || EVP_KDF_derive(context.get(), key.data(), key.size(), params) != 1)
        return fail("sealing key derivation failed");
    return key;
}

Result<std::string> seal_refresh_token(std::string_view identifier, std::string_view token) {
    // Refused here because an empty plaintext would count as no token when unsealed.
    if (token.empty())
        return fail("cannot seal empty secret");
    const auto key = PELLORA_TRY(derive_sealing_key(identifier));
    // Drawn anew for each sealing, because one machine keeps using the same key, and repeating a
    // GCM nonce under one key breaks both its secrecy and its authentication.
    std::array<std::uint8_t, k_nonce_size> nonce{};
    if (auto drawn = fill_os_random(nonce); !drawn)
        return fail("OS random source failed: " + drawn.error());
    const auto sealed = PELLORA_TRY(encrypt(key, nonce, token));
    try {
        // The ordered type writes the keys as inserted: v, nonce, ct. The nonce's 12 bytes become
        // 16 base64 characters.
        nlohmann::ordered_json record = nlohmann::ordered_json::object();
        record["v"] = 1;
        record["nonce"] = base64_encode(nonce);
        record["ct"] = base64_encode(as_bytes(sealed));
        return record.dump() + "\n";
    } catch (const std::exception& error) {
        return fail(std::string("encode sealed secret: ") + error.what());
    }
}

std::optional<SecretString> unseal_refresh_token(std::string_view identifier,
                                                 std::string_view file_bytes) {
    const auto payload = parse_sealed_payload(file_bytes);
    if (!payload)
        return std::nullopt;
    const auto nonce = decode_field(payload->nonce);
    // The exact size matters because decrypt would set the cipher to whatever nonce length it is
    // given.
    if (!nonce || nonce->size() != k_nonce_size)
        return std::nullopt;
    const auto sealed = decode_field(payload->ct);
    if (!sealed)
        return std::nullopt;
    const auto key = derive_sealing_key(identifier);
    if (!key)
        return std::nullopt;
    // A changed record or a key from another identifier fails the tag check here, and the two
    // cases look alike to the caller.
    const auto plaintext = decrypt(*key, as_bytes(*nonce), as_bytes(*sealed));
    if (!plaintext || plaintext->empty())
        return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(plaintext->data()),
                                plaintext->size());
    if (!is_valid_utf8(text))
        return std::nullopt;
    return SecretString(text);
}

Result<> seal_and_store_token(const SecretString& token, const IdentityLookup& identity) {
    const auto home = PELLORA_TRY(app_home_dir());
    const auto path = sealed_token_path(home);
    const auto machine = PELLORA_TRY(identity());
    // Sealing comes before any change on disk, so a failing identity, key or random source leaves
    // directories and file untouched.
    const auto line = PELLORA_TRY(seal_refresh_token(machine.hardware_uuid.view(), token.view()));
    PELLORA_TRY(prepare_token_directory(path));
    PELLORA_TRY(ensure_regular_file(path));
    return write_private_file_atomic(path, k_sealed_token_name, as_bytes(line));
}

Result<std::optional<SecretString>> load_and_unseal_token(const IdentityLookup& identity) {
    const auto home = PELLORA_TRY(app_home_dir());
    const auto path = sealed_token_path(home);
    // The identity is asked for before the file is looked at, so its failure is an error even when
    // no token is stored.
    const auto machine = PELLORA_TRY(identity());
    const auto look = PELLORA_TRY(look_at_sealed_file(path, LookPurpose::Load));
    // A file that others may read is not trusted to be ours.
    if (!look.exists || (look.mode & 077) != 0)
        return std::optional<SecretString>();
    // Nothing here means that the file was deleted after the look, which counts as no stored
    // token.
    const auto bytes = PELLORA_TRY(read_sealed_file(path));
    if (!bytes)
        return std::optional<SecretString>();
    return unseal_refresh_token(machine.hardware_uuid.view(), *bytes);
}

// Needs no identity, so a token can be removed even when the machine identifier cannot be
// determined.
Result<> remove_sealed_token() {
    const auto home = PELLORA_TRY(app_home_dir());
    const auto path = sealed_token_path(home);
    const auto look = PELLORA_TRY(look_at_sealed_file(path, LookPurpose::Remove));
    if (!look.exists)
        return {};
    // ENOENT means that the file went away after the look; the wanted state is reached, so it
    // counts as success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(last_os_error());
    return {};
}

} // namespace pellora::device
