/*
 * Runs the fishing round as a state machine: wait, cast, bite, battle, result and back to wait,
 * with a missed bite returning through the cast screen. advance() moves it by time, key() and
 * left_click() by input, all on times the caller supplies. Held keys push the marker in the next
 * advance(), for the whole span since the last one, so advance up to an event before passing it
 * in. frame_shown() works beside this: it reads the bar in pixels and times how soon the player
 * answers when the marker leaves the zone.
 */
#include "fishing.hpp"

#include <algorithm>
#include <cmath>

namespace korvel {

namespace {
constexpr double STEP = 1.0 / 240.0;  // drift integration step; key pushes are integrated exactly
constexpr double ESCAPED_SHOW = 1.0;  // the cast screen lingers this long after a missed bite
}  // namespace

FishingGame::FishingGame(std::uint64_t seed, EventLog& log, double now, FishingTuning tuning)
    : tune_(tuning), log_(log), rng_(seed), entered_(now), last_(now) {}

void FishingGame::enter(Screen s, double now) {
    screen_ = s;
    entered_ = now;
    // Spans per screen for the analyses (the bot's CPU share on each).
    log_.write("screen", Fields().add("name", screen_name(s)), now);
}

void FishingGame::advance(double now) {
    double dt = now - last_;
    if (dt <= 0) return;
    last_ = now;
    switch (screen_) {
        case Screen::Cast:
            if (bite_at_ > 0 && now >= bite_at_) {
                // Entered at the planned time, not the frame's: a bite due at 10.000 and seen at
                // 10.016 still counts its window and the strike's reaction from 10.000.
                enter(Screen::Bite, bite_at_);
                log_.write("bite", Fields().add("window", tune_.bite_window, 3), bite_at_);
            }
            break;
        case Screen::Bite:
            if (now - entered_ > tune_.bite_window) {
                // Must come before enter(), which overwrites entered_.
                log_.write("escape", Fields().add("reason", "late"), entered_ + tune_.bite_window);
                enter(Screen::Cast, now);
                // A zero bite time keeps the cast screen from biting again while it lingers.
                bite_at_ = 0.0;
                back_to_wait_at_ = now + ESCAPED_SHOW;
            }
            break;
        default:
            break;
    }
    if (screen_ == Screen::Cast && back_to_wait_at_ > 0 && now >= back_to_wait_at_) {
        back_to_wait_at_ = 0.0;
        enter(Screen::Wait, now);
    }
    if (screen_ == Screen::Battle) {
        double push = (held_d_ ? 1.0 : 0.0) - (held_a_ ? 1.0 : 0.0);
        bar_.marker = std::clamp(bar_.marker + push * tune_.push_speed * dt, 0.0, 1.0);
        step_acc_ += dt;
        // Spends the elapsed time in fixed steps and keeps the rest for the next call: 10 ms makes
        // two steps of 4.17 ms and carries 1.67 ms. finish_battle() changes the screen, which ends
        // the loop. A meter that fills on the step that passes the time limit still counts as
        // caught.
        while (step_acc_ >= STEP && screen_ == Screen::Battle) {
            step_acc_ -= STEP;
            step_battle(STEP);
            if (bar_.meter >= 1.0)
                finish_battle(true, "caught", now);
            else if (bar_.meter <= 0.0)
                finish_battle(false, "meter", now);
            else if (battle_clock_ > tune_.battle_limit)
                finish_battle(false, "timeout", now);
        }
        if (screen_ == Screen::Battle && now >= next_state_log_) {
            log_battle(now);
            next_state_log_ = now + tune_.state_period;
        }
    }
}

void FishingGame::step_battle(double dt) {
    battle_clock_ += dt;
    std::normal_distribution<double> g(0.0, 1.0);
    // The fish pulls one way for a while, then another.
    if (battle_clock_ >= pull_until_) {
        pull_ = std::uniform_real_distribution<double>(-0.12, 0.12)(rng_);
        pull_until_ = battle_clock_ + std::uniform_real_distribution<double>(1.0, 2.5)(rng_);
    }
    // The speed eases towards the pull with a time constant of 0.5 s. The noise goes with the
    // square root of dt, so its spread over a second does not depend on the step length.
    velocity_ += (pull_ - velocity_) * dt / 0.5 + 0.08 * std::sqrt(dt) * g(rng_);
    bar_.marker = std::clamp(bar_.marker + velocity_ * dt, 0.0, 1.0);
    // The zone wanders slowly between resting points.
    if (battle_clock_ >= zone_until_) {
        zone_target_ = std::uniform_real_distribution<double>(0.25, 0.75)(rng_);
        zone_until_ = battle_clock_ + std::uniform_real_distribution<double>(2.0, 4.0)(rng_);
    }
    double dz = zone_target_ - bar_.zone_center;
    // Moves at most 0.035 a second and never past the target. From 0.5 to 0.75 takes about 7 s,
    // longer than a target lasts, so the zone may turn back before it arrives.
    bar_.zone_center += std::clamp(dz, -0.035 * dt, 0.035 * dt);
    bool inside = std::abs(bar_.marker - bar_.zone_center) <= bar_.zone_width / 2;
    bar_.meter = std::clamp(bar_.meter + (inside ? tune_.fill_rate : -tune_.drain_rate) * dt, 0.0, 1.0);
}

void FishingGame::log_battle(double now) {
    BarGeometry g = bar_geometry(size_, ui_);
    log_.write("battle",
               Fields()
                   .add("marker", bar_.marker, 4)
                   .add("zone", bar_.zone_center, 4)
                   .add("zone_w", bar_.zone_width, 4)
                   .add("meter", bar_.meter, 4)
                   .add("marker_x", g.x_of(bar_.marker))
                   .add("zone_left", g.x_of(bar_.zone_center - bar_.zone_width / 2))
                   .add("zone_right", g.x_of(bar_.zone_center + bar_.zone_width / 2)),
               now);
}

void FishingGame::finish_battle(bool caught, const char* reason, double now) {
    // Logged first, so the last state of the bar stands before the outcome. The fish is drawn for
    // a lost battle too.
    log_battle(now);
    result_.caught = caught;
    result_.fish_kind = std::uniform_int_distribution<int>(0, 3)(rng_);
    result_.size_cm = std::round(std::uniform_real_distribution<double>(18.0, 80.0)(rng_) * 10.0) / 10.0;
    if (caught) {
        ++catches_;
        log_.write("catch", Fields().add("fish", result_.fish_kind).add("size_cm", result_.size_cm, 1), now);
    } else {
        log_.write("escape", Fields().add("reason", reason), now);
    }
    enter(Screen::Result, now);
    log_.write("result", Fields().add("caught", caught), now);
}

void FishingGame::frame_shown(double now) {
    int side = 0;
    if (screen_ == Screen::Battle) {
        // The reading of the bar a player acts on: zone centre and dead zone as a bot computes them.
        const BarPixels p = bar_reading();
        // A zone over columns 100 to 159 has width 60, centre 130 and dead zone 4, so a marker at
        // 134 is inside and one at 135 is out to the right. Narrow zones keep a dead zone of at
        // least 2.
        const int right = p.zone_right + 1;  // one past the last column
        const int width = right - p.zone_left;
        const int centre = (p.zone_left + right) >> 1;
        const int dead = std::max(2, static_cast<int>(std::trunc(width * 0.08)));
        const int offset = p.marker_x - centre;
        side = offset > dead ? 1 : offset < -dead ? -1 : 0;
        // One compact line per frame, so a timeline can redraw what the player saw between the battle events.
        log_.write("bar", Fields().add("offset", offset).add("dead", dead), now);
    }
    if (side == side_) return;
    // An excursion ends when the marker comes back, jumps to the other side or the battle ends; if
    // no right key came by then it is unanswered.
    if (side_ != 0 && !answered_) ++unanswered_;
    side_ = side;
    if (side == 0) return;
    left_at_ = now;
    answered_ = false;
    // Already pushing the right way when the marker got out: answered at once.
    if ((side > 0 && held_a_) || (side < 0 && held_d_)) {
        answered_ = true;
        reaction_ms_.push_back(0.0);
        log_.write("reaction", Fields().add("delay_ms", 0.0, 2).add("side", side).add("held", true), now);
    }
}

FishingGame::Reactions FishingGame::reactions() const {
    Reactions r;
    r.count = static_cast<int>(reaction_ms_.size());
    r.unanswered = unanswered_;
    // With no answers both times keep their defaults. Delays of 0, 120, 180 and 300 ms give a
    // median of 150 and a worst of 300.
    if (reaction_ms_.empty()) return r;
    std::vector<double> v = reaction_ms_;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    r.median_ms = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
    r.worst_ms = v.back();
    return r;
}

void FishingGame::key(char k, bool down, double now) {
    // Tracked on every screen, so a key already down when the battle starts pushes from its first
    // advance().
    if (k == 'a') held_a_ = down;
    if (k == 'd') held_d_ = down;
    // Only the first key towards the zone answers: A when the marker is right of it, D when left.
    // Wrong keys and repeats leave the timing alone.
    if (down && side_ != 0 && !answered_ && ((side_ > 0 && k == 'a') || (side_ < 0 && k == 'd'))) {
        answered_ = true;
        const double ms = (now - left_at_) * 1000.0;
        reaction_ms_.push_back(ms);
        log_.write("reaction", Fields().add("delay_ms", ms, 2).add("side", side_).add("held", false), now);
    }
    if (k != 'f' || !down) return;
    switch (screen_) {
        case Screen::Wait: {
            double delay =
                std::uniform_real_distribution<double>(tune_.bite_delay_min, tune_.bite_delay_max)(rng_);
            bite_at_ = now + delay;
            enter(Screen::Cast, now);
            log_.write("cast", Fields().add("bite_in", delay, 3), now);
            break;
        }
        case Screen::Bite: {
            double reaction = now - entered_;
            log_.write("strike", Fields().add("reaction", reaction, 3), now);
            // Starts the bar and its drift afresh. A pull_until_ of 0 draws a pull on the first
            // step, while the zone rests at the middle for the first second.
            bar_ = BattleView{};
            bar_.meter = tune_.meter_start;
            bar_.zone_center = 0.5;
            bar_.marker = 0.5;
            velocity_ = 0.0;
            battle_clock_ = 0.0;
            pull_until_ = 0.0;
            zone_until_ = 1.0;
            zone_target_ = 0.5;
            step_acc_ = 0.0;
            next_state_log_ = now;
            enter(Screen::Battle, now);
            log_.write("battle_start", Fields(), now);
            log_battle(now);
            next_state_log_ = now + tune_.state_period;
            break;
        }
        default:
            break;  // F while the line is out or on the result screen does nothing
    }
}

void FishingGame::left_click(cv::Point at, double now) {
    if (screen_ != Screen::Result) return;
    const cv::Rect button = continue_button_rect(size_, ui_);
    // A click on the button's right or bottom border column or row is outside, as cv::Rect leaves
    // those out.
    if (!button.contains(at)) {
        log_.write("click_ignored",
                   Fields()
                       .add("fx", static_cast<double>(at.x) / size_.width, 4)
                       .add("fy", static_cast<double>(at.y) / size_.height, 4)
                       .add("x", at.x)
                       .add("y", at.y)
                       .add("button_x", button.x)
                       .add("button_y", button.y)
                       .add("button_w", button.width)
                       .add("button_h", button.height),
                   now);
        return;
    }
    log_.write("dismiss", Fields().add("caught", result_.caught), now);
    bite_at_ = 0;
    enter(Screen::Wait, now);
}

void FishingGame::fill_scene(SceneState& st) const {
    st.screen = screen_;
    st.battle = bar_;
    st.result = result_;
    st.catches = catches_;
}

}  // namespace korvel
