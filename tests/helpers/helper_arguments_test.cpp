/*
 * Checks readNamedArguments, which accepts an argument list only when it holds each expected name
 * exactly once as name=value and nothing else, and checks that the helper programs exit with
 * status 2 on arguments they refuse.
 */
#include "helpers/helper_arguments.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "tests/support/temp_home.h"

namespace {

using tolva::helpers::readNamedArguments;

// Prepends "prog" as argv[0] and builds a char* array pointing into the strings; args is a
// by-value parameter, so those pointers stay valid until the call returns.
std::optional<std::map<std::string, std::string>> read(std::vector<std::string> args,
                                                       const std::vector<std::string>& names) {
    args.insert(args.begin(), "prog");
    std::vector<char*> raw;
    for (auto& a : args)
        raw.push_back(a.data());
    return readNamedArguments(static_cast<int>(raw.size()), raw.data(), names);
}

TEST(HelperArguments, EachNameExactlyOnce) {
    const std::vector<std::string> names{"command", "identifier"};
    // Order does not matter, and the value is everything after the first '=', so "identifier=a=b"
    // gives "a=b".
    auto ok = read({"identifier=a=b", "command=uninstall"}, names);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->at("identifier"), "a=b");
    EXPECT_EQ(ok->at("command"), "uninstall");
    // Refused in turn: no arguments, a missing name, an unknown extra name, a duplicate, a name
    // without '=', and a name with a leading "--".
    const std::vector<std::vector<std::string>> refused{
        {},
        {"command=uninstall"},
        {"command=uninstall", "identifier=a", "extra=1"},
        {"command=uninstall", "command=uninstall"},
        {"command=uninstall", "identifier"},
        {"command=uninstall", "--identifier=a"},
    };
    for (const auto& args : refused)
        EXPECT_FALSE(read(args, names)) << ::testing::PrintToString(args);
}

std::filesystem::path program(const std::string& name) {
    return std::filesystem::path(TOLVA_TEST_BUILD_DIR) / "app" / name;
}

TEST(HelperPrograms, UnknownArgumentsGetUsageAndNonZeroExit) {
    tolva::test::TempHome home;
    struct Case {
        const char* program;
        std::vector<std::string> args;
    } cases[] = {
        {"cva-uninstaller-helper", {}},
        {"cva-uninstaller-helper", {"--help"}},
        {"cva-uninstaller-helper", {"command=install", "identifier=a.b", "version=1", "taskId=1"}},
        {"cva-uninstaller-helper",
         {"command=uninstall", "identifier=a.b", "version=1", "taskId=x"}},
        {"cva-uninstaller-helper",
         {"command=uninstall", "identifier=../x", "version=1", "taskId=1"}},
        {"cvdeploy", {}},
        {"cvdeploy", {"repair=com.other.service"}},
        {"cvdeploy", {"repair=com.corvane.service", "now"}},
    };
    // Each case must run and exit with 2: no arguments, --help, an unknown command, a non-numeric
    // taskId, an identifier with "../", another service to repair, or an extra argument.
    for (const auto& c : cases) {
        std::vector<std::string> argv{program(c.program).string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto result = platform::runAndCapture(argv);
        ASSERT_TRUE(result) << c.program;
        EXPECT_EQ(result->exitCode, 2) << c.program << " " << ::testing::PrintToString(c.args);
    }
}

}  // namespace
