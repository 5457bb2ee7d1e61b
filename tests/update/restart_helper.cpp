// An installed program that updates itself: it opens a descriptor of its own, installs the
// package named by PELLORA_TEST_PACKAGE over its own files and restarts into the installed
// executable, as the application does after install_update. The new executable records how it
// was started.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "update/package.hpp"
#include "update/restart.hpp"
#include "update/updater.hpp"

int main() {
    using namespace pellora;
    const char* package_path = std::getenv("PELLORA_TEST_PACKAGE");
    if (!package_path)
        return 2;
    std::ifstream in(package_path, std::ios::binary);
    const Bytes package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Left open across the restart on purpose: the new program must not receive it.
    const int kept = ::open("/dev/null", O_RDONLY);
    ::setenv("PELLORA_TEST_FD", std::to_string(kept).c_str(), 1);

    auto target = update::running_install_target();
    if (!target) {
        std::fprintf(stderr, "%s\n", target.error().c_str());
        return 3;
    }
    if (auto installed = update::install_package(*target, package); !installed) {
        std::fprintf(stderr, "%s\n", installed.error().c_str());
        return 4;
    }
    auto plan = update::prepare_restart(target->directory / target->executable);
    if (!plan) {
        std::fprintf(stderr, "%s\n", plan.error().c_str());
        return 6;
    }
    update::request_restart(std::move(*plan));
    const auto restarted = update::run_requested_restart();
    std::fprintf(stderr, "%s\n", restarted ? "no restart" : restarted.error().c_str());
    return 5;
}
