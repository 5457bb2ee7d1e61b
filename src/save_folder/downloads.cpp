#include "save_folder/downloads.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "async/runtime.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "save_folder/file_util.hpp"

namespace pellora::save {
namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z change: 'X' (88) becomes 'x' (120), while '[' (91) stays distinct from '{'
        // (123). The result does not depend on the locale.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The header's value when it is present and holds only visible ASCII, spaces and tabs.
std::optional<std::string> file_name_header(const HeaderList& headers) {
    for (const auto& [name, value] : headers) {
        // The first header with this name decides: a bad character in its value ends the search,
        // even if a later duplicate would be acceptable.
        if (!ascii_iequals(name, "x-filename"))
            continue;
        // The loop variable is unsigned so that bytes from 0x80 up compare as large numbers, not
        // as negative ones.
        for (unsigned char c : value)
            if ((c < 0x20 && c != '\t') || c >= 0x7F)
                return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path>
allowed_folders(const std::filesystem::path& downloads,
                const std::optional<std::filesystem::path>& chosen) {
    // Downloads stays allowed even when another folder is chosen, so files saved there earlier can
    // still be opened.
    std::vector<std::filesystem::path> folders{downloads};
    if (chosen)
        folders.push_back(*chosen);
    return folders;
}

using Launcher = Result<> (*)(const std::filesystem::path&,
                              const std::optional<std::filesystem::path>&, const std::string&);

// open_saved_file and reveal_in_folder differ only in what they hand to xdg-open.
async::Task<Result<>> run_launcher(SaveFolderState& state, std::string path, Launcher launcher) {
    auto downloads = default_folder();
    if (!downloads)
        co_return fail(std::move(downloads).error());
    auto chosen = current_folder(state);
    // The job and its handle are named locals: GCC 12 mishandles temporaries that live across
    // a co_await inside a coroutine.
    auto job = [launcher, downloads = std::move(*downloads), chosen = std::move(chosen),
                path = std::move(path)] { return launcher(downloads, chosen, path); };
    auto handle = async::spawn_blocking(std::move(job));
    auto outcome = co_await handle.join();
    // There are two layers of failure: this one is the job itself not completing, and the inner
    // Result is the launcher's own answer.
    if (!outcome)
        co_return fail(std::move(outcome).error());
    co_return std::move(*outcome);
}

} // namespace

Result<> start_opener(const std::string& argument) {
    SpawnOptions options;
    options.program = "xdg-open";
    options.args = {argument};
    // A failed start returns here, before the reaping job is queued, so that job has a child to
    // wait for.
    auto child = PELLORA_TRY(spawn(options));
    // The reaping job owns the child, so no zombie stays behind once the opener ends.
    async::spawn_blocking([child = std::move(child)]() mutable { child.wait(); });
    return {};
}

std::optional<std::string> sanitize_file_name(std::string_view requested) {
    // Both separators count whatever the platform, so "a/b\c.txt" gives "c.txt" and "dir/" gives
    // an empty name, which is refused below.
    const auto separator = requested.find_last_of("/\\");
    std::string_view last =
        separator == std::string_view::npos ? requested : requested.substr(separator + 1);
    std::string text = is_valid_utf8(last) ? std::string(last) : utf8_lossy(last);
    std::string trimmed(trim_unicode(text));
    // The dot names are tested after trimming, so " .. " is refused too. NUL bytes pass through
    // here and are caught by write_unique_file.
    if (trimmed.empty() || trimmed == "." || trimmed == "..")
        return std::nullopt;
    return trimmed;
}

UniqueFileNames::UniqueFileNames(std::filesystem::path folder, std::string name)
    : m_folder(std::move(folder)), m_name(std::move(name)) {
    const auto dot = m_name.rfind('.');
    // "a.tar.gz" splits into "a.tar" and ".gz", so its first alternative is "a.tar (1).gz";
    // ".profile" has no extension and becomes ".profile (1)".
    if (dot == std::string::npos || dot == 0) {
        m_stem = m_name;
    } else {
        m_stem = m_name.substr(0, dot);
        m_extension = m_name.substr(dot);
    }
}

std::filesystem::path UniqueFileNames::candidate(std::uint32_t counter) const {
    if (counter == 0)
        return m_folder / m_name;
    // The name must be relative: joining an absolute path with operator/ would discard the folder.
    // save_download meets this by passing names through sanitize_file_name.
    return m_folder / (m_stem + " (" + std::to_string(counter) + ")" + m_extension);
}

std::optional<std::filesystem::path> UniqueFileNames::next() {
    // The counter runs from 0 to 999 and then stays at the limit, so further calls keep returning
    // nothing.
    if (m_counter >= k_limit)
        return std::nullopt;
    return candidate(m_counter++);
}

UniqueFileNames unique_file_names(std::filesystem::path folder, std::string name) {
    return UniqueFileNames(std::move(folder), std::move(name));
}

Result<std::filesystem::path> write_unique_file(const std::filesystem::path& folder,
                                                const std::string& name,
                                                std::span<const std::uint8_t> bytes) {
    // A NUL byte would silently cut the name short at the system call.
    if (folder.native().find('\0') != std::string::npos || name.find('\0') != std::string::npos)
        return fail(std::string(k_nul_in_path));
    auto names = unique_file_names(folder, name);
    while (auto candidate = names.next()) {
        int raw;
        do {
            raw = ::open(candidate->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (raw < 0 && errno == EINTR);
        if (raw < 0) {
            if (errno == EEXIST)
                continue;
            return fail(last_os_error());
        }
        UniqueFd fd(raw);
        auto written = write_all(fd.get(), bytes);
        if (written && ::close(fd.release()) != 0)
            written = fail(last_os_error());
        if (!written) {
            // The exclusive open made this file ours alone, so removing it loses nothing and
            // leaves no truncated file under the wanted name.
            fd.reset();
            ::unlink(candidate->c_str());
            return fail(std::move(written).error());
        }
        return std::move(*candidate);
    }
    return fail("too many files with this name");
}

Result<std::filesystem::path>
check_saved_target(const std::vector<std::filesystem::path>& allowed_folders,
                   const std::string& requested) {
    if (requested.empty())
        return fail("path is required");
    if (requested.find('\0') != std::string::npos)
        return fail(std::string(k_nul_in_path));
    std::error_code ec;
    // Links and ".." are resolved before any comparison, so "/home/ann/Downloads/../notes.txt" is
    // judged as "/home/ann/notes.txt" and falls outside Downloads. A path that does not exist
    // fails here.
    auto target = std::filesystem::canonical(requested, ec);
    if (ec)
        return fail(os_error_text(ec.value()));
    for (const auto& folder : allowed_folders) {
        auto canonical_folder = std::filesystem::canonical(folder, ec);
        // A folder that cannot be resolved, such as a chosen one since removed, is skipped so that
        // the other can still match.
        if (ec)
            continue;
        if (!components_below(target, canonical_folder))
            continue;
        // components_below also accepts the folder itself, with an empty rest; this test is what
        // turns that case away.
        if (!std::filesystem::is_regular_file(target, ec))
            return fail("target is not a regular file");
        return target;
    }
    return fail("path is outside the save folder");
}

Result<> launch_saved_file(const std::filesystem::path& downloads,
                           const std::optional<std::filesystem::path>& chosen,
                           const std::string& requested) {
    auto target = PELLORA_TRY(check_saved_target(allowed_folders(downloads, chosen), requested));
    // The resolved path is passed on, not the requested text. It is absolute, so it starts with
    // '/' and cannot be read as an option.
    return start_opener(target.native());
}

Result<> launch_parent_folder(const std::filesystem::path& downloads,
                              const std::optional<std::filesystem::path>& chosen,
                              const std::string& requested) {
    auto target = PELLORA_TRY(check_saved_target(allowed_folders(downloads, chosen), requested));
    // The parent of "/" is "/" itself, so comparing the two detects a path with nothing above it.
    if (!target.has_parent_path() || target.parent_path() == target)
        return fail("missing parent directory");
    return start_opener(target.parent_path().native());
}

async::Task<Result<std::string>> save_download(SaveFolderState& state, Bytes body,
                                               HeaderList headers) {
    auto header = file_name_header(headers);
    if (!header)
        co_return fail("missing x-filename");
    // Decoding has to come before sanitizing: "a%2Fb.txt" becomes "a/b.txt" and then "b.txt",
    // whereas the reverse order would let the separator through.
    auto name = sanitize_file_name(utf8_lossy(percent_decode(*header)));
    if (!name)
        co_return fail("invalid file name");

    auto chosen = current_folder(state);
    auto downloads = default_folder();
    if (!downloads)
        co_return fail(std::move(downloads).error());

    // Testing the chosen folder is file access too, so it runs in the job with the write. The
    // job and its handle are named locals: GCC 12 mishandles temporaries that live across a
    // co_await inside a coroutine.
    auto job = [chosen = std::move(chosen), downloads = std::move(*downloads),
                name = std::move(*name), body = std::move(body)] {
        const auto folder = effective_folder(chosen, downloads).folder;
        return write_unique_file(folder, name, body);
    };
    auto handle = async::spawn_blocking(std::move(job));
    auto written = co_await handle.join();
    // As in run_launcher, the outer failure belongs to the job and the inner one to the write.
    if (!written)
        co_return fail(std::move(written).error());
    if (!*written)
        co_return fail(std::move(*written).error());
    co_return utf8_lossy((*written)->native());
}

// The path is taken by value so that the coroutine owns it while suspended; the state is a
// reference and must outlive the task.
async::Task<Result<>> open_saved_file(SaveFolderState& state, std::string path) {
    co_return co_await run_launcher(state, std::move(path), &launch_saved_file);
}

async::Task<Result<>> reveal_in_folder(SaveFolderState& state, std::string path) {
    co_return co_await run_launcher(state, std::move(path), &launch_parent_folder);
}

} // namespace pellora::save
