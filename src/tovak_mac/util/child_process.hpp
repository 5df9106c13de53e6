#pragma once
// A child process with its standard output and error on pipes, for the audio helper's callers (the recorder
// and the combat listener). The pipe ends are shared so that a reader thread that outlives the process object
// never reads a closed descriptor, nor one that the process has since reused for something else.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tovak_mac/util/fd.hpp"

namespace tovak {

// Splits a stream into lines ("\n" removed, a final line without one included).
class LineReader {
  public:
    explicit LineReader(std::shared_ptr<UniqueFd> fd) : fd_(std::move(fd)) {}
    // The next line, or nothing at the end of the stream or on a read failure.
    std::optional<std::string> next_line();

  private:
    std::shared_ptr<UniqueFd> fd_;
    std::string pending_;
    bool ended_ = false;
};

struct ChildOptions {
    bool pipe_stdout = true;  // otherwise the child shares ours
    bool pipe_stderr = true;
};

// Environment, working directory, standard input and process group are inherited. Thread-safe.
class ChildProcess {
  public:
    // Runs argv[0] (a path; no PATH search) with argv. ChildProcessError with the system's description of the
    // failure when it cannot be started (a missing file or a refused execution included).
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv,
                                               const ChildOptions& options = {});

    // A child still running is ended (SIGTERM, up to 1 s, then SIGKILL) and always reaped, so none is left
    // behind as a zombie or an orphan.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The parent's ends; null when not piped.
    std::shared_ptr<UniqueFd> stdout_pipe() const { return stdout_; }
    std::shared_ptr<UniqueFd> stderr_pipe() const { return stderr_; }

    // False once the child has exited (it is then reaped).
    bool running();
    // Exit code, or 128 + signal number; nothing while it runs.
    std::optional<int> exit_status();
    // SIGTERM / SIGKILL; false when the signal cannot be sent (also once the child has been reaped).
    bool terminate();
    bool kill();
    // Waits up to the time-out for the child to exit; true when it has. Never interrupted.
    bool wait_for(double timeout_seconds);

  private:
    ChildProcess(pid_t pid, std::shared_ptr<UniqueFd> out, std::shared_ptr<UniqueFd> err)
        : pid_(pid), stdout_(std::move(out)), stderr_(std::move(err)) {}
    bool reap_locked(bool block);
    bool signal(int sig);

    const pid_t pid_;
    std::shared_ptr<UniqueFd> stdout_, stderr_;
    std::mutex lock_;  // guards the reaped state, so no signal goes to a pid that may have been reused
    bool reaped_ = false;
    int status_ = 0;
};

}  // namespace tovak
