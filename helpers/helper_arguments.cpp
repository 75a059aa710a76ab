/*
 * Strict parsing of helper command lines: each argument is split at its first '=', so "repair=a=b"
 * gives value "a=b", and any failure discards the whole map.
 */
#include "helpers/helper_arguments.h"

#include <algorithm>
#include <cstdio>

namespace tolva::helpers {

std::optional<std::map<std::string, std::string>> readNamedArguments(
    int argc, char** argv, const std::vector<std::string>& names) {
    std::map<std::string, std::string> out;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        if (eq == std::string::npos)
            return std::nullopt;
        const std::string name = arg.substr(0, eq);
        if (std::find(names.begin(), names.end(), name) == names.end() || out.count(name))
            return std::nullopt;
        out[name] = arg.substr(eq + 1);
    }
    // Repeats are refused in the loop, so equal sizes mean every expected name appeared.
    if (out.size() != names.size())
        return std::nullopt;
    return out;
}

int usage(const char* program, const char* synopsis) {
    std::fprintf(stderr, "usage: %s %s\n", program, synopsis);
    return 2;
}

}  // namespace tolva::helpers
