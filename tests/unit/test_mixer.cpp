// The audio helper's mixer: when a stretch of the timeline may go out, and what the clock pads.
#include "audio_process_tap/mixer.hpp"

#include <gtest/gtest.h>

#include <vector>

using tovak::tap::Mixer;

namespace {

// Small numbers so that every position can be followed by hand: a lag of 2 * 4 + 8 = 16 samples.
constexpr Mixer::Timing TIMING{.tick = 4, .margin = 8, .window = 40, .patience = 20, .limit = 100};
constexpr std::size_t PACKET = 4;

std::vector<float> packet(float value) {
    return std::vector<float>(PACKET, value);
}

std::vector<float> take(Mixer& m, std::size_t n) {
    std::vector<float> out(n);
    m.take(out);
    return out;
}

TEST(Mixer, OneLanesPacketIsReadyTheMomentItArrives) {
    Mixer m(TIMING);
    Mixer::Lane lane;
    const std::vector<const Mixer::Lane*> lanes{&lane};
    m.add(lane, packet(0.5f), PACKET, 0);
    ASSERT_EQ(m.ready(lanes, 0), PACKET);
    EXPECT_EQ(take(m, PACKET), packet(0.5f));
    // The next one, a packet's time later, follows on at once, with no silence put in between.
    m.add(lane, packet(0.25f), PACKET, PACKET);
    ASSERT_EQ(m.ready(lanes, PACKET), PACKET);
    EXPECT_EQ(take(m, PACKET), packet(0.25f));
    EXPECT_EQ(m.ready(lanes, PACKET), 0u);
}

TEST(Mixer, AStretchWaitsForEveryLaneThatKeepsUpButNotForOneOverdue) {
    Mixer m(TIMING);
    Mixer::Lane a, b;
    const std::vector<const Mixer::Lane*> lanes{&a, &b};
    m.add(a, packet(0.5f), PACKET, 0);
    m.add(b, packet(0.25f), PACKET, 0);
    ASSERT_EQ(m.ready(lanes, 0), PACKET);
    EXPECT_EQ(take(m, PACKET), packet(0.75f));

    m.add(a, packet(0.5f), PACKET, 4);
    EXPECT_EQ(m.ready(lanes, 4), 0u) << "b's packet for the same stretch is still due";
    // b sends nothing more: once it is a lag overdue, a goes out alone.
    m.add(a, packet(0.5f), PACKET, 8);
    m.add(a, packet(0.5f), PACKET, 12);
    EXPECT_EQ(m.ready(lanes, 12), 0u);
    const auto overdue = static_cast<std::int64_t>(PACKET) + m.lag();
    m.add(a, packet(0.5f), PACKET, overdue);
    EXPECT_EQ(m.ready(lanes, overdue), 4 * PACKET);
}

TEST(Mixer, TheClockPadsALagBehindWhileALanePlaysAndALatePacketLosesOnlyWhatIsOverdue) {
    Mixer m(TIMING);
    Mixer::Lane lane;
    std::vector<const Mixer::Lane*> lanes;
    EXPECT_EQ(m.pad_until(lanes, 40), 40) << "nothing plays: up to the clock";
    take(m, 40);
    lanes.push_back(&lane);
    m.add(lane, packet(0.5f), PACKET, 40);
    take(m, m.ready(lanes, 40));
    EXPECT_EQ(m.pad_until(lanes, 44), 44 - m.lag());

    // The next packet comes 2 samples later than the lag allows: the clock has padded those with silence,
    // the rest of the packet still goes out.
    const std::int64_t late = 44 + m.lag() + 2;
    EXPECT_EQ(take(m, static_cast<std::size_t>(m.pad_until(lanes, late) - 44)), std::vector<float>(2, 0.0f));
    m.add(lane, packet(0.5f), PACKET, late);
    EXPECT_EQ(m.ready(lanes, late), 2u);
    EXPECT_EQ(take(m, 2), std::vector<float>(2, 0.5f));
}

TEST(Mixer, ALaneThatRunsAheadOfTheClockIsPulledBack) {
    Mixer m(TIMING);
    Mixer::Lane lane;
    const std::vector<const Mixer::Lane*> lanes{&lane};
    // A sink clock that runs fast: one sample more than real time in every packet. Left alone the lane
    // would be 100 samples ahead at the end and restart at the limit; it keeps the lead it had over its
    // second window and is let drift by a margin beyond that over a window, then gives up the excess.
    const auto drift_per_window = static_cast<std::int64_t>(TIMING.window / PACKET);
    const auto bound =
        static_cast<std::int64_t>(TIMING.margin) + 2 * drift_per_window + static_cast<std::int64_t>(PACKET);
    std::int64_t clock = 0;
    for (int i = 0; i < 100; ++i, clock += PACKET) {
        m.add(lane, packet(0.5f), PACKET + 1, clock);
        take(m, m.ready(lanes, clock));
        ASSERT_LE(lane.pos - clock, std::max<std::int64_t>(lane.lead, 0) + bound) << "after packet " << i;
    }
    EXPECT_LE(lane.lead, 2 * drift_per_window);
}

TEST(Mixer, ALaneThatArrivesAheadKeepsItsLeadAndLosesNoSample) {
    Mixer m(TIMING);
    Mixer::Lane lane;
    const std::vector<const Mixer::Lane*> lanes{&lane};
    // What was written ahead comes at once when the monitor connects (five packets), then a packet in each
    // packet's time, some a little late: the lead of four packets is more than the margin all along.
    std::vector<float> sent, out;
    auto send = [&](int i, std::int64_t clock) {
        const auto p = packet(0.01f * static_cast<float>(i));
        sent.insert(sent.end(), p.begin(), p.end());
        m.add(lane, p, PACKET, clock);
        const auto got = take(m, m.ready(lanes, clock));
        out.insert(out.end(), got.begin(), got.end());
    };
    int i = 0;
    for (; i < 5; ++i) send(i, 0);
    for (std::int64_t k = 1; k < 60; ++k, ++i) send(i, k * static_cast<std::int64_t>(PACKET) + (k % 2) * 2);
    EXPECT_EQ(out, sent);
}

}  // namespace
