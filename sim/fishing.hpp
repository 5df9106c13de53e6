#pragma once
// The fishing mini-game's rules, driven by the window loop with monotonic times; no X11 in here.
#include <cstdint>
#include <random>
#include <vector>

#include "event_log.hpp"
#include "render.hpp"

namespace korvel {

struct FishingTuning {
    double bite_delay_min = 1.5, bite_delay_max = 4.0;  // after the cast
    double bite_window = 3.0;                           // time to strike once the bite shows
    double push_speed = 0.6;                            // track widths per second of a held A or D
    double fill_rate = 0.15, drain_rate = 0.08;         // catch meter per second
    double meter_start = 0.5;
    double battle_limit = 45.0;
    double state_period = 0.1;  // battle state events
};

class FishingGame {
  public:
    FishingGame(std::uint64_t seed, EventLog& log, double now, FishingTuning tuning = {});

    // Moves the game on to `now`; held keys act for exactly the time they were held.
    void advance(double now);
    // Key 'a', 'd' or 'f' (others are ignored), after advance(now).
    void key(char k, bool down, double now);
    // Left click at a window pixel, after advance(now); it hits the button where it is drawn.
    void left_click(cv::Point at, double now);
    // Window size and interface placement, for the button's hit test and the bar's pixels.
    void set_size(cv::Size s) { size_ = s; }
    void set_ui(const UiOptions& ui) { ui_ = ui; }

    void fill_scene(SceneState& st) const;
    Screen screen() const { return screen_; }
    // When the current screen showed (for the screens deaf to input for their first seconds).
    double screen_entered() const { return entered_; }
    bool battle_key_held() const { return screen_ == Screen::Battle && (held_a_ || held_d_); }
    // The battle bar's columns as fill_scene's state draws them in the window.
    BarPixels bar_reading() const { return bar_pixels(bar_, size_, ui_); }

    // A frame drawn from fill_scene's state was shown at `now`: starts the clock when the marker has just
    // left the dead zone around the zone's centre, in the pixels a player reads off that frame, and logs that
    // reading ("bar": marker offset from the centre and dead-zone half-width, both in pixels).
    void frame_shown(double now);
    // Delays from each excursion's first frame to its first corrective key, and those never answered.
    struct Reactions {
        int count = 0, unanswered = 0;
        double median_ms = 0.0, worst_ms = 0.0;
    };
    Reactions reactions() const;

  private:
    void enter(Screen s, double now);
    void step_battle(double dt);
    void log_battle(double now);
    void finish_battle(bool caught, const char* reason, double now);

    FishingTuning tune_;
    EventLog& log_;
    std::mt19937_64 rng_;
    cv::Size size_{1280, 800};
    UiOptions ui_;
    Screen screen_ = Screen::Wait;
    double entered_ = 0.0, last_ = 0.0;
    double bite_at_ = 0.0;          // when the cast line gets its bite; 0 when none is coming
    double back_to_wait_at_ = 0.0;  // after a missed bite
    bool held_a_ = false, held_d_ = false;
    BattleView bar_;
    double velocity_ = 0.0, pull_ = 0.0, pull_until_ = 0.0;
    double zone_target_ = 0.5, zone_until_ = 0.0;
    double battle_clock_ = 0.0, next_state_log_ = 0.0, step_acc_ = 0.0;
    ResultView result_;
    int catches_ = 0;
    // The current excursion: +1 right of the dead zone (A corrects it), -1 left (D), 0 inside.
    int side_ = 0;
    double left_at_ = 0.0;
    bool answered_ = false;
    std::vector<double> reaction_ms_;
    int unanswered_ = 0;
};

}  // namespace korvel
