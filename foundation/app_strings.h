// The names that the program's folders and files are built from. Set once by the
// application controller and shared read-only afterwards (any thread).
#pragma once

#include <string>

namespace CV {

struct AppStrings {
    std::string companyFolder = "Tolva";
    std::string applicationFolder = "App Manager";
    std::string installationFolder = "App Manager";
    std::string sourceTreeRoot = "brax";
    std::string interfaceProject = "lattice";
};

}  // namespace CV
