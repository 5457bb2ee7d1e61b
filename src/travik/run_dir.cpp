#include "travik/run_dir.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

namespace pellora::travik {
namespace {

// Far deeper than anything a runtime's profile holds; each level keeps one descriptor open.
constexpr int k_max_remove_depth = 256;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void remove_entry(int at, const char* name, int depth) {
    struct stat info {};
    if (::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(info.st_mode)) {
        ::unlinkat(at, name, 0);
        return;
    }
    if (depth < k_max_remove_depth) {
        const UniqueFd dir(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir) {
            for (const std::string& child : entry_names(dir.get()))
                remove_entry(dir.get(), child.c_str(), depth + 1);
        }
    }
    ::unlinkat(at, name, AT_REMOVEDIR);
}

} // namespace

std::vector<std::string> entry_names(int dir) {
    std::vector<std::string> names;
    // The listing reads through a descriptor of its own, so that `dir` stays as it was.
    const int own = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return names;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(own), ::closedir);
    if (!listing) {
        ::close(own);
        return names;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    return names;
}

UniqueFd lock_run_dir(int at, const char* name) {
    UniqueFd dir(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return {};
    while (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            return {};
    }
    // Whoever held the lock before may have removed the directory and let go: the lock is only
    // worth something while the name still leads to the locked directory.
    struct stat locked {
    }, named{};
    if (::fstat(dir.get(), &locked) != 0 || ::fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(locked, named))
        return {};
    return dir;
}

bool make_private_dir_at(int at, const char* name) {
    if (::mkdirat(at, name, 0700) == 0)
        return true;
    struct stat info {};
    return errno == EEXIST && ::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(info.st_mode);
}

void remove_entry_at(int at, const char* name) {
    remove_entry(at, name, 0);
}

} // namespace pellora::travik
