// Argument reading shared by the helper programs: each argument is one "name=value" element
// (or a fixed word), every expected name must appear exactly once, and anything else is
// refused so that a caller's mistake never turns into a different action. Plain functions;
// used on the program's main thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolva::helpers {

// Reads argv[1..] as name=value pairs with exactly the given names; nothing when an
// argument is not of that form, a name is unknown or repeated, or a name is missing.
std::optional<std::map<std::string, std::string>> readNamedArguments(
    int argc, char** argv, const std::vector<std::string>& names);

// Prints "usage: <program> <synopsis>" to standard error and returns the exit code for
// refused arguments (2).
int usage(const char* program, const char* synopsis);

}  // namespace tolva::helpers
