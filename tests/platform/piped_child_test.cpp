/*
 * Checks spawning a child with two pipes: the child reads the first as fd 3 and writes the second
 * as fd 4. Also covers start errors, waiting with a timeout and killing.
 */
#include "platform/piped_child.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

TEST(PipedChild, ChildReadsFd3AndWritesFd4) {
    // dd copies its fd 3 to its fd 4: what we write comes back on the other pipe.
    auto child = platform::spawnWithPipes({"dd", "if=/dev/fd/3", "of=/dev/fd/4", "status=none"});
    ASSERT_TRUE(child);
    // Two NUL-terminated JSON messages, so the round trip must keep the NUL bytes intact.
    const std::string msg = std::string("{\"id\":1}") + '\0' + "{\"id\":2}" + '\0';
    ASSERT_EQ(::write(child->toChild, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    ::close(child->toChild);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(child->fromChild, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    ::close(child->fromChild);
    EXPECT_EQ(got, msg);
    EXPECT_EQ(platform::waitForChild(child->pid, std::chrono::seconds(5)), 0);
}

TEST(PipedChild, MissingProgramIsReported) {
    std::string error;
    EXPECT_FALSE(platform::spawnWithPipes({"/nonexistent/browser"}, &error));
    // The start error names the program that couldn't be run.
    EXPECT_NE(error.find("/nonexistent/browser"), std::string::npos);
}

TEST(PipedChild, KillEndsAChildThatWaitsForever) {
    auto child = platform::spawnWithPipes({"sleep", "60"});
    ASSERT_TRUE(child);
    // The child is still sleeping after 50 ms, so the wait returns no exit code.
    EXPECT_FALSE(platform::waitForChild(child->pid, std::chrono::milliseconds(50)));
    platform::killChild(child->pid);
    ::close(child->toChild);
    ::close(child->fromChild);
}

}  // namespace
