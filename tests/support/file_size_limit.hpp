// Lowers the process's file size limit for a scope, so that a write runs out of room part-way
// on a real file system, as it would on a full disk.
#pragma once

#include <csignal>
#include <sys/resource.h>

namespace pellora::testing {

class FileSizeLimit {
  public:
    // A write past the limit then fails with EFBIG instead of raising SIGXFSZ, which would end
    // the test program.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_previous_handler);
    }

  private:
    rlimit m_saved{};
    void (*m_previous_handler)(int) = nullptr;
};

} // namespace pellora::testing
