/*
 * Runs the application and turns an exception that escapes it into a stderr line and EXIT_FAILED.
 */
#include "brenvik/app/app_main.h"

#include <cstdio>
#include <exception>

int main() {
    try {
        return brenvik::app_main();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Quorvel: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Quorvel: unexpected error\n");
    }
    return brenvik::EXIT_FAILED;
}
