#pragma once
// Input the game does not take, as real games have it: a screen deaf to presses for its first seconds (a
// fade-in), and a share of presses lost at random (seeded, so a run can be repeated). A release follows its
// press: the game never sees a key go up that it did not see go down, and always sees one go up that it did.
#include <cstdint>
#include <random>
#include <set>
#include <string>

#include "event_log.hpp"
#include "render.hpp"

namespace korvel {

struct InputGateOptions {
    double deaf_sec = 0.0;          // each screen ignores presses for this long after it shows
    std::set<Screen> deaf_screens;  // the screens that do; empty: every screen
    double drop_share = 0.0;        // share of the other presses lost, 0 to 1
};

class InputGate {
  public:
    // The drops draw from a stream of their own, so the game's own random choices stay those of `seed`.
    InputGate(const InputGateOptions& opt, std::uint64_t seed, EventLog& log)
        : opt_(opt), rng_(seed * 0x9E3779B97F4A7C15ull + 0x5DEECE66Dull), log_(log) {}

    // Whether the game takes this press or release of `input` ("key f", "button 1") on `screen`, shown
    // since `entered`. A press it does not take is logged as an "ignored" event.
    bool take(const std::string& input, bool down, Screen screen, double entered, double now) {
        if (!down) return swallowed_.erase(input) == 0;
        const char* reason = nullptr;
        const bool deaf_here = opt_.deaf_screens.empty() || opt_.deaf_screens.count(screen) > 0;
        if (deaf_here && now - entered < opt_.deaf_sec) {
            reason = "deaf";
        } else if (opt_.drop_share > 0.0 &&
                   std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < opt_.drop_share) {
            reason = "dropped";
        }
        if (!reason) {
            swallowed_.erase(input);
            return true;
        }
        swallowed_.insert(input);
        log_.write("ignored",
                   Fields()
                       .add("input", input)
                       .add("screen", screen_name(screen))
                       .add("reason", reason)
                       .add("since", now - entered, 3),
                   now);
        return false;
    }

  private:
    InputGateOptions opt_;
    std::mt19937_64 rng_;
    EventLog& log_;
    std::set<std::string> swallowed_;  // presses not taken whose release is still to come
};

}  // namespace korvel
