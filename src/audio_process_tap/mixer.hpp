#pragma once
// Sums the record streams of several sink inputs onto one output timeline that the clock drains.
//
// Every lane writes its packets contiguously from its own position on that timeline, so the delay from
// the sink to our output stays what it was when the lane started: a lead of one packet, one clock tick
// and a margin for scheduling jitter. The server sometimes holds packets back and then sends them in a
// burst; what comes too late for its slot is dropped so the burst does not push everything after it
// later. A lane that stays late (the stream resumed after a pause, or a slower sink clock) or stays
// ahead (a faster one) is put back on its lead; after a pause that costs the first moments of sound.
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
        std::int64_t late_since = -1;  // timeline index when its packets began to come too late
        std::int64_t min_ahead = 0;
        std::int64_t window_end = 0;
        std::size_t to_skip = 0;  // excess lead still to give up
    };

    struct Timing {
        std::size_t tick;      // samples the clock takes at a time
        std::size_t margin;    // jitter allowance on top of a packet and a tick
        std::size_t window;    // how long a lane must stay ahead before it gives up the excess
        std::size_t patience;  // how long a lane may stay late before it restarts
        std::size_t limit;     // beyond this far ahead a lane restarts at once
    };

    explicit Mixer(Timing t) : t_(t) {}

    // Adds a packet of the lane; empty data means a hole of count silent samples.
    void add(Lane& lane, std::span<const float> data, std::size_t count) {
        const auto base = static_cast<std::int64_t>(base_);
        const auto lead = static_cast<std::int64_t>(count + t_.tick + t_.margin);
        const auto patience = static_cast<std::int64_t>(t_.patience);
        if (!lane.synced || lane.pos - base > static_cast<std::int64_t>(t_.limit)) {
            sync(lane, base, lead);
        } else if (lane.pos + static_cast<std::int64_t>(count) <= base) {
            if (lane.late_since < 0) lane.late_since = base;
            if (base - lane.late_since > patience) sync(lane, base, lead);
        } else {
            lane.late_since = -1;
        }

        std::size_t from = 0;
        if (lane.pos < base) {
            from = std::min(count, static_cast<std::size_t>(base - lane.pos));
            lane.pos += static_cast<std::int64_t>(from);
        } else {
            lane.min_ahead = std::min(lane.min_ahead, lane.pos - base);
        }
        if (base >= lane.window_end) {
            const std::int64_t excess = lane.min_ahead - lead - static_cast<std::int64_t>(t_.margin);
            if (lane.min_ahead != std::numeric_limits<std::int64_t>::max() && excess > 0)
                lane.to_skip = static_cast<std::size_t>(excess);
            restart_window(lane, base);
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
    void sync(Lane& lane, std::int64_t base, std::int64_t lead) const {
        lane.pos = base + lead;
        lane.synced = true;
        lane.late_since = -1;
        lane.to_skip = 0;
        restart_window(lane, base);
    }

    void restart_window(Lane& lane, std::int64_t base) const {
        lane.min_ahead = std::numeric_limits<std::int64_t>::max();
        lane.window_end = base + static_cast<std::int64_t>(t_.window);
    }

    Timing t_;
    std::uint64_t base_ = 0;  // timeline index of pending_[0]
    std::deque<float> pending_;
};

}  // namespace tovak::tap
