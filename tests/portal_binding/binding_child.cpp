// A second application process for the binding tests: waits until its standard input is closed,
// so that several of them start at the same moment, then asks for the reference of a user id
// and prints it (or "error: " and the error text) on one line.
#include <cstdio>
#include <unistd.h>

#include "portal/binding/binding.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: binding_child APP_DATA_DIR USER_ID\n");
        return 2;
    }
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    const auto reference = pellora::portal::read_or_create_binding_ref(argv[1], argv[2]);
    if (!reference) {
        std::printf("error: %s\n", reference.error().c_str());
        return 1;
    }
    std::printf("%s\n", reference->c_str());
    return 0;
}
