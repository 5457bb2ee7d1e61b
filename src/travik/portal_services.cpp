#include "travik/portal_services.hpp"

#include <system_error>

namespace pellora::travik {

namespace fs = std::filesystem;

fs::path runtime_path_beside(const std::optional<fs::path>& executable) {
    const fs::path name = "travik-runtime";
    if (!executable || !executable->has_parent_path())
        return name;
    return executable->parent_path() / name;
}

fs::path runtime_path_of_this_process() {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    return runtime_path_beside(ec || executable.empty() ? std::nullopt
                                                        : std::optional<fs::path>(executable));
}

} // namespace pellora::travik
