#include "device/app_home.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <uuid/uuid.h>

#include "base/fd.hpp"
#include "base/random.hpp"
#include "base/text.hpp"

namespace pellora::device {
namespace {

enum class Guard { RealDir, RegularFile };

// lstat reports on the last component itself, so a link is refused even when it points to
// something of the right type. Links in earlier components are still followed.
Result<> check_path(const std::filesystem::path& path, Guard guard) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // Callers run the guard before creating the path, so a missing one passes; a different
        // failure, such as a parent that may not be searched, is an error.
        if (errno == ENOENT)
            return {};
        return fail(last_os_error());
    }
    const auto type = info.st_mode & S_IFMT;
    if (guard == Guard::RealDir) {
        if (type == S_IFDIR)
            return {};
        if (type == S_IFLNK)
            return fail("refusing symlink directory: " + path_text(path));
        return fail("path is not a directory: " + path_text(path));
    }
    if (type == S_IFREG)
        return {};
    if (type == S_IFLNK)
        return fail("refusing symlink: " + path_text(path));
    return fail("refusing non-regular file: " + path_text(path));
}

// Uses stat, so unlike check_path it accepts a symbolic link that leads to a directory. A caller
// that must refuse links has to run ensure_real_dir first.
bool is_real_directory(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Writes all bytes, continuing short writes and retrying interrupted ones.
Result<> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(last_os_error());
        }
        // A zero return would leave the span unchanged and the loop would never end.
        if (written == 0)
            return fail("failed to write whole buffer");
        // If write takes 4 of 10 bytes, the next round starts at offset 4 with 6 left.
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

Result<> fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR)
            return fail(last_os_error());
    }
    return {};
}

// Steps after the temporary exists: mode, content, flush, close, rename.
Result<> fill_and_rename(UniqueFd file, const std::filesystem::path& temporary,
                         const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    // The mode given to open is reduced by the file-creation mask: a mask of 0200 would turn 0600
    // into 0400. fchmod is not subject to it.
    if (::fchmod(file.get(), 0600) != 0)
        return fail(last_os_error());
    PELLORA_TRY(write_all(file.get(), bytes));
    // The content must reach the disk before the rename, or a crash could leave the target's name
    // on a file whose data was never stored.
    PELLORA_TRY(fsync_retrying(file.get()));
    // On Linux the descriptor is released even when close reports EINTR.
    if (::close(file.release()) != 0 && errno != EINTR)
        return fail(last_os_error());
    // rename swaps the name in one step, so a reader opening the target gets either the old file
    // or the complete new one.
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        return fail(last_os_error());
    return {};
}

std::optional<std::string> environment_bytes(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

} // namespace

Result<std::filesystem::path> app_home_dir() {
    // An empty or invalid NORVALE_APP_HOME is passed over without an error. HOME set to "/home/a"
    // gives "/home/a/.norvale.app"; an empty HOME gives the relative ".norvale.app", and
    // USERPROFILE is not consulted.
    if (const auto explicit_home = environment_bytes("NORVALE_APP_HOME");
        explicit_home && !explicit_home->empty() && is_valid_utf8(*explicit_home))
        return std::filesystem::path(*explicit_home);
    for (const char* name : {"HOME", "USERPROFILE"})
        if (const auto base = environment_bytes(name))
            return join_path_owned(*base, k_app_home_name);
    return fail("no home directory");
}

std::filesystem::path join_path_owned(const std::filesystem::path& base, std::string_view name) {
    return base / std::filesystem::path(name);
}

std::string path_text(const std::filesystem::path& path) {
    return utf8_lossy(path.native());
}

Result<> ensure_real_dir(const std::filesystem::path& path) {
    return check_path(path, Guard::RealDir);
}

Result<> ensure_regular_file(const std::filesystem::path& path) {
    return check_path(path, Guard::RegularFile);
}

// Tries the last component first and climbs only on ENOENT. With only "/a" present, "/a/b/c"
// fails, the recursion makes "/a/b", and the second mkdir makes "c".
Result<> create_dir_all(const std::filesystem::path& path) {
    if (path.empty() || is_real_directory(path))
        return {};
    if (::mkdir(path.c_str(), 0777) == 0)
        return {};
    // Saved at once, because later calls may overwrite errno.
    int error = errno;
    if (error == ENOENT) {
        const auto parent = path.parent_path();
        // Ends the recursion: a single relative name has an empty parent, and the root is its own
        // parent.
        if (parent.empty() || parent == path)
            return fail(os_error_text(error));
        PELLORA_TRY(create_dir_all(parent));
        if (::mkdir(path.c_str(), 0777) == 0)
            return {};
        error = errno;
    }
    // Another process may have created it in the meantime.
    if (error == EEXIST && is_real_directory(path))
        return {};
    return fail(os_error_text(error));
}

Result<> set_mode(const std::filesystem::path& path, unsigned mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
        return fail(last_os_error());
    return {};
}

Result<> prepare_private_dir(const std::filesystem::path& path) {
    // The guard comes first because create_dir_all accepts a link to a directory. The mode comes
    // last so that it also tightens a directory that already existed.
    PELLORA_TRY(ensure_real_dir(path));
    PELLORA_TRY(create_dir_all(path));
    return set_mode(path, 0700);
}

Result<> write_private_file_atomic(const std::filesystem::path& target, std::string_view name,
                                   std::span<const std::uint8_t> bytes) {
    const auto directory = target.parent_path();
    // A bare file name such as "x" is refused here instead of being taken as relative to the
    // current directory.
    if (directory.empty())
        return fail("path has no parent directory");
    PELLORA_TRY(ensure_real_dir(directory));
    // rename would replace a link or socket at the target without complaint, so the type is
    // checked beforehand.
    PELLORA_TRY(ensure_regular_file(target));

    const auto uuid = PELLORA_TRY(new_uuid_v4());
    const auto temporary = join_path_owned(directory, "." + std::string(name) + ".tmp." + uuid);

    // O_EXCL: nothing that already exists there, a symbolic link included, is ever opened.
    UniqueFd file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // No unlink on this path: the failed open created nothing, and an entry already holding that
    // name is not this call's to remove.
    if (!file)
        return fail(last_os_error());
    auto written = fill_and_rename(std::move(file), temporary, target, bytes);
    if (!written)
        ::unlink(temporary.c_str());
    return written;
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                int extra_open_flags) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_open_flags));
    if (!file)
        return std::unexpected(errno);
    return read_to_end(file.get());
}

Result<std::string> new_uuid_v4() {
    uuid_t uuid{};
    PELLORA_TRY(fill_os_random(std::span<std::uint8_t>(uuid, sizeof uuid)));
    // The high half of byte 6 becomes the version, so 0xAB turns into 0x4B; the top two bits of
    // byte 8 become the variant 10, so 0xFF turns into 0xBF.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    char text[37];
    uuid_unparse_lower(uuid, text);
    return std::string(text, 36);
}

} // namespace pellora::device
