#pragma once
// Drawing of the practice game's screens. The interface is placed through ui_map, so the same code draws
// the live window at any size, scale and layout and the offline screens that the assets are cut from.
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "ui_layout.hpp"

namespace korvel {

enum class Screen { Wait, Cast, Bite, Battle, Result, Combat };

const char* screen_name(Screen s);

// Battle bar values, all as fractions of the bar's track (0 = left end, 1 = right end).
struct BattleView {
    double zone_center = 0.5;
    double zone_width = 0.26;
    double marker = 0.5;
    double meter = 0.5;  // catch meter, 0 (escape) to 1 (caught)
};

struct ResultView {
    bool caught = true;
    int fish_kind = 0;  // picks the fish's colour and name
    double size_cm = 30.0;
};

struct CombatView {
    bool warning_active = false;
    int dodges = 0;
    int misses = 0;
    int attacks = 0;
    double last_attack_age = 10.0;  // seconds since the last left click
};

struct SceneState {
    Screen screen = Screen::Wait;
    double t = 0.0;  // animation clock, seconds
    BattleView battle;
    ResultView result;
    CombatView combat;
    int catches = 0;
};

// Pixel geometry of the battle bar in one window (window coordinates).
struct BarGeometry {
    int track_x0, track_x1;
    int cyan_y0, cyan_y1;      // rows of the zone, inclusive
    int marker_y0, marker_y1;  // rows of the marker, inclusive
    int marker_w;
    int x_of(double u) const { return track_x0 + static_cast<int>(std::lround(u * (track_x1 - track_x0))); }
};
BarGeometry bar_geometry(cv::Size size, const UiOptions& ui = {});

// Columns of the battle bar as drawn: the zone's first and last column and the marker's centre column.
struct BarPixels {
    int zone_left, zone_right;  // inclusive
    int marker_x;
};
BarPixels bar_pixels(const BattleView& bv, cv::Size size, const UiOptions& ui = {});

// Where each fishing template is cut from its screen, in pixels of a 1139 x 748 frame.
cv::Rect template_rect(Screen s);

// Keeps the size-dependent layers (sky, water texture, noise) so that a frame costs a few copies.
class Renderer {
  public:
    explicit Renderer(std::uint64_t seed, const UiOptions& ui = {});
    // Draws the scene into `out`, which must already have the wanted size and type CV_8UC3.
    void render(const SceneState& state, cv::Mat& out);
    bool draws(std::uint64_t seed, const UiOptions& ui) const { return seed == seed_ && ui == ui_; }

  private:
    void rebuild(cv::Size size);
    void draw_background(double t, cv::Mat& out);
    void draw_chat(double t, cv::Mat& out) const;

    std::uint64_t seed_;
    UiOptions ui_;
    cv::Size size_;
    cv::Mat sky_;    // top part, static
    cv::Mat water_;  // bottom part, wider than the frame; scrolled sideways
    int water_period_ = 1;
    cv::Mat noise_plus_[4], noise_minus_[4];
};

// One screen rendered offline at the given size, for the assets and the score tests.
cv::Mat render_screen(Screen s, cv::Size size, std::uint64_t seed, double t, const ResultView& result = {},
                      const BattleView& battle = {}, const UiOptions& ui = {});

}  // namespace korvel
