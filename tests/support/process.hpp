/*
 * Runs a child program and collects what it writes. The argument and environment arrays are built
 * first, then the child is forked with both outputs on pipes, and one poll loop drains the two
 * together so that neither can fill up and stall the child. The loop ends when both pipes reach
 * end of file or the deadline passes; then the child is reaped and its status decoded. The scratch
 * directory type is independent of this, though its path can serve as the working directory.
 */
#pragma once
// Runs a program for black-box tests: arguments, environment additions, working directory, stdin text,
// time-out; gives back status and both outputs. Header-only so every suite can use it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tovak::testing {

struct RunResult {
    // Stays -1 if the pipes cannot be made. 126 also means the working directory could not be
    // entered, and 127 that the program could not be executed.
    int status = -1;  // exit status, or 128 + signal
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::filesystem::path cwd;
    std::map<std::string, std::string> env;  // added to (or replacing in) the current environment
    double timeout = 60.0;
};

inline RunResult run_program(const std::vector<std::string>& argv, const RunOptions& opt = {}) {
    // Everything the child needs is built before fork: other threads may hold the allocator's lock.
    std::vector<char*> args;
    // The pointers borrow the strings in argv, which outlive the call; argv needs at least the
    // program name, since args[0] is what gets executed.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // An inherited entry whose name is overridden is dropped, so with env {"HOME": "/x"} the
        // child sees one HOME, not two.
        if (!opt.env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [k, v] : opt.env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only once env_text is complete, because growing the vector could move the
    // strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::setpgid(0, 0);
        if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) ::_exit(126);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends are closed by now; while they were open, the reads below could never
    // see end of file.
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(opt.timeout);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // The negative pid signals the whole process group the child made for itself, so
            // helpers still in that group die too.
            r.timed_out = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        ::poll(fds, 2, static_cast<int>(left.count()));
        for (int i = 0; i < 2; ++i) {
            // A hang-up still leads to a read, as the last bytes may be waiting in the pipe; only
            // a read of 0 or less closes it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open_fds;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A child killed at the time-out by SIGKILL (9) gives 128 + 9 = 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// A scratch directory removed at the end of the test.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so it needs a mutable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "tovak-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
        // Symbolic links are resolved so the path matches what a program started there reports as
        // its working directory.
        path = std::filesystem::canonical(path);
    }
    ~TempDir() {
        // With an error code remove_all reports failure without throwing a filesystem error out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    // A copy would remove the directory while the other object still used it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace tovak::testing
