// Shared by the fuzz targets: a check that stops the run with the broken promise named, and a
// reader that splits one fuzz input into the parts a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// A promise of the code under test; a broken one aborts, which the fuzzer records as a finding.
#define PELLORA_FUZZ_CHECK(condition)                                                              \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #condition, __FILE__,          \
                         __LINE__);                                                                \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace pellora::fuzz {

// Takes parts from the front of an input: single bytes for choices, then text up to a
// separator byte or to the end.
class InputReader {
  public:
    InputReader(const std::uint8_t* data, std::size_t size)
        : m_rest(reinterpret_cast<const char*>(data), size) {}

    // The next byte, or 0 when the input is used up.
    std::uint8_t byte() {
        if (m_rest.empty())
            return 0;
        const auto b = static_cast<std::uint8_t>(m_rest.front());
        m_rest.remove_prefix(1);
        return b;
    }

    // The text up to the next separator (which is dropped), or everything that is left.
    std::string_view until(char separator) {
        const auto at = m_rest.find(separator);
        const auto part = m_rest.substr(0, at);
        m_rest.remove_prefix(at == std::string_view::npos ? m_rest.size() : at + 1);
        return part;
    }

    std::string_view rest() {
        const auto part = m_rest;
        m_rest = {};
        return part;
    }

  private:
    std::string_view m_rest;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace pellora::fuzz
