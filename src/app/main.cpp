/*
 * Hands the process to the start-up code, which never returns.
 */
#include "app/startup.hpp"

int main() {
    pellora::app::run();
}
