/*
 * Assembles the settings record that a launch reads, and works out where the runtime executable
 * lies from the path of the running program.
 */
#include "travik/portal_services.hpp"

#include <system_error>
#include <utility>

namespace pellora::travik {

namespace fs = std::filesystem;

PortalServices make_portal_services(std::string lumero_base, std::string account_base,
                                    fs::path runtime_path, const fs::path& app_data_dir) {
    PortalServices services;
    services.lumero_base = std::move(lumero_base);
    // Copied before the next line moves account_base away; in the other order the issuer would be
    // taken from a moved-from string.
    services.issuer = account_base;
    services.account_base = std::move(account_base);
    services.runtime_path = std::move(runtime_path);
    services.runs_dir = app_data_dir / "portal-runs";
    return services;
}

fs::path runtime_path_beside(const std::optional<fs::path>& executable) {
    const fs::path name = "travik-runtime";
    // A bare name is a relative path, which launch_runtime resolves against the current directory,
    // not PATH.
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
