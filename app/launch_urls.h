// Reading the launch URL from the program's arguments. The program has no options: the
// arguments, taken as one text, are a launch URL when "tlapp://" occurs anywhere in them
// (in any letter case), and nothing otherwise. Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

namespace CV {

// An ordered list of UTF-8 links; at start it holds zero or one entry.
using LaunchUrlList = std::vector<std::string>;

inline constexpr const char* kLaunchUrlScheme = "tlapp://";

// The arguments after the program name as one text: joined with single blanks, then leading
// blanks and tabs removed.
std::string argumentText(int argc, const char* const* argv);

// The launch URL list of an argument text: the whole text, as typed, when it contains
// "tlapp://" compared without regard to letter case; empty otherwise.
LaunchUrlList readLaunchUrls(const std::string& argumentText);

}  // namespace CV
