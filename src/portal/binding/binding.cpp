#include "portal/binding/binding.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <span>
#include <system_error>
#include <unistd.h>

#include <openssl/evp.h>

#include "async/runtime.hpp"
#include "base/fd.hpp"
#include "base/panic.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "paths/paths.hpp"
#include "save_folder/file_util.hpp"

namespace pellora::portal {
namespace {

namespace fs = std::filesystem;

// The whole file's bytes, or the text of the failed open or read (a directory in the file's
// place fails at the read with EISDIR).
Result<std::string> read_whole_file(const fs::path& path) {
    int raw;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0)
        return fail(last_os_error());
    UniqueFd fd(raw);
    std::string bytes;
    std::array<char, 4096> chunk;
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error());
        }
        if (n == 0)
            return bytes;
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

// Removes a path, retrying interrupted calls. A path that is already gone is fine: another
// caller replaced the same invalid file first.
Result<> remove_if_present(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(last_os_error());
    return {};
}

// Stores the reference under the file's name unless a file is there already. The reference is
// written into a private temporary file first and then linked under the name, which fails when
// the name exists; so the file appears only complete and no concurrent reader, in this process
// or another, sees it empty or half written.
// Returns true when this call stored the reference, false when the name was taken.
Result<bool> store_new(const fs::path& dir, const std::string& name, const std::string& reference) {
    const fs::path file = dir / name;
    const fs::path temporary = dir / ("." + name + ".tmp." + os_random_hex(8));
    int raw;
    do {
        raw = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0)
        return fail(last_os_error());
    UniqueFd fd(raw);
    auto written = save::write_all(fd.get(), as_bytes(reference));
    if (written && ::close(fd.release()) != 0)
        written = fail(last_os_error());
    if (!written) {
        ::unlink(temporary.c_str());
        return fail(std::move(written).error());
    }
    const bool linked = ::link(temporary.c_str(), file.c_str()) == 0;
    const int link_error = errno;
    ::unlink(temporary.c_str());
    if (linked)
        return true;
    if (link_error == EEXIST)
        return false;
    return fail(os_error_text(link_error));
}

} // namespace

std::string binding_file_name(std::string_view user_id) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(user_id.data(), user_id.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size())
        panic("SHA-256 is unavailable");
    return hex_lower(std::span(digest).first(16));
}

bool is_valid_binding_content(std::string_view content) {
    if (!is_valid_utf8(content))
        return false;
    const auto reference = trim_unicode(content);
    if (reference.size() != k_binding_ref_length || !reference.starts_with(k_binding_prefix))
        return false;
    for (char c : reference.substr(k_binding_prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

Result<std::string> read_or_create_binding_ref(const fs::path& app_data_dir,
                                               std::string_view user_id) {
    const fs::path dir = app_data_dir / k_binding_dir;
    const std::string name = binding_file_name(user_id);
    const fs::path file = dir / name;

    // A valid file is the answer and stays untouched. Any other content, bytes that are not
    // UTF-8 included, is damage and is replaced; a file that cannot be read at all is left for
    // the exclusive store below to report.
    if (auto existing = read_whole_file(file)) {
        if (is_valid_binding_content(*existing))
            return std::string(trim_unicode(*existing));
        PELLORA_TRY(remove_if_present(file));
    }

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return fail(os_error_text(ec.value()));

    std::string reference = std::string(k_binding_prefix) + os_random_hex(32);
    if (PELLORA_TRY(store_new(dir, name, reference)))
        return reference;

    // Another caller stored its reference first (or something unreadable stands there): its
    // content is the answer, or the failure to read it.
    auto stored = PELLORA_TRY(read_whole_file(file));
    if (!is_valid_utf8(stored))
        return fail("binding file is not valid UTF-8");
    return std::string(trim_unicode(stored));
}

async::Task<Result<std::string>> travik_binding_ref(std::string identifier, std::string user_id) {
    auto data_dir = PELLORA_CO_TRY(paths::app_data_dir(identifier));
    // The job and its handle are named locals: GCC 12 mishandles temporaries that live across a
    // co_await inside a coroutine.
    auto job = [data_dir = std::move(data_dir), user_id = std::move(user_id)] {
        return read_or_create_binding_ref(data_dir, user_id);
    };
    auto handle = async::spawn_blocking(std::move(job));
    auto outcome = co_await handle.join();
    if (!outcome)
        co_return fail(std::move(outcome).error());
    co_return std::move(*outcome);
}

} // namespace pellora::portal
