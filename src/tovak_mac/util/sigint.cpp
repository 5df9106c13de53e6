#include "tovak_mac/util/sigint.hpp"

#include <fcntl.h>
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
#include "tovak_mac/util/child_process.hpp"
#include "tovak_mac/util/clock.hpp"
#include "tovak_mac/util/interrupt.hpp"
#include "tovak_mac/util/threads.hpp"

namespace tovak {

namespace {

std::mutex sigint_lock;
std::optional<double> sigint_last_mono;

// The handler only writes one byte into a pipe; the relay thread takes it from there.
std::atomic<int> g_sigint_pipe_write{-1};
std::atomic<int> g_termination_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void on_sigint(int) {
    int saved = errno;
    char byte = 1;
    int fd = g_sigint_pipe_write.load();
    if (fd >= 0) (void)!::write(fd, &byte, 1);  // a full pipe means plenty of pending SIGINTs already
    errno = saved;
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

void start_sigint_relay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw RuntimeError(std::string("无法创建 SIGINT 管道: ") + std::strerror(errno));
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    const int read_fd = fds[0];
    g_sigint_pipe_write.store(fds[1]);
    // The pipe lives as long as the process.
    spawn_background("tovak-sig-relay", [read_fd] {
        char bytes[64];
        while (true) {
            long n = read_some(read_fd, bytes, sizeof bytes);
            if (n <= 0) return;
            for (long i = 0; i < n; ++i) _debounced_sigint();
        }
    });
}

}  // namespace

void route_sigint_to_debounce() {
    static std::once_flag relay_once;
    std::call_once(relay_once, start_sigint_relay);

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
