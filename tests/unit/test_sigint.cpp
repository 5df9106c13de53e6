// The SIGINT debounce.
#include "tovak_mac/util/sigint.hpp"

#include <gtest/gtest.h>

#include "unit/hotkey_support/hotkey_test_support.hpp"

using namespace tovak;
using namespace tovak::hotkey_test;

TEST_F(HotkeyTest, SigintDebounceAcceptsOnlyWhatLiesFarEnoughFromTheLastAccepted) {
    struct Case {
        std::vector<long long> ms;
        std::vector<bool> accepted;
    };
    const std::vector<Case> cases = {
        {{0, 100}, {true, false}},                         // 0.1 s apart: one request
        {{0, 300}, {true, true}},                          // 0.3 s apart: two
        {{7}, {true}},                                     // the first is always accepted
        {{0, 210, 430}, {true, false, true}},              // a dropped one does not move the mark
        {{0, 215, 225, 440}, {true, false, true, false}},  // either side of 0.22 s
    };
    for (const auto& c : cases) {
        reset_debounces();
        int requests = 0;
        for (std::size_t i = 0; i < c.ms.size(); ++i) {
            g_fake_ms = 50'000 + c.ms[i];
            EXPECT_EQ(_debounced_sigint(), c.accepted[i]) << "press " << i;
            requests += drain_interrupts();
        }
        EXPECT_EQ(requests, std::count(c.accepted.begin(), c.accepted.end(), true));
    }
}
