// Owned file descriptor, and reading one to its end.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <unistd.h>
#include <utility>

namespace pellora {

class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : m_fd(fd) {}
    // Releasing leaves the source at -1, so just one of the two objects closes the descriptor.
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    // Gives up ownership: the caller must close the returned descriptor, since the destructor then
    // finds -1 and does nothing.
    int release() noexcept { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) noexcept {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

  private:
    int m_fd = -1;
};

// Everything the descriptor reads until its end, or the errno value of a failed read.
inline std::expected<std::string, int> read_to_end(int fd) {
    // The descriptor is only borrowed and stays open. A failed read discards what was gathered
    // before it.
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before any byte arrived, so it is simply repeated.
            if (errno == EINTR)
                continue;
            return std::unexpected(errno);
        }
        if (got == 0)
            return content;
        // Short reads are normal, so only 0 ends the loop: 5000 bytes may arrive as 4096, 904,
        // then 0.
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace pellora
