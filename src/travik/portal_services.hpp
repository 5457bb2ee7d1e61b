// The fixed configuration of the portal feature, built once at setup and never changed: the two
// service bases, the runtime executable, the directory of all runs and the expected token issuer
// (the launch reads runtime_path, runs_dir and issuer).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace pellora::travik {

struct PortalServices {
    std::string lumero_base;            // HTTPS origin of the Lumero service
    std::string account_base;           // HTTPS origin of the account service
    std::filesystem::path runtime_path; // the Travik runtime executable
    std::filesystem::path runs_dir;     // parent of every per-run directory
    std::string issuer;                 // expected token issuer, a copy of account_base
};

// The record for the compiled-in bases: runs_dir is "portal-runs" in the application data
// directory, issuer a copy of account_base.
PortalServices make_portal_services(std::string lumero_base, std::string account_base,
                                    std::filesystem::path runtime_path,
                                    const std::filesystem::path& app_data_dir);

// The runtime executable for an application executable: "travik-runtime" in its directory, or
// the bare name "travik-runtime" when the executable's path is unknown or has no directory.
std::filesystem::path runtime_path_beside(const std::optional<std::filesystem::path>& executable);

// The same for the running executable (/proc/self/exe).
std::filesystem::path runtime_path_of_this_process();

} // namespace pellora::travik
