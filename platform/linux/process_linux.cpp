/*
 * Runs external programs. programExists searches PATH the way a shell does. runAndCapture runs a
 * command with no input and collects its standard output until it exits or a deadline passes.
 * spawnDetached starts a program and leaves it running while a detached thread reaps it. Both
 * spawning functions set up the child's descriptors with posix_spawn file actions.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/known_folders.h"

extern char** environ;

namespace platform {
namespace {

// The pointers point into argv's strings, so the result is valid only while argv lives unchanged.
std::vector<char*> toArgv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const auto& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// -1 marks an end by signal, since normal exits give 0 to 255.
int decodeStatus(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool programExists(const std::string& name) {
    if (name.empty())
        return false;
    // A name with a slash is a path and is not looked up in PATH.
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0;
    std::string path = environment("PATH");
    if (path.empty())
        path = "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // <= lets a trailing ':' yield a final empty entry meaning the current folder, e.g. "/bin:"
    // tests /bin then "."; an empty entry in "a::b" does the same.
    while (start <= path.size()) {
        size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        std::string dir = path.substr(start, end - start);
        if (dir.empty())
            dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

std::optional<ProcessResult> runAndCapture(const std::vector<std::string>& argv,
                                           std::chrono::milliseconds timeout) {
    // nullopt for an empty command, a missing program, a pipe or spawn failure, or a timeout.
    if (argv.empty() || !programExists(argv[0]))
        return std::nullopt;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    auto args = toArgv(argv);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }

    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timedOut = false;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // poll waits only for the time still left, so the whole collection stays within the
        // timeout.
        int pr = ::poll(&p, 1, static_cast<int>(left.count()));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0) {
            timedOut = pr == 0;
            break;
        }
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file or a read error ends collecting; the child is then waited for with no limit.
        if (n <= 0)
            break;
        result.output.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // On timeout the child is killed first so that waitpid cannot block on it.
    if (timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut)
        return std::nullopt;
    result.exitCode = decodeStatus(status);
    return result;
}

int spawnDetached(const std::vector<std::string>& argv, std::string* error,
                  const std::string& workingDir) {
    if (argv.empty()) {
        if (error)
            *error = "empty command";
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // addchdir_np is a glibc extension, and the folder change happens in the child only.
    if (!workingDir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    auto args = toArgv(argv);
    pid_t pid = -1;
    // A name with a slash is run as given, otherwise PATH is searched; standard output and error
    // are inherited from this process.
    int rc = argv[0].find('/') != std::string::npos
                 ? ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ)
                 : ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (error)
            *error = std::strerror(rc);
        return -1;
    }
    // Reap the child when it ends so that it never lingers as a zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    // The reaping thread already waits on this pid.
    return pid;
}

}  // namespace platform
