// A small program for the panic hook tests: installs the hook, then panics in the way its first
// argument names, so the tests can read what reaches standard error and how the process ends.
#include <barrier>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/panic.hpp"
#include "diagnostics/panic_hook.hpp"

namespace {

// Two threads panic at the same moment, again and again, each with a long message that holds a
// bearer token and a home-folder path. Each thread pads with its own letter, so a line that
// mixes the two would show.
int two_threads(int rounds) {
    std::barrier start(2);
    auto worker = [&](char name, char pad) {
        for (int round = 0; round < rounds; ++round) {
            const std::string message =
                std::string("worker ") + name +
                " refused Authorization: Bearer s3cr3tT0ken.abc in /home/ana/projects/report.txt " +
                std::string(1500, pad);
            start.arrive_and_wait();
            try {
                pellora::PanicBoundary boundary;
                pellora::panic(message);
            } catch (const pellora::PanicUnwind&) {
            }
        }
    };
    std::thread a(worker, 'A', 'x');
    std::thread b(worker, 'B', 'y');
    a.join();
    b.join();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    pellora::diagnostics::install_panic_hook();
    if (mode == "two-threads")
        return two_threads(argc > 2 ? std::stoi(argv[2]) : 1);
    if (mode == "main-thread")
        pellora::panic("start-up failed: token=abc123 for ana@example.com");
    if (mode == "escaped-unwind") {
        // A boundary with nobody to catch the unwind: the panic is reported once, not again
        // when the unwind leaves the thread.
        pellora::PanicBoundary boundary;
        pellora::panic("boundary without a catch: secret=abc");
    }
    if (mode == "escaped-exception")
        throw std::runtime_error("request failed: Authorization: Bearer topsecret");
    if (mode == "escaped-non-text") {
        std::thread thread([] { throw 42; });
        thread.join();
    }
    if (mode == "terminate")
        std::terminate();
    std::fputs("unknown mode\n", stderr);
    return 2;
}
