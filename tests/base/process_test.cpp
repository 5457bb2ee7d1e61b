/*
 * Starts real child processes through spawn and checks what the parent and the kernel see of them:
 * start errors, pipe contents, exit status, descriptors, signal handling, process groups and what
 * remains after the handle is dropped. The usual path is to fill a SpawnOptions, spawn, drain the
 * stdout pipe to its end and then wait. Children, signal dispositions and the subreaper flag
 * belong to the whole test process, so a test that leaves a child or a changed setting behind can
 * disturb the ones after it.
 */
#include "base/process.hpp"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/process_table.hpp"

namespace pellora {
namespace {

// Reads until end of file, which comes when the last write end of the pipe is closed, so the call
// blocks while a child still holds its stdout. An interrupted read is retried; another error ends
// the loop and returns the text read so far.
std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return out;
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

SpawnOptions shell(std::string script) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", std::move(script)};
    options.stdout_mode = Stdio::Pipe;
    return options;
}

class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
        // writable array.
        char pattern[] = "/tmp/pellora-process-XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

TEST(Spawn, FailedStartIsReportedUpFrontWithTheOsErrorText) {
    TempDir dir;
    const std::string not_executable = dir.path() + "/plain";
    // The temporary stream closes at the end of this statement, so the file is complete and no
    // longer open for writing at the spawn. It is created without execute permission, which gives
    // EACCES (13).
    std::ofstream(not_executable) << "#!/bin/sh\necho hi\n";
    struct Case {
        const char* name;
        SpawnOptions options;
        std::string error;
    };
    std::vector<Case> cases;
    cases.push_back({"missing path", SpawnOptions{.program = dir.path() + "/missing"},
                     "No such file or directory (os error 2)"});
    cases.push_back({"not on PATH", SpawnOptions{.program = "pellora-no-such-program"},
                     "No such file or directory (os error 2)"});
    cases.push_back({"not executable", SpawnOptions{.program = not_executable},
                     "Permission denied (os error 13)"});
    cases.push_back(
        {"a directory", SpawnOptions{.program = dir.path()}, "Permission denied (os error 13)"});
    // The program itself exists, so error 2 can only come from the working directory.
    cases.push_back(
        {"missing working directory",
         SpawnOptions{.program = "/bin/true", .working_directory = dir.path() + "/gone"},
         "No such file or directory (os error 2)"});
    for (auto& c : cases) {
        auto child = spawn(c.options);
        ASSERT_FALSE(child) << c.name;
        EXPECT_EQ(child.error(), c.error) << c.name;
    }
    // The failed child was reaped: nothing is left to wait for.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // With -1, waitpid would return a pid for a zombie and 0 for a child still running. ECHILD
    // means that this process has no children at all.
    EXPECT_EQ(errno, ECHILD);
}

TEST(Spawn, PipesCarryStandardInputAndOutput) {
    auto child = spawn(
        SpawnOptions{.program = "cat", .stdin_mode = Stdio::Pipe, .stdout_mode = Stdio::Pipe});
    ASSERT_TRUE(child) << child.error();
    const std::string text = "line one\nline two\n";
    // The 18 bytes fit into the pipe's buffer, so this write does not depend on cat reading at the
    // same time.
    ASSERT_EQ(::write(child->stdin_pipe().get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    // Closing the write end gives cat its end of file. Without it cat would go on waiting for
    // input and read_all below would never return.
    child->stdin_pipe().reset();
    EXPECT_EQ(read_all(child->stdout_pipe().get()), text);
    EXPECT_TRUE(child->wait().success());
    EXPECT_TRUE(child->reaped());
}

TEST(Spawn, ExitCodeSignalWorkingDirectoryAndEnvironment) {
    TempDir dir;
    auto options = shell("pwd; echo \"$PELLORA_TEST_VALUE\"; exit 7");
    options.working_directory = dir.path();
    options.set_env = {{"PELLORA_TEST_VALUE", "from the parent"}};
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(read_all(child->stdout_pipe().get()), dir.path() + "\nfrom the parent\n");
    const auto status = child->wait();
    EXPECT_EQ(status.code, 7);
    EXPECT_EQ(status.signal, 0);
    EXPECT_FALSE(status.success());

    // $$ is the shell's own pid, so it ends by a signal and not by an exit. The status then holds
    // the signal and code -1, where the normal exit above holds code 7 and signal 0.
    auto killed = spawn(shell("kill -TERM $$"));
    ASSERT_TRUE(killed);
    const auto ended = killed->wait();
    EXPECT_EQ(ended.signal, SIGTERM);
    EXPECT_EQ(ended.code, -1);
}

TEST(Spawn, UndeclaredDescriptorsAreClosedInTheChild) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0); // deliberately inheritable
    // Both ends are still open in the parent during the spawn, and their numbers are written into
    // the script. For descriptors 5 and 6 it would loop over "5 6" and look each up in
    // /proc/self/fd.
    auto child = spawn(
        shell("for fd in " + std::to_string(fds[0]) + " " + std::to_string(fds[1]) +
              "; do if [ -e /proc/self/fd/$fd ]; then echo open; else echo closed; fi; done"));
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(read_all(child->stdout_pipe().get()), "closed\nclosed\n");
    child->wait();
}

TEST(Spawn, ChildStartsWithDefaultSignalHandling) {
    // A program that ignores SIGPIPE (libcurl users do) must not pass that on to its children.
    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    // An ignored signal stays ignored across exec, unlike a handler, so it has to be reset for the
    // child. SIGPIPE is ignored here just for the duration of the spawn.
    auto child = spawn(SpawnOptions{
        .program = "/bin/cat", .args = {"/proc/self/status"}, .stdout_mode = Stdio::Pipe});
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(child) << child.error();
    const std::string status = read_all(child->stdout_pipe().get());
    child->wait();
    const auto at = status.find("SigIgn:");
    ASSERT_NE(at, std::string::npos);
    // The 7 skips "SigIgn:", and stoull skips the blank after it. Signal n is bit n - 1 of the
    // hexadecimal mask, so SIGPIPE (13) is 0x1000.
    const unsigned long long ignored = std::stoull(status.substr(at + 7), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status.substr(at, 30);
}

TEST(Spawn, NewProcessGroupIsLedByTheChild) {
    auto options = shell("sleep 30");
    options.stdout_mode = Stdio::Null;
    options.new_process_group = true;
    options.on_drop = OnDrop::KillGroup;
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
    EXPECT_GE(child->pidfd(), 0);

    // This child stays in the test's own group although it asks for KillGroup. Dropping it must
    // not signal that group, or the test process would die too.
    auto same_group =
        spawn(SpawnOptions{.program = "/bin/sleep", .args = {"30"}, .on_drop = OnDrop::KillGroup});
    ASSERT_TRUE(same_group);
    EXPECT_EQ(::getpgid(same_group->pid()), ::getpgrp());
}

// The test process adopts orphans, so the grandchild's end can be observed and reaped here.
class SubreaperTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(SubreaperTest, KillGroupOnDropKillsTheWholeGroupAndReapsTheLeader) {
    // The script prints the pid of the background sleep; its wait keeps the leader alive until the
    // drop.
    auto options = shell("sleep 300 & echo $!; wait");
    options.new_process_group = true;
    options.on_drop = OnDrop::KillGroup;
    pid_t leader = 0, grandchild = 0;
    {
        auto child = spawn(options);
        ASSERT_TRUE(child) << child.error();
        leader = child->pid();
        std::string line;
        char c;
        // Read one line and stop: the background sleep inherits the pipe, so reading to the end of
        // file would block for as long as it runs.
        while (::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n')
            line += c;
        grandchild = std::stoi(line);
        ASSERT_TRUE(testing::process_running(grandchild));
    }
    // The leader was reaped by the drop itself.
    EXPECT_EQ(::waitpid(leader, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The grandchild got SIGKILL too.
    int raw = 0;
    ASSERT_EQ(::waitpid(grandchild, &raw, 0), grandchild);
    EXPECT_TRUE(WIFSIGNALED(raw));
    EXPECT_EQ(WTERMSIG(raw), SIGKILL);
}

TEST(Spawn, LeaveOnDropKeepsTheProcessRunning) {
    pid_t pid = 0;
    {
        auto child = spawn(SpawnOptions{.program = "/bin/sleep", .args = {"30"}});
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    EXPECT_TRUE(testing::process_running(pid));
    ::kill(pid, SIGKILL);
    // The drop neither killed nor reaped the process, so it is still a child here and must be
    // collected to leave no zombie.
    int raw = 0;
    EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
}

TEST(Spawn, TryWaitAndKill) {
    auto child = spawn(SpawnOptions{.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->try_wait(), std::nullopt);
    child->kill();
    // The status outlives the reaping: both try_wait calls below still report it, though the
    // process is gone.
    const auto status = child->wait();
    EXPECT_EQ(status.signal, SIGKILL);
    ASSERT_TRUE(child->try_wait());
    EXPECT_EQ(child->try_wait()->signal, SIGKILL);
    child->kill(); // harmless once reaped
}

} // namespace
} // namespace pellora
