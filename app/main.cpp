// tolva-app: the application manager. Everything but the entry lives in the tolva_app library.
#include <cstdio>
#include <exception>

#include "app/app_startup.h"

int main(int argc, char** argv) {
    try {
        return CV::runApplication(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return CV::kDeclinedExitCode;
    }
}
