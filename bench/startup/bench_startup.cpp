// Start-up: the time from exec to the first command handled from the page's script, for the
// application and for a bare WebKitGTK window loading the same page from memory, measured in
// the same run and printed as a ratio, and the resident memory (PSS) of each process tree.
// Runs itself under Xvfb when no display is set.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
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
std::map<std::string, std::vector<double>> g_seconds;
std::map<std::string, std::vector<double>> g_pss_mib;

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

// Reads the child's standard output until the ready line; false on timeout or end.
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
        if (seen.find("PELLORA_BENCH_READY\n") != std::string::npos)
            return true;
    }
    return false;
}

void launch(benchmark::State& state, const std::string& name, const char* program) {
    const auto h = g_home.string();
    for (auto _ : state) {
        pellora::SpawnOptions options{
            .program = program,
            .set_env = {{"HOME", h},
                        {"XDG_CONFIG_HOME", h + "/.config"},
                        {"XDG_DATA_HOME", h + "/.local/share"},
                        {"XDG_CACHE_HOME", h + "/.cache"}},
            .stdin_mode = pellora::Stdio::Null,
            .stdout_mode = pellora::Stdio::Pipe,
            .stderr_mode = pellora::Stdio::Null,
            .new_process_group = true,
            .on_drop = pellora::OnDrop::KillGroup,
        };
        const auto start = Clock::now();
        auto child = pellora::spawn(options);
        if (!child) {
            state.SkipWithError(child.error().c_str());
            return;
        }
        if (!wait_ready(child->stdout_pipe().get(), start + std::chrono::seconds(30))) {
            state.SkipWithError("no ready line within 30 s");
            return;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        g_seconds[name].push_back(seconds);
        // Memory after the first paint has settled.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        g_pss_mib[name].push_back(tree_mib(child->pid()));
        child->kill();
        child->wait();
    }
    state.counters["pss_MiB"] = g_pss_mib[name].empty() ? 0 : g_pss_mib[name].back();
}

void BM_StartupApplication(benchmark::State& state) {
    launch(state, "application", PELLORA_BENCH_APP);
}
void BM_StartupBareWebView(benchmark::State& state) {
    launch(state, "bare", PELLORA_BENCH_BARE);
}
BENCHMARK(BM_StartupBareWebView)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartupApplication)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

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

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const double app = median(g_seconds["application"]);
    const double bare = median(g_seconds["bare"]);
    std::printf("start-up to first command, medians: application %.1f ms, bare web view %.1f ms, "
                "ratio %.2f\n",
                app * 1e3, bare * 1e3, bare > 0 ? app / bare : 0.0);
    const double app_mib = median(g_pss_mib["application"]);
    const double bare_mib = median(g_pss_mib["bare"]);
    std::printf("process tree PSS after start-up, medians: application %.0f MiB, bare web view "
                "%.0f MiB, ratio %.2f\n",
                app_mib, bare_mib, bare_mib > 0 ? app_mib / bare_mib : 0.0);
    fs::remove_all(g_home);
}
