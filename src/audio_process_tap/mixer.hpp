#pragma once
// Sums the record streams of several sink inputs onto one output timeline, written out as soon as it is
// complete, and padded with silence by a real-time clock where nothing plays.
//
// Every lane writes its packets contiguously from its own position on that timeline, starting where the
// clock is when its first packet comes. A stretch is complete once every lane that keeps up has written
// it, so with one lane a packet goes out the moment it arrives. While a lane plays, the clock pads only
// what is a lag overdue (one packet, one clock tick and a margin for scheduling jitter): the server
// sometimes holds packets back and then sends them in a burst, and what comes later than that for its
// slot is dropped so the burst does not push everything after it later. A lane that stays late (the
// stream resumed after a pause, or a slower sink clock) or gains on the clock (a faster one) is put back on
// the clock; after a pause that costs the first moments of sound. The lead a lane shows over its second
// window is its own and kept: PipeWire delivers what a player wrote ahead when the monitor connects (over the
// first window), and giving that up would cut a piece out of the sound each time a packet comes early.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>

namespace tovak::tap {

class Mixer {
  public:
    struct Lane {
        std::int64_t pos = 0;  // timeline index of the lane's next sample
        bool synced = false;
        std::int64_t late_since = -1;  // clock position when its packets began to come too late
        std::int64_t min_ahead = 0;    // of the clock, over the current window
        std::int64_t window_end = 0;
        std::size_t to_skip = 0;  // excess still to give up
        bool settled = false;     // past its first window
        std::int64_t lead = -1;   // kept ahead of the clock, measured over its second window
    };

    struct Timing {
        std::size_t tick;      // samples the clock takes at a time, and the size of a packet
        std::size_t margin;    // jitter allowance on top of a packet and a tick
        std::size_t window;    // how long a lane must stay ahead before it gives up the excess
        std::size_t patience;  // how long a lane may stay late before it restarts
        std::size_t limit;     // beyond this far ahead a lane restarts at once
    };

    explicit Mixer(Timing t) : t_(t) {}

    // How far the clock stays behind a lane that plays.
    std::int64_t lag() const { return static_cast<std::int64_t>(2 * t_.tick + t_.margin); }

    // Adds a packet of the lane; empty data means a hole of count silent samples. `clock` is the timeline
    // index that real time has reached.
    void add(Lane& lane, std::span<const float> data, std::size_t count, std::int64_t clock) {
        const auto base = static_cast<std::int64_t>(base_);
        const auto patience = static_cast<std::int64_t>(t_.patience);
        if (!lane.synced || lane.pos - clock > static_cast<std::int64_t>(t_.limit)) {
            sync(lane, base, clock);
        } else if (lane.pos + static_cast<std::int64_t>(count) <= base) {
            if (lane.late_since < 0) lane.late_since = clock;
            if (clock - lane.late_since > patience) sync(lane, base, clock);
        } else {
            lane.late_since = -1;
        }

        std::size_t from = 0;
        if (lane.pos < base) {
            from = std::min(count, static_cast<std::size_t>(base - lane.pos));
            lane.pos += static_cast<std::int64_t>(from);
        }
        lane.min_ahead = std::min(lane.min_ahead, lane.pos - clock);
        if (clock >= lane.window_end) {
            if (!lane.settled) {
                lane.settled = true;
            } else if (lane.lead < 0) {
                lane.lead = std::max<std::int64_t>(0, lane.min_ahead);
            } else {
                const std::int64_t excess = lane.min_ahead - lane.lead - static_cast<std::int64_t>(t_.margin);
                if (excess > 0) lane.to_skip = static_cast<std::size_t>(excess);
            }
            restart_window(lane, clock);
        }
        const std::size_t skip = std::min(lane.to_skip, count - from);
        lane.to_skip -= skip;
        from += skip;

        const std::size_t kept = count - from;
        if (kept == 0) return;
        const auto at = static_cast<std::size_t>(lane.pos - base);
        if (pending_.size() < at + kept) pending_.resize(at + kept, 0.0f);
        for (std::size_t i = from; i < data.size(); ++i) pending_[at + i - from] += data[i];
        lane.pos += static_cast<std::int64_t>(kept);
    }

    // How many samples from the front of the timeline are complete: written by every lane that is not a
    // lag overdue. Those can go out now.
    std::size_t ready(std::span<const Lane* const> lanes, std::int64_t clock) const {
        std::int64_t until = std::numeric_limits<std::int64_t>::max();
        for (const Lane* lane : lanes)
            if (lane->synced && lane->pos > clock - lag()) until = std::min(until, lane->pos);
        const auto base = static_cast<std::int64_t>(base_);
        if (until == std::numeric_limits<std::int64_t>::max() || until <= base) return 0;
        return std::min(static_cast<std::size_t>(until - base), pending_.size());
    }

    // Where the clock's padding may reach: the clock itself while nothing plays, a lag behind it while a
    // lane does.
    std::int64_t pad_until(std::span<const Lane* const> lanes, std::int64_t clock) const {
        const bool playing = std::any_of(lanes.begin(), lanes.end(), [](const Lane* l) { return l->synced; });
        return playing ? clock - lag() : clock;
    }

    // Fills out with the next samples of the timeline; where no lane wrote, silence. The sum is kept
    // within full scale.
    void take(std::span<float> out) {
        const std::size_t have = std::min(out.size(), pending_.size());
        for (std::size_t i = 0; i < have; ++i) {
            const float v = pending_[i];
            out[i] = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
        }
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(have), out.end(), 0.0f);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(have));
        base_ += out.size();
    }

  private:
    // On the clock, and never where the timeline has already gone out.
    void sync(Lane& lane, std::int64_t base, std::int64_t clock) const {
        lane.pos = std::max(base, clock);
        lane.synced = true;
        lane.late_since = -1;
        lane.to_skip = 0;
        lane.settled = false;
        lane.lead = -1;
        restart_window(lane, clock);
    }

    void restart_window(Lane& lane, std::int64_t clock) const {
        lane.min_ahead = std::numeric_limits<std::int64_t>::max();
        lane.window_end = clock + static_cast<std::int64_t>(t_.window);
    }

    Timing t_;
    std::uint64_t base_ = 0;  // timeline index of pending_[0]
    std::deque<float> pending_;
};

}  // namespace tovak::tap
