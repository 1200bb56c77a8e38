/*
 * Runs a program through posix_spawn with a filtered environment and its output sent to a file.
 * Start records the process id, and Wait or the destructor reaps the child and so ends its use. A
 * pid_ of 0 means there is no child to wait for or kill.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace vardok::test {

ChildProcess::~ChildProcess() {
    // The check matters: kill with 0 would signal our whole process group. Waiting after the kill
    // keeps a zombie from staying behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void ChildProcess::Start(const std::string& exe, const std::vector<std::string>& args,
                         const std::vector<std::string>& extra, const std::string& outputPath) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view var(*e);
        if (var.starts_with("VARDOK_") || var.starts_with("NOTIFY_SOCKET=")) continue;
        env.emplace_back(var);
    }
    // Added after the filter, so a test can still pass VARDOK_ variables of its own.
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());

    // These arrays point into the strings of argv and env, which must not change until the spawn
    // is done. Both end with a null pointer, as the call requires.
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Sharing one open file gives both streams one offset, so neither overwrites the other's
    // output.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, stops;
    // Blocked and ignored signals are inherited across a spawn. An empty mask and default handling
    // of SIGINT and SIGTERM let a test stop the child with them.
    sigemptyset(&none);
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stops);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The error comes back as the return value, not in errno, and exe is taken as a path without a
    // PATH search.
    const int rc = posix_spawn(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = 0;
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    }
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // With WNOHANG the call returns 0 while the child still runs, so the loop polls every 10
        // ms until the deadline.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, the id may be given to another process, which the destructor must not
            // kill.
            pid_ = 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return -1;
}

int RunChild(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& extra,
             const std::string& outputPath, std::string& output) {
    ChildProcess child;
    child.Start(exe, args, extra, outputPath);
    const int code = child.Wait();
    // Read after the wait, when the child itself has finished writing.
    output = ReadWholeFile(outputPath);
    return code;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace vardok::test
