// Cost of scrubbing a panic message and a panic detail, against a single pass over the same
// bytes (std::string::find for a byte that is not there) and a memcpy of them, measured in the
// same run so the ratios hold across machines.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "diagnostics/scrub.hpp"

namespace {

// Panic-like text: mostly ordinary words and paths, with a credential, a signed token, an
// e-mail address, home-folder paths and a file URL in each block.
std::string panic_text(std::size_t size) {
    const std::string block =
        "fill task 3f2a panicked: request POST /v0/applications/8841/tasks/77/web-payload "
        "failed with status 502 after 3 attempts; Authorization: Bearer "
        "eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiI0MiIsImV4cCI6MTcwMH0.c2lnbmF0dXJlLXZhbHVlLWhlcmU "
        "for ana.lindqvist@example.org, run directory "
        "/home/ana/.local/share/app.norvale.pellora/portal-runs/9c1e77aa, page PDF "
        "file:///home/ana/Downloads/application-8841.pdf, retry token=\"r1-5kq9Zt\" pending; "
        "state reconnecting, the runtime said: connection reset by peer (os error 104).\n";
    std::string text;
    while (text.size() < size)
        text += block;
    text.resize(size);
    return text;
}

const std::string k_message = panic_text(2048);
const std::string k_detail = panic_text(8192);

void scrub_2k(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            pellora::diagnostics::scrub_bounded(k_message, pellora::diagnostics::k_message_limit));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k_message.size()));
}

void scrub_8k(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            pellora::diagnostics::scrub_bounded(k_detail, pellora::diagnostics::k_detail_limit));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(k_detail.size()));
}

void find_scan(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.data());
        benchmark::DoNotOptimize(text.find('\x01'));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void copy_text(benchmark::State& state, const std::string& text) {
    std::vector<char> target(text.size());
    for (auto _ : state) {
        std::memcpy(target.data(), text.data(), text.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void find_2k(benchmark::State& state) {
    find_scan(state, k_message);
}
void find_8k(benchmark::State& state) {
    find_scan(state, k_detail);
}
void memcpy_2k(benchmark::State& state) {
    copy_text(state, k_message);
}
void memcpy_8k(benchmark::State& state) {
    copy_text(state, k_detail);
}

BENCHMARK(scrub_2k);
BENCHMARK(find_2k);
BENCHMARK(memcpy_2k);
BENCHMARK(scrub_8k);
BENCHMARK(find_8k);
BENCHMARK(memcpy_8k);

} // namespace

int main(int argc, char** argv) {
    return pellora::bench::run_with_ratios(argc, argv, [](const pellora::bench::RatioReporter& r) {
        for (const std::string size : {"2k", "8k"})
            for (const std::string reference : {"find_", "memcpy_"})
                r.print_ratio("scrub_" + size, reference + size, "%.0f");
    });
}
