#pragma once
// The built executable run as a child process, its output captured in a file.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vardok::test {

class ChildProcess {
public:
    ChildProcess() = default;
    /// Kills the child when it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Starts exe with args. The environment is ours without any VARDOK_ variable or
    /// NOTIFY_SOCKET, plus extra ("NAME=value"); stdout and stderr go to outputPath.
    /// Signals start as a shell gives them. Throws std::runtime_error when spawning fails.
    void Start(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& extra,
               const std::string& outputPath);
    /// The exit code; -1 when the child did not end in time (it is killed then) or died of a signal.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    pid_t Pid() const { return pid_; }
#ifdef _WIN32
    /// The process handle (all access), null when no child runs.
    void* Handle() const { return process_; }
#endif

private:
    pid_t pid_ = 0;
#ifdef _WIN32
    void* process_ = nullptr;  // the process handle
#endif
};

/// Runs exe to its end; output receives what it printed.
int RunChild(const std::string& exe, const std::vector<std::string>& args, const std::vector<std::string>& extra,
             const std::string& outputPath, std::string& output);

std::string ReadWholeFile(const std::string& path);

}  // namespace vardok::test
