/*
 * Checks the single-instance lock: a lock file named after a key in a private folder under the
 * test home's run/tolva. At most one holder per key has it, until that holder releases it or its
 * process dies. When its folder can't be used, the lock reports kUnavailable. TempHome redirects
 * the environment so each test works in its own folder.
 */
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_home.h"

namespace fs = std::filesystem;
using platform::InstanceLock;
using tolva::test::TempHome;

// The expected name is looked up for the real user id from getuid.
TEST(CurrentUserName, IsThePasswordDatabaseNameOfTheRealUser) {
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    auto name = platform::currentUserName();
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, pw->pw_name);
}

TEST(InstanceLock, SecondHolderOfTheSameKeyIsRefusedUntilTheFirstLetsGo) {
    TempHome home;
    InstanceLock first("key-a");
    ASSERT_EQ(first.state(), InstanceLock::State::kAcquired);
    EXPECT_EQ(first.path(), home.path() / "run/tolva/key-a.lock");
    {
        // The same key is refused with kAlreadyHeld, while a different key is independent and
        // acquired.
        InstanceLock second("key-a");
        EXPECT_EQ(second.state(), InstanceLock::State::kAlreadyHeld);
        InstanceLock other("key-b");
        EXPECT_EQ(other.state(), InstanceLock::State::kAcquired);
    }
    // release frees key-a without destroying first, so third can acquire it.
    first.release();
    InstanceLock third("key-a");
    EXPECT_EQ(third.state(), InstanceLock::State::kAcquired);
}

TEST(InstanceLock, LivesInAPrivateFolder) {
    TempHome home;
    InstanceLock lock("key-private");
    ASSERT_EQ(lock.state(), InstanceLock::State::kAcquired);
    struct stat st {};
    ASSERT_EQ(::stat(lock.path().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(lock.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(InstanceLock, IsFreedWhenTheHoldingProcessDies) {
    TempHome home;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child takes the lock, reports through the pipe and then waits in pause, so it keeps
    // holding the lock until it is killed.
    if (child == 0) {
        InstanceLock held("key-child");
        char b = held.state() == InstanceLock::State::kAcquired ? 'y' : 'n';
        (void)!::write(ready[1], &b, 1);
        ::pause();
        ::_exit(0);
    }
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    EXPECT_EQ(b, 'y');
    EXPECT_EQ(InstanceLock("key-child").state(), InstanceLock::State::kAlreadyHeld);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // SIGKILL skips the child's destructors, so the lock is free again because the holding process
    // ended.
    EXPECT_EQ(InstanceLock("key-child").state(), InstanceLock::State::kAcquired);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(InstanceLock, UnusableFolderHoldsNothing) {
    TempHome home;
    // A runtime folder under /proc can't be created, so the lock reports kUnavailable.
    home.setEnv("XDG_RUNTIME_DIR", "/proc/self/no-such-folder");
    InstanceLock lock("key-x");
    EXPECT_EQ(lock.state(), InstanceLock::State::kUnavailable);
}
