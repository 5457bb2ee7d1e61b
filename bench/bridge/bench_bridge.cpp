// The cost of the API bridge on top of the HTTP client, against a loopback server started for
// the run (tests/fakes/http_server.py). Every exchange goes to 127.0.0.1. The figures that
// matter are the ratios printed at the end, each against a reference measured in the same run.
//
// Per request, each request of ours alternates with one of its reference, so that the load of
// a shared machine falls on both alike, and the medians of the pairs are compared. Each side
// pays the same thread hand-overs as its reference:
//   HttpClient::send   requests inside one task (as a fill makes its service calls), against a
//                      reused curl_easy handle on the same thread: the difference is the
//                      client's own hand-overs to its thread and back;
//   api_request        each request run from a plain thread with block_on (as the bridge runs
//                      each call from the main loop), against the reused curl_easy handle run
//                      the same way, so both pay the hop to a worker and back.
// 32 MiB relay: api_request / HttpClient::send reading every chunk / curl_easy into a buffer.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "bench/ratio_reporter.hpp"
#include "bridge/api_bridge.hpp"
#include "fakes/http_fake_server.hpp"

namespace {

using namespace pellora;

const std::string k_small_path = "/empty";
const std::string k_large_path = "/size/" + std::to_string(bridge::k_body_limit);

struct Fixture {
    testing::FakeHttpServer server;
    net::HttpClient client = std::move(*net::HttpClient::create(net::api_client_settings()));
    bridge::ServiceBases bases{server.base(), server.base(), server.base(),
                               server.base() + "/subscriptions-api"};
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

HeaderList control(const std::string& path) {
    return {{"x-pellora-service", "lumero"},
            {"x-pellora-method", "GET"},
            {"x-pellora-path", path},
            {"x-pellora-headers", "%5B%5B%22accept%22%2C%22*%2F*%22%5D%5D"}};
}

std::size_t via_bridge(const std::string& path) {
    auto& f = fixture();
    auto frame = async::block_on(bridge::api_request(f.client, f.bases, Bytes{}, control(path)));
    if (!frame) {
        std::fprintf(stderr, "api_request failed: %s\n", frame.error().c_str());
        std::abort();
    }
    return frame->size();
}

// One request inside the calling task: the headers, then every chunk of the body.
async::Task<std::size_t> client_request(const std::string& path) {
    auto& f = fixture();
    net::Request request;
    request.url = f.server.url(path);
    request.headers.emplace_back("accept", "*/*");
    auto response = co_await f.client.send(std::move(request));
    if (!response)
        std::abort();
    std::size_t total = 0;
    Bytes body;
    body.reserve(static_cast<std::size_t>(response->content_length().value_or(0)));
    while (true) {
        auto chunk = co_await response->next_chunk();
        if (!chunk)
            std::abort();
        if (!*chunk)
            break;
        body.insert(body.end(), (*chunk)->begin(), (*chunk)->end());
        total += (*chunk)->size();
    }
    benchmark::DoNotOptimize(body.data());
    co_return total;
}

std::size_t via_client(const std::string& path) {
    return async::block_on(client_request(path));
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Bytes*>(user);
    body->insert(body->end(), data, data + size * count);
    return size * count;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// One curl_easy handle reused for every request, so its connection is reused as well.
std::size_t via_easy(CURL* easy, const std::string& url) {
    Bytes body;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip,deflate,br");
    if (curl_easy_perform(easy) != CURLE_OK)
        std::abort();
    return body.size();
}

using Clock = std::chrono::steady_clock;

// Per-request times in microseconds of one side and its reference, taken in turns.
struct Pairs {
    std::vector<double> ours;
    std::vector<double> reference;
};
std::map<std::string, Pairs> g_pairs;

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

void BM_request_http_client_and_curl_easy(benchmark::State& state) {
    // Only the last (the measured) run of the benchmark counts.
    auto& pairs = g_pairs["HttpClient::send in a task / reused curl_easy"];
    pairs = {};
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    const auto url = fixture().server.url(k_small_path);
    async::block_on([&]() -> async::Task<void> {
        for (auto _ : state) {
            const auto start = Clock::now();
            benchmark::DoNotOptimize(co_await client_request(k_small_path));
            const auto middle = Clock::now();
            benchmark::DoNotOptimize(via_easy(easy.get(), url));
            pairs.ours.push_back(micros(middle - start));
            pairs.reference.push_back(micros(Clock::now() - middle));
        }
    }());
}

void BM_request_api_request_and_curl_easy(benchmark::State& state) {
    // Only the last (the measured) run of the benchmark counts.
    auto& pairs = g_pairs["api_request with block_on / reused curl_easy with block_on"];
    pairs = {};
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    const auto url = fixture().server.url(k_small_path);
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(via_bridge(k_small_path));
        const auto middle = Clock::now();
        benchmark::DoNotOptimize(async::block_on(
            [&]() -> async::Task<std::size_t> { co_return via_easy(easy.get(), url); }()));
        pairs.ours.push_back(micros(middle - start));
        pairs.reference.push_back(micros(Clock::now() - middle));
    }
}

double median(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The checks alone: what api_request does before anything is sent.
void BM_checks_only(benchmark::State& state) {
    const auto headers = control("/v1/applications/caf%C3%A9/items?limit=5");
    for (auto _ : state)
        benchmark::DoNotOptimize(bridge::prepare_api_request(fixture().bases, Bytes{}, headers));
}

void BM_relay_api_request(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(via_bridge(k_large_path));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bridge::k_body_limit));
}
void BM_relay_http_client(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(via_client(k_large_path));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bridge::k_body_limit));
}
void BM_relay_curl_easy(benchmark::State& state) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    const auto url = fixture().server.url(k_large_path);
    for (auto _ : state)
        benchmark::DoNotOptimize(via_easy(easy.get(), url));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bridge::k_body_limit));
}

BENCHMARK(BM_request_http_client_and_curl_easy)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_request_api_request_and_curl_easy)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_checks_only)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_relay_api_request)->Iterations(12)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_relay_http_client)->Iterations(12)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_relay_curl_easy)->Iterations(12)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return pellora::bench::run_with_ratios(argc, argv, [](const pellora::bench::RatioReporter& r) {
        r.print_ratio("BM_relay_api_request", "BM_relay_http_client");
        r.print_ratio("BM_relay_api_request", "BM_relay_curl_easy");
        r.print_ratio("BM_relay_http_client", "BM_relay_curl_easy");
        for (const auto& [name, pairs] : g_pairs) {
            const double ours = median(pairs.ours);
            const double reference = median(pairs.reference);
            std::printf("per request, medians of %zu pairs, %s: %.1f us / %.1f us, ratio %.2f\n",
                        pairs.ours.size(), name.c_str(), ours, reference,
                        reference > 0 ? ours / reference : 0.0);
        }
    });
}
