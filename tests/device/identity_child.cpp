// A second instance of the application as far as the machine identity goes: waits until its
// standard input closes (so several can be released at the same moment), computes the identity
// with the machine-id files named on its command line, and prints the machineId or the error.
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "device/machine_identity.hpp"

int main(int argc, char** argv) {
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::vector<std::filesystem::path> files(argv + 1, argv + argc);
    pellora::device::MachineIdentityCache cache;
    const auto identity = pellora::device::compute_machine_identity(cache, files);
    if (!identity) {
        std::printf("error: %s\n", identity.error().c_str());
        return 1;
    }
    std::printf("%s\n", identity->machine_id.c_str());
    return 0;
}
