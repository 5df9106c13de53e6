#include "tovak_mac/util/sigint.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/clock.hpp"
#include "tovak_mac/util/console_log.hpp"
#include "tovak_mac/util/fd.hpp"
#include "tovak_mac/util/input_gate.hpp"
#include "tovak_mac/util/interrupt.hpp"
#include "tovak_mac/util/threads.hpp"

namespace tovak {

namespace {

std::mutex sigint_lock;
std::optional<double> sigint_last_mono;

// The handlers only write one byte, naming their signal, into a pipe; the relay thread takes it from there.
constexpr char BYTE_SIGINT = 'I';
constexpr char BYTE_SIGTSTP = 'Z';
constexpr char BYTE_SIGCONT = 'C';

std::atomic<int> g_relay_pipe_write{-1};
std::atomic<int> g_termination_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// What a stop lets go of; set before the stop signals are routed.
std::mutex release_lock;
std::function<void()> release_on_stop;  // guarded by release_lock

void relay_byte(char byte) {
    int saved = errno;
    int fd = g_relay_pipe_write.load();
    if (fd >= 0) (void)!::write(fd, &byte, 1);  // a full pipe means plenty of pending signals already
    errno = saved;
}

void on_sigint(int) {
    relay_byte(BYTE_SIGINT);
}

void on_stop_signal(int signo) {
    relay_byte(signo == SIGTSTP ? BYTE_SIGTSTP : BYTE_SIGCONT);
}

// Raises the request in the handler itself (an atomic store and an eventfd write): a check point that
// comes right after the signal already sees it.
void on_termination_signal(int signo) {
    int saved = errno;
    int expected = 0;
    g_termination_signal.compare_exchange_strong(expected, signo);
    interrupt::request();
    errno = saved;
}

// Ctrl+Z: nothing new goes down, everything held comes up, one line, then the stop the default action
// would have made. The process is stopped until SIGCONT, this thread with it.
void stop_process() {
    input_gate::close();
    {
        std::lock_guard guard(release_lock);
        try {
            if (release_on_stop) release_on_stop();
        } catch (...) {
            // A server already gone holds nothing of ours any more; the stop goes on.
        }
    }
    ConsoleLog{}.tag("暂停", "收到 Ctrl+Z, 已松开所有按键, 已暂停.", true);
    ::kill(::getpid(), SIGSTOP);
}

// SIGCONT after our own stop: presses are admitted again, for the actions that start from now on. One
// without a stop of ours (someone's plain SIGSTOP and SIGCONT) changes nothing.
void continue_process() {
    if (input_gate::is_open()) return;
    input_gate::open();
    ConsoleLog{}.tag("继续", "收到 SIGCONT, 继续运行.");
}

// The one relay: the signals' bytes, and the watch on standard output, whose reader may go away without
// any write of ours noticing (a quiet combat). A broken one is reported once and then left alone.
void run_relay(int read_fd) {
    bool watching_stdout = true;
    while (true) {
        pollfd fds[2] = {{read_fd, POLLIN, 0}, {watching_stdout ? STDOUT_FILENO : -1, 0, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & (POLLERR | POLLHUP)) {
            watching_stdout = false;
            _mark_stdout_broken(fds[1].revents & POLLERR ? _stdout_error_reason(EPIPE) : "连接已断开");
        }
        if (fds[1].revents & POLLNVAL) watching_stdout = false;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char bytes[64];
        const long n = read_some(read_fd, bytes, sizeof bytes);
        if (n <= 0) return;
        // A SIGCONT throws away the stops still pending before it, as the system does with its own.
        long last_continue = -1;
        for (long i = 0; i < n; ++i)
            if (bytes[i] == BYTE_SIGCONT) last_continue = i;
        for (long i = 0; i < n; ++i) {
            switch (bytes[i]) {
                case BYTE_SIGTSTP:
                    if (i > last_continue) stop_process();
                    break;
                case BYTE_SIGCONT:
                    continue_process();
                    break;
                default:
                    _debounced_sigint();
                    break;
            }
        }
    }
}

void start_relay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw RuntimeError(std::string("无法创建信号管道: ") + std::strerror(errno));
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    const int read_fd = fds[0];
    g_relay_pipe_write.store(fds[1]);
    // The pipe lives as long as the process.
    spawn_background("tovak-sig-relay", [read_fd] { run_relay(read_fd); });
}

void ensure_relay() {
    static std::once_flag relay_once;
    std::call_once(relay_once, start_relay);
}

}  // namespace

void route_sigint_to_debounce() {
    ensure_relay();
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // an operation in progress completes; the waits see the request
    ::sigaction(SIGINT, &action, nullptr);
}

void route_termination_signals() {
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signo, &action, nullptr);
}

void route_stop_signals(std::function<void()> release) {
    {
        std::lock_guard guard(release_lock);
        release_on_stop = std::move(release);
    }
    ensure_relay();
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signo : {SIGTSTP, SIGCONT}) ::sigaction(signo, &action, nullptr);
}

int termination_signal() {
    return g_termination_signal.load();
}

bool _debounced_sigint() {
    bool accepted = false;
    {
        std::lock_guard guard(sigint_lock);
        double now = monotonic_now();
        if (!sigint_last_mono || now - *sigint_last_mono >= _sigint_debounce_sec) {
            sigint_last_mono = now;
            accepted = true;
        }
    }
    if (accepted) interrupt::request();
    return accepted;
}

void _reset_sigint_debounce_for_tests() {
    std::lock_guard guard(sigint_lock);
    sigint_last_mono.reset();
}

}  // namespace tovak
