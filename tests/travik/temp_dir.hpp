// A private temporary directory for one test, removed with everything in it afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace pellora::travik::testing {

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "travik-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

    // Writes a file; `executable` makes it mode 0755.
    std::filesystem::path write(std::string_view name, std::string_view text,
                                bool executable = false) const {
        const auto file = m_path / name;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        if (executable)
            ::chmod(file.c_str(), 0755);
        return file;
    }

  private:
    std::filesystem::path m_path;
};

} // namespace pellora::travik::testing
