// Broken invariants are panics. panic() reports through the process-wide panic handler, then
// unwinds to the enclosing task or job boundary; with no boundary on the thread (the main
// thread, start-up) the process ends.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace pellora {

struct PanicInfo {
    // The panic's text; empty optional when the payload was not text.
    std::optional<std::string_view> payload;
    std::optional<std::source_location> location;
};

using PanicHandler = void (*)(const PanicInfo&);

// Replaces the process-wide handler. Until one is set, a panic writes its raw text.
void set_panic_handler(PanicHandler handler);

// Runs the current handler for a panic without unwinding.
void report_panic(const PanicInfo& info);

[[noreturn]] void panic(std::string_view message,
                        std::source_location location = std::source_location::current());

// What a panic throws inside a boundary. The panic has already been reported.
class PanicUnwind : public std::exception {
  public:
    const char* what() const noexcept override { return "panicked"; }
};

// While one of these lives on a thread, panics on that thread unwind as PanicUnwind.
class PanicBoundary {
  public:
    PanicBoundary();
    ~PanicBoundary();
    PanicBoundary(const PanicBoundary&) = delete;
    PanicBoundary& operator=(const PanicBoundary&) = delete;
};

// Turns an exception that escaped a task or job into its failure text, reporting it through
// the panic handler first unless it is a PanicUnwind (already reported).
std::string describe_escaped_exception(std::exception_ptr error);

} // namespace pellora
