#include "tovak_mac/util/input_gate.hpp"

#include <atomic>
#include <mutex>

#include "tovak_mac/util/interrupt.hpp"

namespace tovak::input_gate {

namespace {

std::mutex gate_lock;  // held while a press runs and while the gate closes or opens
bool gate_closed = false;
unsigned long stops_begun = 0;  // guarded by gate_lock
std::atomic<unsigned long> resume_count{0};

// The era that starts after the last stop begun; callers hold the lock.
unsigned long era_locked() {
    return gate_closed ? stops_begun - 1 : stops_begun;
}

}  // namespace

unsigned long epoch() {
    std::lock_guard guard(gate_lock);
    return era_locked();
}

bool unbroken(unsigned long since) {
    std::lock_guard guard(gate_lock);
    return !gate_closed && stops_begun == since;
}

unsigned long admit_first(const std::function<void()>& press) {
    while (true) {
        {
            std::lock_guard guard(gate_lock);
            if (!gate_closed) {
                press();
                return stops_begun;
            }
        }
        // The process is about to stop; this wait goes on once it is back.
        interrupt::sleep(0.005);
    }
}

bool admit(unsigned long since, const std::function<void()>& press) {
    std::lock_guard guard(gate_lock);
    if (gate_closed || stops_begun != since) return false;
    press();
    return true;
}

void close() {
    std::lock_guard guard(gate_lock);
    if (gate_closed) return;
    gate_closed = true;
    ++stops_begun;
}

void open() {
    std::lock_guard guard(gate_lock);
    if (!gate_closed) return;
    gate_closed = false;
    resume_count.fetch_add(1);
}

bool is_open() {
    std::lock_guard guard(gate_lock);
    return !gate_closed;
}

unsigned long resumes() {
    return resume_count.load();
}

}  // namespace tovak::input_gate
