#include "diagnostics/panic_hook.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <unistd.h>

#include "diagnostics/scrub.hpp"

namespace pellora::diagnostics {
namespace {

// Set while this thread is inside the hook, so a fault while reporting cannot recurse.
thread_local bool t_reporting = false;

// Writes the whole line while holding both our lock and stdio's lock on stderr, so neither
// another panic line nor a line printed through stdio can land in the middle of it.
void write_stderr_line(std::string_view line) {
    static std::mutex stderr_mutex;
    const std::lock_guard lock(stderr_mutex);
    ::flockfile(stderr);
    std::fflush(stderr);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        done += static_cast<std::size_t>(written);
    }
    ::funlockfile(stderr);
}

[[noreturn]] void on_terminate() noexcept {
    if (!t_reporting) {
        if (const std::exception_ptr error = std::current_exception()) {
            try {
                std::rethrow_exception(error);
            } catch (const PanicUnwind&) {
                // Already reported when the panic was raised.
            } catch (const std::exception& e) {
                panic_hook(PanicInfo{std::string_view(e.what()), std::nullopt});
            } catch (...) {
                panic_hook(PanicInfo{std::nullopt, std::nullopt});
            }
        } else {
            panic_hook(PanicInfo{std::string_view("terminate called without an active exception"),
                                 std::nullopt});
        }
    }
    std::fflush(stderr);
    std::_Exit(101);
}

} // namespace

void panic_hook(const PanicInfo& info) noexcept {
    if (t_reporting)
        std::abort();
    t_reporting = true;
    try {
        PanicDiagnostic diagnostic = capture_panic_diagnostic(info);
        std::string line;
        line.reserve(k_panic_line_prefix.size() + diagnostic.message.size() + 1);
        line += k_panic_line_prefix;
        line += diagnostic.message;
        line += '\n';
        write_stderr_line(line);
    } catch (...) {
        // Out of memory or a broken invariant inside the scrubber: nothing safe can be printed.
        std::abort();
    }
    t_reporting = false;
}

void install_panic_hook() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        set_panic_handler(&panic_hook);
        std::set_terminate(&on_terminate);
    });
}

} // namespace pellora::diagnostics
