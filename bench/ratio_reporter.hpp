// A console reporter that also keeps each benchmark's real time per iteration, so a benchmark
// program can print ratios against a reference measured in the same run.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace pellora::bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                m_seconds[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    // The time of a benchmark, whatever arguments its name carries.
    std::optional<double> find(const std::string& name) const {
        for (const auto& [key, seconds] : m_seconds)
            if (key == name || key.starts_with(name + "/"))
                return seconds;
        return std::nullopt;
    }

    // Prints "ratio top / bottom: x" when both ran.
    void print_ratio(const std::string& top, const std::string& bottom,
                     const char* format = "%.2f") const {
        const auto a = find(top);
        const auto b = find(bottom);
        if (!a || !b || *b <= 0)
            return;
        std::printf("ratio %s / %s: ", top.c_str(), bottom.c_str());
        std::printf(format, *a / *b);
        std::printf("\n");
    }

  private:
    std::map<std::string, double> m_seconds;
};

// Runs the registered benchmarks with the reporter, then hands it to `print` for the ratios.
template <class Print> int run_with_ratios(int argc, char** argv, Print print) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print(reporter);
    benchmark::Shutdown();
    return 0;
}

} // namespace pellora::bench
