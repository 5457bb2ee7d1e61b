/*
 * Installs a gzip-compressed tar of plain files into a folder that may already hold older ones. A
 * staging folder is made inside the install folder; the package is unpacked into its "new" part,
 * the files to be replaced are hard-linked into its "old" part, and only then are the new files
 * renamed into place. A failure before the first rename leaves the installed files as they were,
 * and a failed rename undoes the earlier ones from "old". The package bytes are taken as given:
 * their signature is not checked here.
 */
#include "update/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fd.hpp"
#include "base/random.hpp"

namespace pellora::update {
namespace {

namespace fs = std::filesystem;

struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Reports the last system error, so it must be called right after the failed call, before another
// one can change errno.
std::string os_failure(std::string_view what, const std::string& name) {
    return std::string(what) + " " + name + ": " + last_os_error();
}

// O_NOFOLLOW makes the open fail when the name is a symbolic link, instead of following it to
// another folder.
Result<UniqueFd> open_directory_at(int parent, const std::string& name) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return fail(os_failure("cannot open the folder", name));
    return fd;
}

// mkdirat fails on a name that exists, so success means the folder is new and empty.
Result<> make_directory_at(int parent, const std::string& name) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0)
        return fail(os_failure("cannot create the folder", name));
    return {};
}

Result<> sync_fd(int fd, const std::string& name) {
    if (::fsync(fd) != 0)
        return fail(os_failure("cannot flush", name));
    return {};
}

// The entry's name in the install directory: one component after any "./" prefixes. Empty for
// the archive's own top folder ("." or "./").
Result<std::string> entry_name(const char* raw) {
    if (!raw || !*raw)
        return fail(std::string("the update package holds an entry without a name"));
    std::string_view path(raw);
    const std::string shown(path);
    if (path.starts_with('/'))
        return fail("the update package holds an absolute path: " + shown);
    // "./app" gives "app", and "./" gives an empty name. "lib/a" is refused for its two parts,
    // while "lib/" gives "lib" and is left to the type check in unpack.
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        if (part == "..")
            return fail("the update package holds a path that leaves its folder: " + shown);
        // Empty parts are passed over before the name but refused after it: ".//a" gives "a",
        // "a//b" fails.
        if (!part.empty() && part != ".")
            parts.push_back(part);
        else if (part.empty() && slash != std::string_view::npos && !parts.empty())
            return fail("the update package holds a file below a folder: " + shown);
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
        // A trailing slash names a folder, which the entry's type tells as well.
        if (path.empty())
            break;
    }
    if (parts.size() > 1)
        return fail("the update package holds a file below a folder: " + shown);
    return parts.empty() ? std::string() : std::string(parts.front());
}

// Writes the entry's data into a new file of the staging folder, flushed, with the archive's
// permission bits less set-id bits and group or other write.
Result<> unpack_file(archive* reader, archive_entry* entry, int staging, const std::string& name) {
    // O_EXCL turns a repeated name into an error instead of overwriting the first file. The mode
    // stays 0600 until the content is complete.
    UniqueFd fd(::openat(staging, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        if (errno == EEXIST)
            return fail("the update package holds " + name + " twice");
        return fail(os_failure("cannot unpack", name));
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    // The file position after the last block. With 512 bytes written and the next block at offset
    // 4096, the two differ and the code seeks over the hole.
    la_int64_t written = 0;
    while (true) {
        const int status = archive_read_data_block(reader, &block, &size, &offset);
        if (status == ARCHIVE_EOF)
            break;
        if (status != ARCHIVE_OK)
            return fail("the update package cannot be read: " +
                        std::string(archive_error_string(reader) ? archive_error_string(reader)
                                                                 : "damaged data"));
        // Sparse archives leave holes between blocks; they read back as zeros.
        if (offset != written && ::lseek(fd.get(), offset, SEEK_SET) < 0)
            return fail(os_failure("cannot unpack", name));
        const auto* bytes = static_cast<const char*>(block);
        std::size_t left = size;
        while (left > 0) {
            const auto n = ::write(fd.get(), bytes, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return fail(os_failure("cannot unpack", name));
            // write may take fewer bytes than asked for, so the next round goes on from where this
            // one stopped.
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        written = offset + static_cast<la_int64_t>(size);
    }
    // A hole at the end has no block after it to seek to. If the data ends at 4096 and the entry's
    // size is 8192, this grows the file to 8192.
    if (::ftruncate(fd.get(), archive_entry_size(entry)) != 0)
        return fail(os_failure("cannot unpack", name));
    // 04775 becomes 0755 and 0666 becomes 0644. Unlike the mode given to openat, this one is not
    // narrowed by the umask.
    if (::fchmod(fd.get(), archive_entry_perm(entry) & 0755) != 0)
        return fail(os_failure("cannot unpack", name));
    return sync_fd(fd.get(), name);
}

// Reads every entry of the package into the staging folder; the names in archive order.
Result<std::vector<std::string>> unpack(std::span<const std::uint8_t> package, int staging) {
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader)
        return fail(std::string("cannot read the update package: out of memory"));
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // The reader works directly on the caller's bytes, which must stay in place until it is freed.
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
        return fail("the update package is not a gzip-compressed tar archive: " +
                    std::string(archive_error_string(reader.get())
                                    ? archive_error_string(reader.get())
                                    : "unknown format"));
    std::vector<std::string> names;
    while (true) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // A warning on a header still gives a usable entry, so it is let through; unpack_file
        // accepts no warning on the data.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return fail("the update package cannot be read: " +
                        std::string(archive_error_string(reader.get())
                                        ? archive_error_string(reader.get())
                                        : "damaged archive"));
        const char* raw = archive_entry_pathname(entry);
        const std::string shown = raw ? raw : "";
        // A hard link is marked by its target and not by a file type of its own, so the type alone
        // would not reveal it.
        if (archive_entry_hardlink(entry) || archive_entry_filetype(entry) == AE_IFLNK)
            return fail("the update package holds a link: " + shown);
        auto name = PELLORA_TRY(entry_name(raw));
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            // Only the archive's top folder has an empty name; it needs no work, as the staging
            // folder takes its place.
            if (!name.empty())
                return fail("the update package holds a folder: " + shown);
            continue;
        }
        if (type != AE_IFREG)
            return fail("the update package holds a device or special file: " + shown);
        if (name.empty())
            return fail("the update package holds an entry without a name");
        PELLORA_TRY(unpack_file(reader.get(), entry, staging, name));
        names.push_back(std::move(name));
    }
    return names;
}

// What install moves: each file's name and whether an installed file of that name was kept
// aside first.
struct Move {
    std::string name;
    // Tells roll_back what to do: rename the kept file back over the new one, or, when false,
    // delete the new file.
    bool had_old = false;
};

// Puts back what the first `done` moves replaced, newest first. Returns the first failure.
std::optional<std::string> roll_back(const std::vector<Move>& moves, std::size_t done, int dir,
                                     int old_dir) {
    std::optional<std::string> problem;
    // With `done` 2 this visits 1, then 0; with 0 it does nothing. The test comes before the
    // decrement takes effect, so the unsigned index is never used after wrapping.
    for (std::size_t i = done; i-- > 0;) {
        const auto& name = moves[i].name;
        const int status = moves[i].had_old ? ::renameat(old_dir, name.c_str(), dir, name.c_str())
                                            : ::unlinkat(dir, name.c_str(), 0);
        // A failure does not stop the loop, so the remaining files are still put back.
        if (status != 0 && !problem)
            problem = os_failure("cannot put back", name);
    }
    return problem;
}

Result<> install_from(int dir, int staging, std::span<const std::uint8_t> package,
                      const std::string& executable) {
    PELLORA_TRY(make_directory_at(staging, "new"));
    PELLORA_TRY(make_directory_at(staging, "old"));
    auto new_dir = PELLORA_TRY(open_directory_at(staging, "new"));
    auto old_dir = PELLORA_TRY(open_directory_at(staging, "old"));

    auto names = PELLORA_TRY(unpack(package, new_dir.get()));
    // unpack_file flushed the contents; this flushes the folder entries that name them.
    PELLORA_TRY(sync_fd(new_dir.get(), "the staging folder"));

    // The executable moves last, so it is never newer than the files it runs with.
    std::vector<Move> moves;
    bool has_executable = false;
    // With executable "app", the names "app", "x", "y" become the moves x, y, app. No name comes
    // twice, since unpack_file refuses repeats.
    for (auto& name : names) {
        if (name == executable)
            has_executable = true;
        else
            moves.push_back({std::move(name)});
    }
    if (!has_executable)
        return fail("the update package holds no " + executable);
    moves.push_back({executable});

    // Each installed file is kept aside by a hard link first, so it stays in place until the
    // rename replaces it, and can be put back.
    for (auto& move : moves) {
        struct stat info {};
        // An installed symbolic link is looked at itself, not its target, and linkat with flags 0
        // likewise keeps the link itself.
        if (::fstatat(dir, move.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            // Nothing is installed under this name, so `had_old` stays false.
            if (errno == ENOENT)
                continue;
            return fail(os_failure("cannot look at", move.name));
        }
        // A folder can be neither hard-linked nor replaced by a file. Finding it here stops the
        // install before any file has moved.
        if (S_ISDIR(info.st_mode))
            return fail("cannot replace the folder " + move.name + " with a file");
        if (::linkat(dir, move.name.c_str(), old_dir.get(), move.name.c_str(), 0) != 0)
            return fail(os_failure("cannot keep aside", move.name));
        move.had_old = true;
    }
    // The kept names are flushed before the first rename replaces anything.
    PELLORA_TRY(sync_fd(old_dir.get(), "the staging folder"));

    for (std::size_t i = 0; i < moves.size(); ++i) {
        const auto& name = moves[i].name;
        // A rename within one file system swaps the name in one step, so it leads to the whole old
        // file or the whole new one.
        if (::renameat(new_dir.get(), name.c_str(), dir, name.c_str()) != 0) {
            // The message is built before the roll-back, whose own calls may change errno.
            auto error = os_failure("cannot install", name);
            // Move i itself changed nothing, so only the i moves before it are undone: a failure
            // at i = 2 undoes 1 and 0.
            if (auto problem = roll_back(moves, i, dir, old_dir.get()))
                error += "; " + *problem;
            return fail(std::move(error));
        }
    }
    return sync_fd(dir, "the install folder");
}

} // namespace

Result<> install_package(const InstallTarget& target, std::span<const std::uint8_t> package) {
    UniqueFd dir(::open(target.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return fail(os_failure("cannot open the install folder", target.directory.string()));
    // Staging lies inside the install folder because renameat and linkat cannot cross file
    // systems. The random part keeps the name apart from a folder left by an earlier run.
    const std::string staging_name = ".pellora-update-" + os_random_hex(8);
    PELLORA_TRY(make_directory_at(dir.get(), staging_name));
    // The lambda catches every early return, so the clean-up below still runs, and it closes the
    // staging descriptor before the folder is removed.
    auto result = [&]() -> Result<> {
        auto staging = PELLORA_TRY(open_directory_at(dir.get(), staging_name));
        return install_from(dir.get(), staging.get(), package, target.executable);
    }();
    // The staging folder goes in every case; what it still holds is either the unused package
    // or the replaced files.
    std::error_code ignored;
    // A failed clean-up is not reported; the caller gets the outcome of the install itself.
    fs::remove_all(target.directory / staging_name, ignored);
    return result;
}

} // namespace pellora::update
