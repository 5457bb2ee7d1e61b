// What marks a run directory as live, and its removal without following links.
//
// A run is live while its application process holds an exclusive lock on the run directory
// itself (flock on a descriptor of the directory). The descriptor is close-on-exec, so nothing
// the process starts holds it, and the kernel drops the lock the moment the process ends, however
// it ends. A directory under the directory of runs whose lock can be taken is a left-over.
#pragma once

#include <string>
#include <vector>

#include "base/fd.hpp"

namespace pellora::travik {

// Opens the directory `name` relative to `at` (AT_FDCWD for a path) without following a link in
// its last component, and takes the exclusive lock without waiting. Empty when it is no directory,
// cannot be opened, is locked already, or `name` no longer names the directory that was locked
// (it was removed or replaced between the open and the lock).
UniqueFd lock_run_dir(int at, const char* name);

// Creates the directory `name` relative to `at` with mode 0700 (less the umask); a directory
// that is already there is accepted as it is, a link is not.
bool make_private_dir_at(int at, const char* name);

// The names of the entries of the directory open as `dir`, "." and ".." left out; empty when it
// cannot be read.
std::vector<std::string> entry_names(int dir);

// Removes the entry `name` of the directory `at`, with everything below it when it is a
// directory. A link is removed itself, never followed; each directory is opened through its
// parent's descriptor, so nothing outside the entry is reached. Errors are ignored: what cannot
// be removed stays.
void remove_entry_at(int at, const char* name);

} // namespace pellora::travik
