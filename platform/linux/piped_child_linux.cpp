/*
 * Starts a helper program whose only data channels are two pipes: the child reads descriptor 3 and
 * writes descriptor 4, while its standard input, output and error go to /dev/null. spawnWithPipes
 * returns the child's pid with our ends of both pipes. waitForChild polls for its exit until a
 * deadline, and killChild ends it and reaps it. Every pipe end is created close-on-exec, so only
 * the two ends that dup2 places at 3 and 4 reach the child.
 */
#include "platform/piped_child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

// Moves a descriptor above the range the child's layout uses, so dup2 onto 3/4 never meets
// a source that already sits there.
int highFd(int fd) {
    // F_DUPFD_CLOEXEC gives the lowest free number of 10 or more and keeps close-on-exec on the
    // copy; the original is always closed.
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
}

}  // namespace

std::optional<PipedChild> spawnWithPipes(const std::vector<std::string>& argv, std::string* error) {
    auto fail = [&](const std::string& why) -> std::optional<PipedChild> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (argv.empty())
        return fail("no program");
    // Checked first so that a missing program gives a clear message instead of a spawn error.
    if (!programExists(argv[0]))
        return fail("program not found: " + argv[0]);
    int in[2];   // we write in[1], the child reads in[0] as fd 3
    int out[2];  // the child writes out[1] as fd 4, we read out[0]
    // dup2 clears close-on-exec on its target, so of all four ends only fds 3 and 4 survive into
    // the child.
    if (::pipe2(in, O_CLOEXEC) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        // errno is saved because the close calls that follow may change it.
        int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        return fail(std::string("pipe: ") + std::strerror(e));
    }
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]})
        *fd = highFd(*fd);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard streams are all /dev/null, which leaves descriptors 3 and 4 as its only
    // data path.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, in[0], 3);
    posix_spawn_file_actions_adddup2(&actions, out[1], 4);

    // The child starts with default signal handling and an empty mask whatever ours are.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0], as programExists did above.
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    // Our copies of the child's ends were closed above in both cases, so once the child exits,
    // reads on fromChild see end of file.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return fail(std::string("posix_spawn: ") + std::strerror(rc));
    }
    PipedChild child;
    child.pid = pid;
    child.toChild = in[1];
    child.fromChild = out[0];
    return child;
}

std::optional<int> waitForChild(int pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        // WNOHANG returns 0 while the child still runs; the loop polls every 5 ms until the
        // deadline.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR)
            return -1;  // not our child (already reaped)
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void killChild(int pid) {
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    int status = 0;
    // Blocks until the killed child is reaped, so no zombie stays behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace platform
