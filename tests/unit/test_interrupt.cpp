/*
 * Checks how an interrupt request reaches the thread marked as main: its waits and checks throw
 * InterruptRequest, while other threads carry on undisturbed. The throw uses the request up, so
 * each test ends with nothing pending for the next.
 */
#include "tovak_mac/util/interrupt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tovak_mac/base/errors.hpp"

using namespace tovak;

TEST(Interrupt, SleepEndsAtOnceOnRequest) {
    interrupt::mark_main_thread();
    std::thread other([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        interrupt::request();
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(interrupt::sleep(10.0), InterruptRequest);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    other.join();
    // The request comes about 50 ms into a 10 s sleep, so 5 s tells a cut-short sleep from a full
    // one.
    EXPECT_LT(took, 5.0);
    EXPECT_FALSE(interrupt::pending());
    EXPECT_NO_THROW(interrupt::sleep(0.01));  // consumed: the next wait runs normally
}

TEST(Interrupt, CheckAndWaitUntil) {
    interrupt::mark_main_thread();
    EXPECT_NO_THROW(interrupt::check());
    EXPECT_TRUE(interrupt::wait_until([] { return true; }, 0.0));
    EXPECT_FALSE(interrupt::wait_until([] { return false; }, 0.02));
    interrupt::request();
    EXPECT_THROW(interrupt::wait_until([] { return false; }, 10.0), InterruptRequest);
}

TEST(Interrupt, OtherThreadsNeverThrow) {
    interrupt::mark_main_thread();
    interrupt::request();
    // Joined before the last check, which shows the other thread left the request for the main
    // one.
    std::thread([] {
        EXPECT_NO_THROW(interrupt::sleep(0.01));
        EXPECT_NO_THROW(interrupt::check());
    }).join();
    EXPECT_THROW(interrupt::check(), InterruptRequest);
}
