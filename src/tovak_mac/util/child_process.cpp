/*
 * Starts a program with posix_spawn, splits its piped output into lines and tracks its exit.
 * ChildProcess::start creates the pipes and keeps their read ends, which a LineReader can share.
 * Status queries go through reap_locked, which caches the result of waitpid, and signals consult
 * that cache under the same lock. The destructor combines these steps to end a child that is still
 * running.
 */
#include "tovak_mac/util/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "tovak_mac/base/errors.hpp"

extern char** environ;

namespace tovak {

// Buffered text is searched before any read, so one chunk holding several lines serves several
// calls. For the chunks "ab\ncd" and then end of stream, the calls return "ab", "cd" and nothing.
// A stream ending in a newline yields no extra empty line.
std::optional<std::string> LineReader::next_line() {
    while (true) {
        if (auto nl = pending_.find('\n'); nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (ended_) {
            if (pending_.empty()) return std::nullopt;
            return std::exchange(pending_, {});
        }
        char chunk[4096];
        // A null pointer (stream not piped) or an empty descriptor counts as a failed read.
        long n = fd_ && *fd_ ? read_some(fd_->get(), chunk, sizeof chunk) : -1;
        if (n < 0) return std::nullopt;  // a failed read drops what a half line held
        if (n == 0) {
            ended_ = true;
            continue;
        }
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
}

namespace {

// RAII for the spawn attribute objects.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Takes the error as an argument because posix_spawn returns its code, whereas pipe2 leaves it in
// errno.
[[noreturn]] void fail_start(int err, const std::string& path) {
    throw ChildProcessError(std::string(std::strerror(err)) + ": " + path);
}

struct Pipe {
    UniqueFd read_end, write_end;
};

Pipe make_pipe(const std::string& path) {
    int fds[2];
    // Close-on-exec on both ends: children started meanwhile by other threads must not keep them open.
    if (::pipe2(fds, O_CLOEXEC) != 0) fail_start(errno, path);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                  const ChildOptions& options) {
    if (argv.empty()) throw ChildProcessError("no program to start");
    const std::string& path = argv.front();
    std::optional<Pipe> out, err;
    if (options.pipe_stdout) out = make_pipe(path);
    if (options.pipe_stderr) err = make_pipe(path);

    SpawnSetup setup;
    // The duplicate made by dup2 lacks close-on-exec, so the child keeps its standard streams
    // while the original pipe descriptors vanish at exec.
    if (out) posix_spawn_file_actions_adddup2(&setup.actions, out->write_end.get(), STDOUT_FILENO);
    if (err) posix_spawn_file_actions_adddup2(&setup.actions, err->write_end.get(), STDERR_FILENO);
    // The spawning thread's mask and our own dispositions are not the child's business.
    sigset_t empty, defaults;
    // Blocked and ignored signals survive exec. Without this reset, a child could inherit a state
    // in which the SIGTERM from terminate has no effect.
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) fail_start(rc, path);

    std::shared_ptr<UniqueFd> out_end, err_end;
    if (out) out_end = std::make_shared<UniqueFd>(std::move(out->read_end));
    if (err) err_end = std::make_shared<UniqueFd>(std::move(err->read_end));
    // The write ends close here, so the child's exit is seen as the end of its streams.
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(out_end), std::move(err_end)));
}

// A SIGTERM that cannot be sent, or is not obeyed within the second, leads to SIGKILL and a
// blocking reap.
ChildProcess::~ChildProcess() {
    if (!running()) return;
    if (terminate() && wait_for(1.0)) return;
    kill();
    // Taken after kill, which locks the same non-recursive mutex itself.
    std::lock_guard guard(lock_);
    reap_locked(true);
}

// The caller must hold lock_. Without block, waitpid returns 0 while the child runs and nothing
// changes.
bool ChildProcess::reap_locked(bool block) {
    if (reaped_) return true;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        reaped_ = true;
        // An exit with code 3 gives 3; death by SIGTERM (15) gives 143.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else if (r < 0) {
        reaped_ = true;  // not our child any more (reaped elsewhere): nothing left to signal
        status_ = -1;
    }
    return reaped_;
}

bool ChildProcess::running() {
    std::lock_guard guard(lock_);
    return !reap_locked(false);
}

std::optional<int> ChildProcess::exit_status() {
    std::lock_guard guard(lock_);
    if (!reap_locked(false)) return std::nullopt;
    return status_;
}

// An exited child keeps its pid until waitpid collects it, so while reaped_ is false the pid
// cannot belong to another process.
bool ChildProcess::signal(int sig) {
    std::lock_guard guard(lock_);
    if (reaped_) return false;
    return ::kill(pid_, sig) == 0;
}

bool ChildProcess::terminate() {
    return signal(SIGTERM);
}
bool ChildProcess::kill() {
    return signal(SIGKILL);
}

// Polls with sleeps of 1, 2, 4, 8 and then 10 ms. The lock is held for each check but not during
// the sleep, so other threads can signal the child meanwhile. A negative timeout acts as zero: one
// check, no sleep.
bool ChildProcess::wait_for(double timeout_seconds) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
    auto step = std::chrono::milliseconds(1);
    while (true) {
        if (!running()) return true;
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
        step = std::min(step * 2, std::chrono::milliseconds(10));
    }
}

}  // namespace tovak
