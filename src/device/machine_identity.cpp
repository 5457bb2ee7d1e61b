/*
 * Works out who this machine is: a hashed identifier and a readable label. The raw identifier
 * comes from the first usable file in the given list, else from a fallback file that is read or
 * created under a lock in the application home; it is then hashed, while the host name is cleaned
 * into the label. The cache's mutex is held throughout, so concurrent callers in the process wait
 * and then share one result. An error is not cached and the next call tries again, whereas an
 * exception marks the cache as poisoned.
 */
#include "device/machine_identity.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/fd.hpp"
#include "base/panic.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "device/app_home.hpp"

namespace pellora::device {
namespace {

constexpr std::string_view k_fallback_name = "machine-id-fallback";
constexpr std::string_view k_lock_name = ".machine-id-fallback.lock";
// Counted in bytes, before the 8 bytes of " (Linux)" are added, so a finished label has at most
// 64.
constexpr std::size_t k_label_name_limit = 56;

// Touches only A to Z and ignores the locale, so bytes of multi-byte UTF-8 sequences pass through
// unchanged.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The file's text without surrounding white space, when it is UTF-8 and not blank. The
// identifier is key material, so no copy of it is left unwiped.
std::optional<SecretString> usable_identifier(const std::filesystem::path& path) {
    auto content = read_whole_file(path);
    if (!content)
        return std::nullopt;
    std::optional<SecretString> identifier;
    if (is_valid_utf8(*content))
        if (const auto trimmed = trim_unicode(*content); !trimmed.empty())
            identifier.emplace(trimmed);
    // trimmed points into content, so the wipe must wait until identifier has been built from it.
    wipe_std_string(*content);
    return identifier;
}

// Takes the exclusive lock on the application home's lock file for its lifetime.
class FallbackLock {
  public:
    static Result<FallbackLock> acquire(const std::filesystem::path& home) {
        const auto path = join_path_owned(home, k_lock_name);
        // The guard gives an error that names the path and also refuses non-regular files;
        // O_NOFOLLOW covers a link that appears between this check and the open.
        PELLORA_TRY(ensure_regular_file(path));
        UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file)
            return fail(last_os_error());
        // An interrupted wait is a failure like any other.
        if (::flock(file.get(), LOCK_EX) != 0)
            return fail(last_os_error());
        return FallbackLock(std::move(file));
    }
    FallbackLock(FallbackLock&&) noexcept = default;
    // Only the lock is released; the file stays. Deleting it would let two processes hold locks on
    // different files under the same name. The test skips an instance whose descriptor has been
    // moved out.
    ~FallbackLock() {
        if (m_file)
            ::flock(m_file.get(), LOCK_UN);
    }

  private:
    explicit FallbackLock(UniqueFd file) : m_file(std::move(file)) {}
    UniqueFd m_file;
};

Result<SecretString> fallback_identifier() {
    const auto home = PELLORA_TRY(app_home_dir());
    PELLORA_TRY(prepare_private_dir(home));
    // Held until the function returns, which makes "look for an identifier, else create one" a
    // single step between processes. Of two first starts, the second waits here and then finds the
    // first one's identifier. The home must exist before the lock file can.
    const auto lock = PELLORA_TRY(FallbackLock::acquire(home));
    auto identifier = PELLORA_TRY(read_or_create_fallback_id(home));
    SecretString secret(identifier);
    wipe_std_string(identifier);
    return secret;
}

// The order of id_files matters, since the first usable file decides the machine id. An
// unreadable, blank or non-UTF-8 file is skipped silently; only a failure of the fallback is
// reported.
Result<SecretString> hardware_identifier(std::span<const std::filesystem::path> id_files) {
    for (const auto& path : id_files)
        if (auto found = usable_identifier(path))
            return std::move(*found);
    return fallback_identifier();
}

Result<MachineIdentity> compute_fresh(std::span<const std::filesystem::path> id_files) {
    MachineIdentity identity;
    identity.hardware_uuid = PELLORA_TRY(hardware_identifier(id_files));
    identity.machine_id = machine_id_from(identity.hardware_uuid.view());
    identity.label = label_from_host_name(find_host_name());
    return identity;
}

std::optional<std::string> system_host_name() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer) != 0)
        return std::nullopt;
    // POSIX does not say whether a truncated host name ends in a null byte, so one is forced.
    buffer[sizeof buffer - 1] = '\0';
    return utf8_lossy(std::string_view(buffer));
}

std::optional<std::string> environment_host_name() {
    const char* value = std::getenv("HOSTNAME");
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> command_host_name() {
    auto child = spawn({.program = "hostname",
                        .stdin_mode = Stdio::Null,
                        .stdout_mode = Stdio::Pipe,
                        .stderr_mode = Stdio::Null});
    if (!child)
        return std::nullopt;
    std::string output;
    char buffer[512];
    // The pipe is drained before waiting: a child blocked on a full pipe would never exit. A read
    // error ends the loop like end of file, and the exit status then decides whether the output
    // counts.
    for (;;) {
        const ssize_t got = ::read(child->stdout_pipe().get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    child->stdout_pipe().reset();
    if (!child->wait().success())
        return std::nullopt;
    return utf8_lossy(output);
}

bool usable_name(const std::optional<std::string>& name) {
    return name && !trim_unicode(*name).empty();
}

// Appends one code point as UTF-8-free ASCII or a collapsing space.
void append_label_char(std::string& out, char32_t code_point, bool& last_was_replacement) {
    // Curly quotes become a plain apostrophe, and printable ASCII is kept. Everything else, the
    // ordinary space included, gives one space per run and nothing at the start, so "Ann’s", two
    // spaces and "PC" become "Ann's PC".
    if (code_point == U'\u2018' || code_point == U'\u2019') {
        out.push_back('\'');
        last_was_replacement = false;
    } else if (code_point >= 0x21 && code_point <= 0x7E) {
        out.push_back(static_cast<char>(code_point));
        last_was_replacement = false;
    } else if (!out.empty() && !last_was_replacement) {
        out.push_back(' ');
        last_was_replacement = true;
    }
}

// Decodes one code point of valid UTF-8 at `at` and advances past it.
char32_t next_code_point(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length. For E2 80 99 it is 3; the lead contributes 0x2, and the next
    // two bytes bring the value to 0x80 and then 0x2019.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t value = length == 1   ? lead
                     : length == 2 ? lead & 0x1F
                     : length == 3 ? lead & 0x0F
                                   : lead & 0x07;
    for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += length;
    return value;
}

std::string_view trim_ascii_end(std::string_view text) {
    while (!text.empty() && is_ascii_white_space(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

MachineIdentityCache& MachineIdentityCache::process() {
    static MachineIdentityCache cache;
    return cache;
}

Result<MachineIdentity> compute_machine_identity(MachineIdentityCache& cache,
                                                 std::span<const std::filesystem::path> id_files) {
    // Held during the file reads and the possible hostname command as well, so the first call can
    // keep others waiting.
    std::lock_guard lock(cache.m_mutex);
    if (cache.m_poisoned)
        return fail("machine identity lock poisoned");
    if (cache.m_identity)
        return *cache.m_identity;
    try {
        // On an error this returns from inside the try block without an exception, leaving the
        // cache empty and unpoisoned.
        auto identity = PELLORA_TRY(compute_fresh(id_files));
        cache.m_identity = identity;
        return identity;
    } catch (...) {
        cache.m_poisoned = true;
        throw;
    }
}

Result<MachineIdentity> compute_machine_identity() {
    return compute_machine_identity(MachineIdentityCache::process(), k_system_machine_id_files);
}

// Callers sharing a directory between processes must hold its FallbackLock, as fallback_identifier
// does; otherwise two of them could each create an identifier and one would be overwritten.
Result<std::string> read_or_create_fallback_id(const std::filesystem::path& directory) {
    const auto path = join_path_owned(directory, k_fallback_name);
    PELLORA_TRY(ensure_regular_file(path));
    // A file that exists but is blank or not UTF-8 counts as having no identifier and is replaced
    // below.
    if (const auto existing = usable_identifier(path))
        return std::string(existing->view());
    auto uuid = new_uuid_v4();
    if (!uuid)
        panic("OS random source failed: " + uuid.error());
    // The new identifier is key material like a found one: its copies are wiped.
    std::string line = *uuid + "\n";
    auto written = write_private_file_atomic(path, k_fallback_name, as_bytes(line));
    wipe_std_string(line);
    if (!written) {
        wipe_std_string(*uuid);
        return fail(std::move(written).error());
    }
    // Returned without the newline that was written; later reads trim it, so they yield the same
    // text.
    return std::move(*uuid);
}

std::string machine_id_from(std::string_view identifier) {
    // Trimming and lower-casing make different spellings agree: " AB12" with a newline and "ab12"
    // both hash "vq-machine-id-v1:linux:ab12". Changing the prefix would change every machine's
    // id.
    const auto trimmed = trim_unicode(identifier);
    SecretString material("vq-machine-id-v1:linux:");
    material.reserve(material.size() + trimmed.size());
    for (const char c : trimmed)
        material.push_back(ascii_lower(c));
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(material.data(), material.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        panic("SHA-256 is unavailable");
    return hex_lower(std::span<const std::uint8_t>(digest, length));
}

std::string label_from_host_name(std::string_view host_name) {
    const std::string text = utf8_lossy(host_name);
    std::string_view name = trim_unicode(text);
    if (name.size() > 6) {
        // The cut at 6 bytes may fall inside a multi-byte character, which does no harm because
        // the tail is only compared. "Studio.LOCAL" becomes "Studio", while a name that is just
        // ".local" is too short to be stripped.
        const auto tail = name.substr(name.size() - 6);
        std::string lowered(tail);
        for (auto& c : lowered)
            c = ascii_lower(c);
        if (lowered == ".local")
            name.remove_suffix(6);
    }
    std::string rewritten;
    bool last_was_replacement = false;
    for (std::size_t at = 0; at < name.size();)
        append_label_char(rewritten, next_code_point(name, at), last_was_replacement);

    std::string_view label = trim_ascii_end(rewritten);
    // The rewritten text is pure ASCII, so a cut by bytes cannot split a character. It can leave a
    // space at the end, hence the second trim.
    label = label.substr(0, k_label_name_limit);
    label = trim_ascii_end(label);
    // A name with no usable characters, such as one written wholly in a non-Latin script, ends as
    // "unknown (Linux)".
    std::string out(label.empty() ? std::string_view("unknown") : label);
    out += " (Linux)";
    return out;
}

std::string find_host_name() {
    // Tried in order, so the hostname process is started only when the system call and the
    // environment gave nothing but blanks or failures.
    for (auto source : {&system_host_name, &environment_host_name, &command_host_name}) {
        auto name = source();
        if (usable_name(name))
            return std::move(*name);
    }
    return "unknown";
}

nlohmann::ordered_json identity_answer(const MachineIdentity& identity) {
    // The answer is built field by field in insertion order, so a field added to MachineIdentity
    // reaches the page only if it is added here.
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["machineId"] = identity.machine_id;
    answer["label"] = identity.label;
    answer["clientKind"] = identity.client_kind;
    return answer;
}

} // namespace pellora::device
