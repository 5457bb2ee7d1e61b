/*
 * Routes every failure through one atomic handler pointer, then uses a per-thread count of live
 * boundaries to decide whether panic() throws or ends the process.
 */
#include "base/panic.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace pellora {
namespace {

void raw_handler(const PanicInfo& info) {
    const std::string_view text = info.payload.value_or("panic");
    std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(text.size()), text.data());
}

std::atomic<PanicHandler> g_handler{&raw_handler};
// A count rather than a flag, so leaving an inner boundary keeps the outer one active.
thread_local int t_boundary_depth = 0;

} // namespace

void set_panic_handler(PanicHandler handler) {
    g_handler.store(handler ? handler : &raw_handler);
}

void report_panic(const PanicInfo& info) {
    g_handler.load()(info);
}

void panic(std::string_view message, std::source_location location) {
    report_panic(PanicInfo{message, location});
    if (t_boundary_depth > 0)
        throw PanicUnwind{};
    // _Exit skips the usual stream flushing, so stderr is flushed by hand.
    std::fflush(stderr);
    std::_Exit(101);
}

PanicBoundary::PanicBoundary() {
    ++t_boundary_depth;
}
PanicBoundary::~PanicBoundary() {
    --t_boundary_depth;
}

std::string describe_escaped_exception(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const PanicUnwind&) {
        return "task panicked";
    } catch (const std::exception& e) {
        // The view into e.what() is valid only while this handler holds the exception.
        report_panic(PanicInfo{std::string_view(e.what()), std::nullopt});
        return "task panicked";
    } catch (...) {
        report_panic(PanicInfo{std::nullopt, std::nullopt});
        return "task panicked";
    }
}

} // namespace pellora
