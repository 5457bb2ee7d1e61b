// A stand-in for an application whose own line of processes works inside a left-over run, for
// the test of what the working-directory scan spares. Started with its working directory in the
// run, as the leader of a process group of its own, it forks a process that forks the parent and
// then ends: the parent is thereby reparented, and the leader is no ancestor of what follows,
// while its group is still theirs. The parent forks the scanner, which scans the run they all
// work in and prints "scanned" once the scan has returned; the parent prints "parent alive" once
// the scanner has ended. The leader waits until it is killed. Nothing on the command line names
// the run.
#include <fcntl.h>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fd.hpp"
#include "travik/stale.hpp"

namespace {

void say(std::string_view line) {
    // Straight to the descriptor: a buffer of the C library would be copied into every fork.
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}

[[noreturn]] void be_the_parent(pid_t middle) {
    while (::getppid() == middle)
        ::usleep(1000);
    const pid_t scanner = ::fork();
    if (scanner == 0) {
        const pellora::UniqueFd run(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        pellora::travik::kill_orphaned_runtimes(run.get());
        say("scanned\n");
        ::_exit(0);
    }
    int status = 0;
    if (scanner > 0 && ::waitpid(scanner, &status, 0) == scanner)
        say("parent alive\n");
    ::_exit(0);
}

} // namespace

int main() {
    const pid_t middle = ::fork();
    if (middle < 0)
        return 1;
    if (middle == 0) {
        const pid_t self = ::getpid();
        const pid_t parent = ::fork();
        if (parent == 0)
            be_the_parent(self);
        ::_exit(parent < 0 ? 1 : 0);
    }
    ::waitpid(middle, nullptr, 0);
    while (true)
        ::pause();
}
