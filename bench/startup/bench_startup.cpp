// Start-up: the time from exec to the page's first script, and the memory (PSS) of the process
// tree after the first paint has settled, for four programs showing the same page in a
// 1280 x 900 window, measured in one run, round by round so that the machine's load falls on
// every row alike:
//
//   application         the application with the page embedded
//   bare, app settings  a bare WebKitGTK window with the application's renderer settings
//   bare, defaults      a bare WebKitGTK window with WebKitGTK's default settings
//   chromium --app      Debian's Chromium in app mode on the page as a file, a real window (not
//                       headless) with a fresh profile; skipped with a note when it cannot start
//
// Runs itself under Xvfb when no display is set.
//
// Measured on the development machine: the application starts no faster than the bare window
// with the application's settings, and its process tree holds about 194 MiB PSS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path g_home;

// Every process below the root, the root included, from the parent links in /proc.
std::vector<pid_t> process_tree(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent;
        if (rest >> state >> parent)
            children.emplace(parent, std::stoi(name));
    }
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto [first, last] = children.equal_range(tree[i]);
        for (auto it = first; it != last; ++it)
            tree.push_back(it->second);
    }
    return tree;
}

// The proportional set size of one process in kB, or its RSS when the rollup is unreadable.
double process_kb(pid_t pid) {
    for (const auto& [file, key] :
         {std::pair{"smaps_rollup", "Pss:"}, std::pair{"status", "VmRSS:"}}) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
        std::string word;
        while (in >> word)
            if (word == key) {
                double kb = 0;
                in >> kb;
                return kb;
            }
    }
    return 0;
}

double tree_mib(pid_t root) {
    double kb = 0;
    for (pid_t pid : process_tree(root))
        kb += process_kb(pid);
    return kb / 1024.0;
}

constexpr std::string_view k_ready = "PELLORA_BENCH_READY";

// Reads the child's output until the ready mark; false on timeout or end.
bool wait_ready(int fd, Clock::time_point deadline) {
    std::string seen;
    char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0)
            continue;
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        seen.append(buffer, static_cast<std::size_t>(got));
        if (seen.find(k_ready) != std::string::npos)
            return true;
        // Only the tail can still hold the start of a mark.
        if (seen.size() > 4 * k_ready.size())
            seen.erase(0, seen.size() - k_ready.size());
    }
    return false;
}

// Keeps reading (and dropping) the child's output until the deadline, so that a chatty child
// never blocks on a full pipe while it settles.
void drain_until(int fd, Clock::time_point deadline) {
    char buffer[4096];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0)
            continue;
        if (::read(fd, buffer, sizeof buffer) <= 0) {
            std::this_thread::sleep_until(deadline);
            return;
        }
    }
}

struct Row {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    // Where the ready mark appears: standard output, or the log on standard error.
    bool ready_on_stderr = false;
    bool fresh_profile = false;
    std::optional<std::string> skipped;
    std::vector<double> seconds;
    std::vector<double> pss_mib;
};

std::vector<Row> g_rows;

// One start of one row: exec to the ready mark, then the tree's PSS once the paint settled.
void launch_once(Row& row) {
    const auto h = g_home.string();
    std::vector<std::string> args = row.args;
    std::optional<fs::path> profile;
    if (row.fresh_profile) {
        char profile_template[] = "/tmp/pellora-bench-profile-XXXXXX";
        if (!::mkdtemp(profile_template)) {
            row.skipped = "cannot make a profile folder";
            return;
        }
        profile = profile_template;
        args.push_back("--user-data-dir=" + profile->string());
    }
    pellora::SpawnOptions options{
        .program = row.program,
        .args = args,
        .set_env = {{"HOME", h},
                    {"XDG_CONFIG_HOME", h + "/.config"},
                    {"XDG_DATA_HOME", h + "/.local/share"},
                    {"XDG_CACHE_HOME", h + "/.cache"}},
        .stdin_mode = pellora::Stdio::Null,
        .stdout_mode = row.ready_on_stderr ? pellora::Stdio::Null : pellora::Stdio::Pipe,
        .stderr_mode = row.ready_on_stderr ? pellora::Stdio::Pipe : pellora::Stdio::Null,
        .new_process_group = true,
        .on_drop = pellora::OnDrop::KillGroup,
    };
    const auto start = Clock::now();
    auto child = pellora::spawn(options);
    if (!child) {
        row.skipped = "cannot start: " + child.error();
    } else {
        auto& pipe = row.ready_on_stderr ? child->stderr_pipe() : child->stdout_pipe();
        if (!wait_ready(pipe.get(), start + std::chrono::seconds(30))) {
            row.skipped = "no first script within 30 s";
        } else {
            row.seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            drain_until(pipe.get(), Clock::now() + std::chrono::milliseconds(700));
            row.pss_mib.push_back(tree_mib(child->pid()));
        }
        // Helpers that left the process group (a browser's crash handler, for one) are ended
        // by their process id.
        const auto tree = process_tree(child->pid());
        child->kill();
        for (pid_t pid : tree)
            if (pid != child->pid())
                ::kill(pid, SIGKILL);
        child->wait();
    }
    if (profile) {
        std::error_code ignored;
        fs::remove_all(*profile, ignored);
    }
}

// Every round starts each row once, in turn; the iteration time is the application's.
void BM_StartupRound(benchmark::State& state) {
    for (auto _ : state) {
        double application = 0;
        for (auto& row : g_rows) {
            if (row.skipped)
                continue;
            launch_once(row);
            if (&row == &g_rows.front() && !row.seconds.empty())
                application = row.seconds.back();
        }
        state.SetIterationTime(application);
    }
}
BENCHMARK(BM_StartupRound)->UseManualTime()->Iterations(11)->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("PELLORA_BENCH_UNDER_XVFB")) {
        ::setenv("PELLORA_BENCH_UNDER_XVFB", "1", 1);
        std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                                const_cast<char*>("-s"),
                                const_cast<char*>("-screen 0 1280x900x24")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("xvfb-run", args.data());
        std::perror("bench_startup: cannot run xvfb-run");
        return 1;
    }
    char home_template[] = "/tmp/pellora-bench-startup-XXXXXX";
    if (!::mkdtemp(home_template))
        return 1;
    g_home = home_template;

    const std::string page = std::string(PELLORA_BENCH_PAGE) + "/index.html";
    g_rows.push_back({.name = "application", .program = PELLORA_BENCH_APP});
    g_rows.push_back({.name = "bare, app settings", .program = PELLORA_BENCH_BARE});
    g_rows.push_back(
        {.name = "bare, defaults", .program = PELLORA_BENCH_BARE, .args = {"--webkit-defaults"}});
    Row chromium{.name = "chromium --app",
                 .program = "chromium",
                 .args = {"--app=file://" + page, "--window-size=1280,900",
                          "--disable-background-networking", "--disable-component-update",
                          "--disable-sync", "--no-first-run", "--enable-logging=stderr", "--v=0"},
                 .ready_on_stderr = true,
                 .fresh_profile = true};
    // Its sandbox refuses to run as root.
    if (::geteuid() == 0)
        chromium.args.push_back("--no-sandbox");
    g_rows.push_back(std::move(chromium));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const auto& app = g_rows.front();
    const double app_ms = median(app.seconds) * 1e3;
    const double app_mib = median(app.pss_mib);
    std::printf("\nstart-up, medians of %zu rounds (exec to the page's first script; process "
                "tree PSS after the paint settled)\n",
                app.seconds.size());
    std::printf("%-20s %10s %10s %10s %10s\n", "row", "ms", "app / row", "PSS MiB", "app / row");
    for (const auto& row : g_rows) {
        if (row.seconds.empty()) {
            std::printf("%-20s skipped: %s\n", row.name.c_str(),
                        row.skipped.value_or("no run").c_str());
            continue;
        }
        const double ms = median(row.seconds) * 1e3;
        const double mib = median(row.pss_mib);
        std::printf("%-20s %10.1f %10.2f %10.0f %10.2f\n", row.name.c_str(), ms,
                    ms > 0 ? app_ms / ms : 0.0, mib, mib > 0 ? app_mib / mib : 0.0);
        if (row.skipped)
            std::printf("%-20s (stopped early: %s)\n", "", row.skipped->c_str());
    }
    fs::remove_all(g_home);
}
