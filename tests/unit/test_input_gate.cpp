// The input gate: what a stop lets through, what it holds back, and what it waits for.
#include "tovak_mac/util/input_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tovak;

namespace {

// Every test starts and ends with the gate open.
struct InputGate : ::testing::Test {
    void TearDown() override { input_gate::open(); }
};

}  // namespace

TEST_F(InputGate, AnActionCutOffByAStopPressesNothingMore) {
    int presses = 0;
    const unsigned long era = input_gate::admit_first([&] { ++presses; });
    EXPECT_EQ(era, input_gate::epoch());
    EXPECT_TRUE(input_gate::admit(era, [&] { ++presses; }));
    EXPECT_TRUE(input_gate::unbroken(era));

    input_gate::close();
    EXPECT_FALSE(input_gate::is_open());
    EXPECT_FALSE(input_gate::unbroken(era));
    EXPECT_FALSE(input_gate::admit(era, [&] { ++presses; }));
    // Asked for while the stop is under way: it belongs to the era the stop ends.
    const unsigned long during = input_gate::epoch();
    EXPECT_EQ(during, era);

    const unsigned long resumes = input_gate::resumes();
    input_gate::open();
    EXPECT_EQ(input_gate::resumes(), resumes + 1);
    EXPECT_FALSE(input_gate::admit(era, [&] { ++presses; })) << "a cut-off action is not resumed";
    EXPECT_FALSE(input_gate::admit(during, [&] { ++presses; }));
    EXPECT_EQ(presses, 2);

    // A new action presses as before.
    const unsigned long next = input_gate::epoch();
    EXPECT_NE(next, era);
    EXPECT_TRUE(input_gate::admit(next, [&] { ++presses; }));
    EXPECT_EQ(presses, 3);
}

TEST_F(InputGate, OpeningOrClosingTwiceCountsOnce) {
    const unsigned long era = input_gate::epoch(), resumes = input_gate::resumes();
    input_gate::open();
    EXPECT_EQ(input_gate::resumes(), resumes);
    input_gate::close();
    input_gate::close();
    input_gate::open();
    EXPECT_EQ(input_gate::epoch(), era + 1);
    EXPECT_EQ(input_gate::resumes(), resumes + 1);
}

TEST_F(InputGate, AFirstPressWaitsOutAStop) {
    input_gate::close();
    std::atomic<bool> pressed{false};
    std::thread action([&] { input_gate::admit_first([&] { pressed = true; }); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(pressed.load()) << "pressed while the process was being stopped";
    input_gate::open();
    action.join();
    EXPECT_TRUE(pressed.load());
}

TEST_F(InputGate, ClosingWaitsForAPressInProgress) {
    std::atomic<bool> in_press{false}, press_done{false};
    std::thread action([&] {
        input_gate::admit_first([&] {
            in_press = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            press_done = true;
        });
    });
    while (!in_press.load()) std::this_thread::yield();
    input_gate::close();
    // Whatever that press booked is there for the stop to release.
    EXPECT_TRUE(press_done.load());
    action.join();
}
