#include "tovak_mac/util/interrupt.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "tovak_mac/base/errors.hpp"

namespace tovak::interrupt {

namespace {

std::atomic<bool> g_pending{false};
std::atomic<std::thread::id> g_main_thread{};

// One eventfd for the life of the process: readable while a request is pending. Made when the main thread
// is marked, after main has put /dev/null on any closed standard descriptor (made before main, it would
// have taken one of them); a signal handler's request only reads it.
std::atomic<int> g_wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

int wake_fd() {
    return g_wake_fd.load();
}

void drain_wake_fd() {
    eventfd_t value;
    while (::eventfd_read(wake_fd(), &value) == 0) {
    }
}

}  // namespace

void mark_main_thread() {
    static std::once_flag made;
    std::call_once(made, [] { g_wake_fd.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); });
    g_main_thread.store(std::this_thread::get_id());
}

bool on_main_thread() {
    return g_main_thread.load() == std::this_thread::get_id();
}

void request() {
    g_pending.store(true);
    ::eventfd_write(wake_fd(), 1);
}

bool pending() {
    return g_pending.load();
}

void check() {
    if (!on_main_thread()) return;
    if (g_pending.exchange(false)) {
        drain_wake_fd();
        throw InterruptRequest{};
    }
}

void sleep(double seconds) {
    using clock = std::chrono::steady_clock;
    if (!on_main_thread()) {
        if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return;
    }
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(std::max(0.0, seconds)));
    while (true) {
        check();
        auto left = std::chrono::duration<double, std::milli>(deadline - clock::now()).count();
        if (left <= 0) return;
        pollfd pfd{wake_fd(), POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(std::ceil(left)));
    }
}

bool wait_until(const std::function<bool()>& done, double timeout_seconds) {
    using clock = std::chrono::steady_clock;
    auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(std::max(0.0, timeout_seconds)));
    while (true) {
        if (done()) return true;
        if (on_main_thread()) check();
        auto left = std::chrono::duration<double>(deadline - clock::now()).count();
        if (left <= 0) return done();
        sleep(std::min(left, 0.005));
    }
}

}  // namespace tovak::interrupt
