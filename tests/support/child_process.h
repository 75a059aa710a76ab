// A program started by a test, with its standard output and error kept in files, its exit
// awaited with a time limit, and killed when the object goes away so that a failing test
// never leaves it running. Header-only; used from one test thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_home.h"

extern char** environ;

namespace tolva::test {

class LaunchedProgram {
  public:
    // Starts argv[0] (a path) with the current environment; output goes to files in outDir.
    LaunchedProgram(const std::vector<std::string>& argv, const std::filesystem::path& outDir) {
        static int counter = 0;
        std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++counter);
        out_ = outDir / ("child-" + tag + ".out");
        err_ = outDir / ("child-" + tag + ".err");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error("cannot start " + argv[0]);
    }
    ~LaunchedProgram() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    LaunchedProgram(const LaunchedProgram&) = delete;
    LaunchedProgram& operator=(const LaunchedProgram&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int s) { ::kill(pid_, s); }

    // The exit code (0-255), 1000 + signal number for a program ended by a signal, or nothing
    // when it is still running after the limit.
    std::optional<int> waitExit(std::chrono::milliseconds limit) {
        if (exited_)
            return status_;
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bool running() { return !waitExit(std::chrono::milliseconds(0)).has_value(); }

    std::string standardOutput() const { return readFile(out_); }
    std::string standardError() const { return readFile(err_); }

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::filesystem::path out_;
    std::filesystem::path err_;
};

// Polls until the condition holds or the limit passes; returns the last answer.
template <typename F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace tolva::test
