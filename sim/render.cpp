/*
 * Draws the frames of a fishing game from a SceneState and works out where parts of its interface
 * land in pixels. A Renderer keeps sky, water and grain layers that depend on the seed and frame
 * size. Its render() rebuilds them when the frame's size changes, then paints background, scene,
 * HUD, the current screen's group and lastly the chat, each over what came before. Motion is
 * computed from the time t, with no state carried from frame to frame, so equal inputs give equal
 * pictures. render_screen() wraps this for single stills and keeps one Renderer per thread.
 */
#include "render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include <opencv2/imgproc.hpp>

namespace korvel {

namespace {

// Fraction of the frame height given to the sky; the water fills the rest.
constexpr double HORIZON = 0.34;
constexpr double PI = 3.14159265358979323846;

// Paired by index with FISH_COLOURS. The result screen wraps fish_kind with a literal 4, so adding
// a fish means a new name, a new colour and a change to that number.
const char* const FISH_NAMES[] = {"Silver Carp", "Lake Pike", "Golden Perch", "Moon Trout"};
// Colours here and below are in OpenCV's blue, green, red order.
const cv::Scalar FISH_COLOURS[] = {{190, 190, 175}, {70, 120, 80}, {40, 160, 220}, {200, 160, 120}};

const char* const CHAT_NAMES[] = {"Ashka", "Brun", "Ciriel", "Dovo", "Essa", "Faelan", "Grit", "Holm"};
const cv::Scalar CHAT_NAME_COLOURS[] = {{120, 200, 240}, {140, 230, 150}, {230, 170, 120}, {200, 140, 230}};
const char* const CHAT_LINES[] = {"anyone at the lake tonight?",
                                  "lf group for the arena",
                                  "wts golden perch, pm me",
                                  "gg",
                                  "the pike bite after dusk",
                                  "brb",
                                  "how do you dodge the slam?",
                                  "selling bait 5g a stack",
                                  "lol",
                                  "nice one!",
                                  "server lag again?",
                                  "who has a spare rod"};

// The SplitMix64 step: add an odd constant, then alternate xor-shifts with odd multiplications,
// all modulo 2^64. Each stage can be undone, so different inputs give different outputs, and
// neighbouring inputs such as successive chat line numbers come out unrelated.
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Turns fractions of a frame into a pixel rectangle. Both corners are converted separately rather
// than a corner and a size, so rectangles that share a fraction also share an edge. The right and
// bottom edges are exclusive, as in any cv::Rect.
cv::Rect frac_rect(cv::Size s, double x0, double y0, double x1, double y1) {
    return cv::Rect(cv::Point(px(x0 * s.width), px(y0 * s.height)),
                    cv::Point(px(x1 * s.width), px(y1 * s.height)));
}

// A translucent filled panel: what shows through is the moving scene, so matches are never exact.
void panel(cv::Mat& img, cv::Rect r, const cv::Scalar& fill, double alpha) {
    // Clipping comes first because taking a view that reaches outside the image throws; a panel
    // wholly outside draws nothing.
    r &= cv::Rect(0, 0, img.cols, img.rows);
    if (r.empty()) return;
    // The view shares its pixels with img, so blending into roi changes the image itself. An alpha
    // of 0.8 keeps a fifth of the scene.
    cv::Mat roi = img(r);
    cv::Mat colour(roi.size(), roi.type(), fill);
    cv::addWeighted(roi, 1.0 - alpha, colour, alpha, 0.0, roi);
}

// The point org is the left end of the baseline, not the top corner. Thickness is held to at least
// 1 because scaled strokes can round down to 0 in small frames.
void text(cv::Mat& img, const std::string& s, cv::Point org, double scale, const cv::Scalar& colour,
          int thick, int font = cv::FONT_HERSHEY_DUPLEX) {
    cv::putText(img, s, org, font, scale, colour, std::max(1, thick), cv::LINE_AA);
}

// Text centred on a point.
void text_centred(cv::Mat& img, const std::string& s, cv::Point centre, double scale,
                  const cv::Scalar& colour, int thick, int font = cv::FONT_HERSHEY_DUPLEX) {
    int base = 0;
    // The measured height excludes what hangs below the baseline, so the capitals are what gets
    // centred and descenders fall lower. Font, scale and thickness must match those passed to
    // text(), or the centring drifts.
    cv::Size ts = cv::getTextSize(s, font, scale, std::max(1, thick), &base);
    text(img, s, cv::Point(centre.x - ts.width / 2, centre.y + ts.height / 2), scale, colour, thick, font);
}

// Draws a fish facing left, with len as the length of the body alone. For len 100, a is 50 and b
// is 20: the body spans 50 pixels either side of c, and the tail runs from c.x + 48 to c.x + 90,
// so the whole fish is about 1.4 times len.
void draw_fish(cv::Mat& img, cv::Point c, double len, const cv::Scalar& colour) {
    int a = px(len / 2), b = px(len / 5);
    cv::ellipse(img, c, cv::Size(a, b), 0, 0, 360, colour, cv::FILLED, cv::LINE_AA);
    // The tail's point starts 2 pixels inside the body so that no gap shows between them.
    std::vector<cv::Point> tail = {
        {c.x + a - 2, c.y}, {c.x + a + b * 2, c.y - b}, {c.x + a + b * 2, c.y + b}};
    cv::fillConvexPoly(img, tail, colour * 0.8, cv::LINE_AA);
    cv::circle(img, cv::Point(c.x - a * 6 / 10, c.y - b / 4), std::max(2, b / 4), cv::Scalar(20, 20, 20),
               cv::FILLED, cv::LINE_AA);
    // The outline goes on last to cover the joint between body and tail.
    cv::ellipse(img, c, cv::Size(a, b), 0, 0, 360, cv::Scalar(40, 40, 40), std::max(1, b / 10), cv::LINE_AA);
}

}  // namespace

// Gives a fixed lower-case name for a screen. The switch has no default, so compilers that check
// for it can warn when a new enumerator lacks a case; a value outside the enum gives "?".
const char* screen_name(Screen s) {
    switch (s) {
        case Screen::Wait:
            return "wait";
        case Screen::Cast:
            return "cast";
        case Screen::Bite:
            return "bite";
        case Screen::Battle:
            return "battle";
        case Screen::Result:
            return "result";
        case Screen::Combat:
            return "combat";
    }
    return "?";
}

// Computes the reel bar's pixel layout for a frame size and interface options. Horizontal
// positions come straight from the map, while heights are fractions of the bar region's height rh.
// Battle drawing and bar_pixels() both start from this result, so a change here moves the picture
// and the reported positions together.
BarGeometry bar_geometry(cv::Size size, const UiOptions& ui) {
    const UiMap m = ui_map(UiGroup::Battle, size, ui);
    const double rh = (BAR_REGION_Y1 - BAR_REGION_Y0) * m.ky;
    const double y0 = m.y(BAR_REGION_Y0);
    BarGeometry g{};
    g.track_x0 = px(m.x(TRACK_X0));
    g.track_x1 = px(m.x(TRACK_X1));
    g.cyan_y0 = px(y0 + 0.36 * rh);
    // The last row is inclusive, hence the - 1: with rh at 50 the zone is 15 rows high and cyan_y1
    // is cyan_y0 + 14. The minimum of 4 rows keeps it visible in small frames.
    g.cyan_y1 = g.cyan_y0 + std::max(4, px(0.30 * rh)) - 1;
    g.marker_y0 = px(y0 + 0.10 * rh);
    // The marker stops short of the zone's bottom rows so that it never cuts the zone in two.
    g.marker_y1 = g.cyan_y1 - std::max(2, px(0.08 * rh));
    g.marker_w = std::max(3, px(0.004 * m.kx));
    return g;
}

// Gives the columns at which the zone and marker are drawn for a battle state. The zone is clamped
// edge by edge, so one that hangs over the track's end is cut rather than shifted: a centre of
// 0.95 and width of 0.2 put the right edge at track_x1 and leave the left one at 0.85.
BarPixels bar_pixels(const BattleView& bv, cv::Size size, const UiOptions& ui) {
    const BarGeometry g = bar_geometry(size, ui);
    BarPixels p{};
    p.zone_left = std::clamp(g.x_of(bv.zone_center - bv.zone_width / 2), g.track_x0, g.track_x1);
    p.zone_right = std::clamp(g.x_of(bv.zone_center + bv.zone_width / 2), g.track_x0, g.track_x1);
    p.marker_x = g.x_of(std::clamp(bv.marker, 0.0, 1.0));
    return p;
}

// Gives the area of a TEMPLATE_W by TEMPLATE_H frame that identifies a screen. Cast and combat
// have no such area and yield an empty rectangle, which callers must expect. The fractions are
// written out here, so moving a drawn panel or button means changing them too.
cv::Rect template_rect(Screen s) {
    const cv::Size sz(TEMPLATE_W, TEMPLATE_H);
    switch (s) {
        case Screen::Wait:
            return frac_rect(sz, 0.346, 0.756, 0.654, 0.894);
        case Screen::Bite:
            return frac_rect(sz, 0.515, 0.335, 0.645, 0.445);
        case Screen::Result:
            // The button with the panel's corner around it: the same on every result screen.
            return frac_rect(sz, 0.50, 0.475, 0.713, 0.613);
        case Screen::Battle:
            return frac_rect(sz, 0.20, 0.075, 0.34, 0.13);
        default:
            return {};
    }
}

// Stores the settings only; the layers are built by render(), once a frame's size is known.
Renderer::Renderer(std::uint64_t seed, const UiOptions& ui) : seed_(seed), ui_(ui) {}

// Builds all the layers for one frame size. The ripple phase depends on seed, width and height
// together, so the same seed at another size starts its waves elsewhere.
void Renderer::rebuild(cv::Size size) {
    size_ = size;
    const int W = size.width, H = size.height;
    // At least one row, since a layer without rows could not be filled or copied from.
    const int hs = std::max(1, px(HORIZON * H));
    std::mt19937_64 rng(seed_ * 7919 + static_cast<std::uint64_t>(W) * 31 + static_cast<std::uint64_t>(H));

    sky_.create(hs, W, CV_8UC3);
    for (int y = 0; y < hs; ++y) {
        // Runs from 0 at the top to just under 1 at the horizon, so the sky grows lighter
        // downwards; halfway, at 0.5, the colour is (130, 95, 95).
        double f = static_cast<double>(y) / hs;
        cv::Vec3b c(static_cast<uchar>(95 + 70 * f), static_cast<uchar>(55 + 80 * f),
                    static_cast<uchar>(45 + 100 * f));
        sky_.row(y).setTo(cv::Scalar(c[0], c[1], c[2]));
    }
    // Far hills: fixed shapes so every seed shows the same lake.
    std::vector<cv::Point> hills;
    // The two bottom corners close the ridge into a polygon. Hill heights stay between 0.02 and
    // 0.18 of the frame, well under the sky's 0.34, so the ridge does not reach the top.
    hills.emplace_back(0, hs);
    for (int i = 0; i <= 24; ++i) {
        double x = i / 24.0;
        double h = 0.10 + 0.05 * std::sin(x * 9.0) + 0.03 * std::sin(x * 23.0 + 1.3);
        hills.emplace_back(px(x * W), px(hs - h * H));
    }
    hills.emplace_back(W, hs);
    cv::fillPoly(sky_, std::vector<std::vector<cv::Point>>{hills}, cv::Scalar(70, 62, 58), cv::LINE_AA);

    const int hw = std::max(1, H - hs);
    water_period_ = std::max(16, W / 7);
    // The layer is one ripple period wider than the frame, so a frame-wide window can start at any
    // offset within a period. At a width of 1400 the period is 200 and the layer 1600 wide.
    water_.create(hw, W + water_period_, CV_8UC3);
    const double phase0 = std::uniform_real_distribution<double>(0, 2 * PI)(rng);
    for (int y = 0; y < hw; ++y) {
        double d = static_cast<double>(y) / hw;
        // Ripples get stronger from the horizon towards the viewer.
        double amp = 5.0 + 14.0 * d;
        double shift = 6.0 * std::sin(y * 0.09 + phase0) + y * 0.04;
        cv::Vec3b* row = water_.ptr<cv::Vec3b>(y);
        for (int x = 0; x < water_.cols; ++x) {
            // Repeats exactly every water_period_ columns, which is what lets draw_background()
            // wrap its offset without a visible jump. The shift changes by row only and must stay
            // independent of x.
            double s = std::sin(2 * PI * x / water_period_ + shift);
            // Cubing the positive half of the wave leaves narrow bright crests between wide dark
            // troughs: half the height gives an eighth of the brightness.
            double hl = amp * std::pow(std::max(0.0, s), 3.0);
            row[x] = cv::Vec3b(cv::saturate_cast<uchar>(118 - 45 * d + hl),
                               cv::saturate_cast<uchar>(88 - 45 * d + hl * 0.9),
                               cv::saturate_cast<uchar>(34 - 22 * d + hl * 0.6));
        }
    }
    for (int i = 0; i < 4; ++i) {
        // Grain in 3 x 3 cells: as visible as per-pixel noise, but screenshots stay small.
        cv::Mat coarse(cv::Size((W + 2) / 3, (H + 2) / 3), CV_16SC3), n;
        // Reseeding OpenCV's per-thread generator makes the grain depend on seed, frame index and
        // size, not on random numbers drawn earlier. For seed 0 the + 1 keeps the first state off
        // zero, where this generator would stay stuck.
        cv::theRNG().state = seed_ * 131 + static_cast<std::uint64_t>(i) + 1;
        cv::randn(coarse, cv::Scalar::all(0), cv::Scalar::all(2.5));
        cv::resize(coarse, n, cv::Size(coarse.cols * 3, coarse.rows * 3), 0, 0, cv::INTER_NEAREST);
        // The cell count is rounded up, so the enlarged grain can overshoot: a width of 1280 takes
        // 427 cells, or 1281 pixels, and is cropped here.
        n = n(cv::Rect(0, 0, W, H)).clone();
        // The frame is unsigned 8-bit and cannot take negative grain, so the signed values are
        // split: -3 becomes 0 to add and 3 to subtract.
        cv::Mat pos = cv::max(n, 0), neg = cv::max(-n, 0);
        pos.convertTo(noise_plus_[i], CV_8UC3);
        neg.convertTo(noise_minus_[i], CV_8UC3);
    }
}

// Fills every pixel of out, so the frame needs no clearing beforehand. The layers must already
// match its size, which render() sees to.
void Renderer::draw_background(double t, cv::Mat& out) {
    const int W = size_.width;
    const int hs = sky_.rows;
    sky_.copyTo(out(cv::Rect(0, 0, W, std::min(hs, out.rows))));
    if (out.rows > hs) {
        // The water drifts 0.03 of the width per second and starts over after one period. The
        // window moves right across the layer, so the ripples appear to move left.
        int off = static_cast<int>(std::fmod(t * 0.03 * W, static_cast<double>(water_period_)));
        off = std::clamp(off, 0, water_period_ - 1);
        water_(cv::Rect(off, 0, W, out.rows - hs)).copyTo(out(cv::Rect(0, hs, W, out.rows - hs)));
    }
    // Steps through the four grain frames sixty times a second: t = 0.11 gives floor(6.6) = 6, and
    // 6 & 3 picks frame 2.
    const int k = static_cast<int>(std::floor(t * 60.0)) & 3;
    cv::add(out, noise_plus_[k], out);
    cv::subtract(out, noise_minus_[k], out);
}

// Draws one frame into out, which the caller must have allocated as 8-bit, three channels; its
// size decides the picture's size. Switching between sizes on one Renderer rebuilds the layers at
// each switch, so keep one per size when both are in steady use.
void Renderer::render(const SceneState& st, cv::Mat& out) {
    if (out.size() != size_) rebuild(out.size());
    const int W = out.cols, H = out.rows;
    const double u = H / 748.0;  // text and stroke scale
    draw_background(st.t, out);

    // Pier and the angler.
    cv::rectangle(out, frac_rect(out.size(), 0.0, 0.60, 0.25, 0.645), cv::Scalar(45, 75, 110), cv::FILLED);
    for (double x : {0.03, 0.11, 0.19})
        cv::rectangle(out, frac_rect(out.size(), x, 0.645, x + 0.015, 1.0), cv::Scalar(30, 50, 75),
                      cv::FILLED);
    cv::rectangle(out, frac_rect(out.size(), 0.15, 0.47, 0.19, 0.60), cv::Scalar(50, 40, 60), cv::FILLED);
    cv::circle(out, cv::Point(px(0.17 * W), px(0.445 * H)), px(0.028 * H), cv::Scalar(60, 90, 140),
               cv::FILLED, cv::LINE_AA);
    const cv::Point hand(px(0.19 * W), px(0.51 * H)), tip(px(0.36 * W), px(0.30 * H));
    cv::line(out, hand, tip, cv::Scalar(40, 60, 80), std::max(2, px(3 * u)), cv::LINE_AA);

    const bool line_out =
        st.screen == Screen::Cast || st.screen == Screen::Bite || st.screen == Screen::Battle;
    if (line_out) {
        // At 748 rows the float rocks about 3 pixels either way while waiting and about 6 in
        // battle. On a bite the absolute value keeps the offset downwards, from 0 to 9 pixels, so
        // the float is tugged under.
        double bob = 0.004 * H * std::sin(st.t * 2.1);
        if (st.screen == Screen::Bite) bob = 0.012 * H * std::abs(std::sin(st.t * 9.0));
        if (st.screen == Screen::Battle) bob = 0.008 * H * std::sin(st.t * 13.0);
        cv::Point bobber(px(0.56 * W + (st.screen == Screen::Battle ? 0.02 * W * std::sin(st.t * 1.7) : 0.0)),
                         px(0.64 * H + bob));
        cv::line(out, tip, bobber, cv::Scalar(200, 200, 200), 1, cv::LINE_AA);
        for (int i = 1; i <= 3; ++i) {
            // The rings run a third of a cycle apart, each growing and darkening as r goes from 0
            // to 1. They are centred at a fixed height, so they stay on the water while the float
            // bobs.
            double r = std::fmod(st.t * 0.7 + i / 3.0, 1.0);
            cv::ellipse(out, cv::Point(bobber.x, px(0.645 * H)),
                        cv::Size(px((0.01 + 0.05 * r) * W), px((0.004 + 0.015 * r) * H)), 0, 0, 360,
                        cv::Scalar(170, 150, 120) * (1.0 - r * 0.6), 1, cv::LINE_AA);
        }
        cv::circle(out, bobber, px(0.010 * H), cv::Scalar(40, 40, 220), cv::FILLED, cv::LINE_AA);
        cv::circle(out, cv::Point(bobber.x, bobber.y - px(0.006 * H)), px(0.006 * H),
                   cv::Scalar(240, 240, 240), cv::FILLED, cv::LINE_AA);
    }

    // HUD, common to every screen.
    text(out, "KORVEL", cv::Point(px(0.02 * W), px(0.05 * H)), 0.8 * u, cv::Scalar(230, 230, 240), px(2 * u),
         cv::FONT_HERSHEY_SIMPLEX);
    text(out, st.screen == Screen::Combat ? "Ruined Arena" : "Mirror Lake",
         cv::Point(px(0.02 * W), px(0.08 * H)), 0.5 * u, cv::Scalar(200, 200, 210), 1,
         cv::FONT_HERSHEY_SIMPLEX);
    text(out, "catch " + std::to_string(st.catches), cv::Point(px(0.88 * W), px(0.05 * H)), 0.6 * u,
         cv::Scalar(210, 230, 240), 1, cv::FONT_HERSHEY_SIMPLEX);

    // Each group is drawn through its own map: lengths along x follow kx, along y ky, text and strokes u.
    // One-pixel strokes never followed the window; they follow the interface scale alone.
    switch (st.screen) {
        case Screen::Wait: {
            const UiMap m = ui_map(UiGroup::Wait, out.size(), ui_);
            // Hides the outer u on purpose of scale: inside this group text and strokes follow the
            // interface map, not the window height.
            const double u = m.u();
            const int thin = std::max(1, px(m.s));
            cv::Rect p = m.rect(WAIT_PANEL);
            panel(out, p, cv::Scalar(35, 28, 22), 0.80);
            cv::rectangle(out, p, cv::Scalar(190, 200, 210), std::max(1, px(2 * u)));
            int k = px(0.065 * m.ky);
            cv::Rect key(p.x + px(0.03 * m.kx), p.y + (p.height - k) / 2, k, k);
            cv::rectangle(out, key, cv::Scalar(225, 225, 225), std::max(1, px(2 * u)));
            text_centred(out, "F", cv::Point(key.x + k / 2, key.y + k / 2), 1.2 * u,
                         cv::Scalar(235, 235, 235), px(2 * u));
            text(out, "CAST LINE",
                 cv::Point(key.x + k + px(0.025 * m.kx), p.y + p.height / 2 - px(0.004 * m.ky)), 1.05 * u,
                 cv::Scalar(235, 240, 245), px(2 * u));
            text(out, "wait for the float to settle",
                 cv::Point(key.x + k + px(0.026 * m.kx), p.y + p.height / 2 + px(0.033 * m.ky)), 0.5 * u,
                 cv::Scalar(190, 200, 210), thin, cv::FONT_HERSHEY_SIMPLEX);
            break;
        }
        case Screen::Cast: {
            // Where the wait panel stood, so it scales with it.
            const UiMap m = ui_map(UiGroup::Wait, out.size(), ui_);
            // Cycles through 0 to 3 dots, changing twice a second: t = 1.6 gives 3. The count
            // becomes a string length, so t is expected to be non-negative.
            int dots = static_cast<int>(st.t * 2.0) % 4;
            text_centred(out, "waiting for a bite" + std::string(static_cast<size_t>(dots), '.'),
                         m.pt(0.5, 0.86), 0.6 * m.u(), cv::Scalar(190, 195, 200), std::max(1, px(m.s)),
                         cv::FONT_HERSHEY_SIMPLEX);
            break;
        }
        case Screen::Bite: {
            const UiMap m = ui_map(UiGroup::Bite, out.size(), ui_);
            const double u = m.u();
            int bob = px(0.006 * m.ky * std::sin(st.t * 6.0));
            cv::Rect b = m.rect(BITE_PANEL);
            // Everything else in the prompt is placed relative to b, so shifting it here moves
            // panel, badge and text as one.
            b.y += bob;
            panel(out, b, cv::Scalar(30, 70, 225), 0.88);
            cv::rectangle(out, b, cv::Scalar(240, 245, 255), std::max(1, px(3 * u)));
            cv::Point c(b.x + px(0.03 * m.kx), b.y + b.height / 2);
            cv::circle(out, c, px(0.034 * m.ky), cv::Scalar(245, 245, 255), cv::FILLED, cv::LINE_AA);
            text_centred(out, "!", c, 1.3 * u, cv::Scalar(30, 60, 200), px(3 * u));
            text(out, "BITE!", cv::Point(b.x + px(0.058 * m.kx), b.y + px(0.055 * m.ky)), 1.05 * u,
                 cv::Scalar(255, 255, 255), px(2 * u));
            text(out, "press F", cv::Point(b.x + px(0.06 * m.kx), b.y + px(0.095 * m.ky)), 0.6 * u,
                 cv::Scalar(230, 235, 255), std::max(1, px(m.s)), cv::FONT_HERSHEY_SIMPLEX);
            break;
        }
        case Screen::Battle: {
            const UiMap m = ui_map(UiGroup::Battle, out.size(), ui_);
            const double u = m.u();
            const BarGeometry g = bar_geometry(out.size(), ui_);
            text(out, "REEL IN", m.pt(0.215, 0.112), 0.75 * u, cv::Scalar(240, 240, 250), px(2 * u),
                 cv::FONT_HERSHEY_SIMPLEX);
            cv::Rect track(cv::Point(g.track_x0 - 2, g.cyan_y0 - px(0.004 * m.ky)),
                           cv::Point(g.track_x1 + 2, g.cyan_y1 + px(0.004 * m.ky) + 1));
            cv::rectangle(out, track, cv::Scalar(45, 32, 25), cv::FILLED);
            const BattleView& bv = st.battle;
            const BarPixels bp = bar_pixels(bv, out.size(), ui_);
            // The zone's right column and bottom row are inclusive while cv::Rect's far corner is
            // not, hence the + 1 on both. The marker must be drawn after it to stay visible on
            // top.
            cv::rectangle(
                out,
                cv::Rect(cv::Point(bp.zone_left, g.cyan_y0), cv::Point(bp.zone_right + 1, g.cyan_y1 + 1)),
                cv::Scalar(210, 240, 120), cv::FILLED);
            const int mx = bp.marker_x;
            cv::rectangle(
                out, cv::Rect(mx - g.marker_w / 2, g.marker_y0, g.marker_w, g.marker_y1 - g.marker_y0 + 1),
                cv::Scalar(60, 215, 250), cv::FILLED);
            // Catch meter, below the region the bar is read from.
            cv::Rect meter(cv::Point(g.track_x0, px(m.y(0.128))), cv::Point(g.track_x1, px(m.y(0.142))));
            cv::rectangle(out, meter, cv::Scalar(30, 30, 30), cv::FILLED);
            // Twenty segments, lit up to the meter's level.
            const int lit = static_cast<int>(std::floor(std::clamp(bv.meter, 0.0, 1.0) * 20.0 + 1e-9));
            const int gap = std::max(1, px(m.s));
            for (int i = 0; i < 20; ++i) {
                // Multiplying before dividing spreads the rounding along the meter. With a width
                // of 410 the last segment starts 389 pixels in, where 19 steps of 20 would reach
                // only 380.
                cv::Rect seg(meter.x + gap + i * meter.width / 20, meter.y + 2 * gap,
                             meter.width / 20 - 2 * gap, meter.height - 4 * gap);
                cv::rectangle(out, seg, i < lit ? cv::Scalar(190, 90, 225) : cv::Scalar(70, 55, 70),
                              cv::FILLED);
            }
            break;
        }
        case Screen::Result: {
            // Dims the scene and HUD drawn so far, so it must come before the panel. The chat is
            // drawn later and keeps its brightness.
            out *= 0.65;
            const UiMap m = ui_map(UiGroup::Result, out.size(), ui_);
            const double u = m.u();
            cv::Rect p = m.rect(RESULT_PANEL);
            panel(out, p, cv::Scalar(150, 200, 228), 0.93);
            cv::rectangle(out, p, cv::Scalar(35, 65, 95), std::max(2, px(4 * u)));
            const ResultView& r = st.result;
            text_centred(out, r.caught ? "FISH CAUGHT!" : "IT GOT AWAY", m.pt(0.5, 0.22), 1.3 * u,
                         cv::Scalar(30, 50, 80), px(2 * u));
            if (r.caught) {
                // Wraps any integer into 0 to 3. The second step is needed because % keeps the
                // sign: -1 gives -1, then 3.
                int kind = ((r.fish_kind % 4) + 4) % 4;
                draw_fish(out, m.pt(0.45, 0.34), 0.16 * m.kx, FISH_COLOURS[kind]);
                char buf[64];
                std::snprintf(buf, sizeof buf, "%s  %.1f cm", FISH_NAMES[kind], r.size_cm);
                text(out, buf, m.pt(0.32, 0.45), 0.75 * u, cv::Scalar(40, 40, 60), px(1.5 * u));
            } else {
                text(out, "The line went slack.", m.pt(0.33, 0.38), 0.8 * u, cv::Scalar(40, 40, 60),
                     px(1.5 * u));
            }
            const cv::Rect btn = continue_button_rect(out.size(), ui_);
            panel(out, btn, cv::Scalar(70, 150, 60), 0.9);
            cv::rectangle(out, btn, cv::Scalar(30, 70, 25), std::max(1, px(3 * u)));
            cv::Rect inner(btn.x + px(5 * u), btn.y + px(5 * u), btn.width - px(10 * u),
                           btn.height - px(10 * u));
            // A play arrow and the label in the game's display face.
            const int ah = px(0.018 * m.ky);
            const cv::Point a0(inner.x + px(0.012 * m.kx), btn.y + btn.height / 2);
            std::vector<cv::Point> arrow = {
                {a0.x, a0.y - ah}, {a0.x + px(ah * 1.5), a0.y}, {a0.x, a0.y + ah}};
            cv::fillConvexPoly(out, arrow, cv::Scalar(250, 250, 250), cv::LINE_AA);
            // The label's centre is shifted right to leave room for the arrow.
            text_centred(out, "CONTINUE",
                         cv::Point(btn.x + btn.width / 2 + px(0.012 * m.kx), btn.y + btn.height / 2), 0.8 * u,
                         cv::Scalar(250, 250, 250), px(2 * u), cv::FONT_HERSHEY_TRIPLEX);
            break;
        }
        case Screen::Combat: {
            const CombatView& c = st.combat;
            // Combat is laid out in fractions of the window and ignores the interface options.
            cv::Point e(px(0.5 * W), px(0.47 * H + 0.01 * H * std::sin(st.t * 1.3)));
            cv::ellipse(out, e, cv::Size(px(0.09 * W), px(0.16 * H)), 0, 0, 360, cv::Scalar(35, 25, 40),
                        cv::FILLED, cv::LINE_AA);
            for (int s : {-1, 1})
                cv::circle(out, cv::Point(e.x + s * px(0.03 * W), e.y - px(0.06 * H)), px(0.012 * H),
                           c.warning_active ? cv::Scalar(40, 40, 255) : cv::Scalar(40, 120, 200), cv::FILLED,
                           cv::LINE_AA);
            // The stroke is centred on the frame's edge, so about half of its thickness shows.
            if (c.warning_active)
                cv::rectangle(out, cv::Rect(0, 0, W, H), cv::Scalar(40, 40, 230), std::max(4, px(12 * u)));
            // A small age shows the word, so a state with no attack yet needs an age of 0.15 or
            // more to keep it hidden.
            if (c.last_attack_age < 0.15)
                text_centred(out, "HIT", cv::Point(e.x + px(0.12 * W), e.y - px(0.1 * H)), 1.0 * u,
                             cv::Scalar(80, 230, 250), px(2 * u));
            text(out,
                 "dodges " + std::to_string(c.dodges) + "   misses " + std::to_string(c.misses) + "   hits " +
                     std::to_string(c.attacks),
                 cv::Point(px(0.30 * W), px(0.93 * H)), 0.7 * u, cv::Scalar(230, 230, 230), 1);
            break;
        }
    }
    if (ui_.chat_box && st.screen != Screen::Combat) draw_chat(st.t, out);
}

// Other players' chat, over the scene like a multiplayer game's: moving text that belongs to no screen.
void Renderer::draw_chat(double t, cv::Mat& out) const {
    const cv::Rect box = chat_box_rect(out.size()) & cv::Rect(0, 0, out.cols, out.rows);
    if (box.empty()) return;
    panel(out, box, cv::Scalar(22, 18, 16), 0.55);
    const double u = out.rows / 748.0;  // follows the window, like the HUD
    cv::Mat roi = out(box);             // the text is clipped to the box
    const int pad = std::max(2, px(8 * u)), line_h = px(30 * u);
    text(roi, "General", cv::Point(pad, line_h * 2 / 3), 0.45 * u, cv::Scalar(170, 180, 190), 1,
         cv::FONT_HERSHEY_SIMPLEX);
    cv::line(roi, cv::Point(pad, line_h), cv::Point(box.width - pad, line_h), cv::Scalar(90, 90, 95), 1);
    // A new line every few seconds, the newest at the bottom; which line is said when follows the seed.
    constexpr double PERIOD = 3.0;
    // The header and bottom padding are taken off first: a box 200 high at u = 1 holds (200 - 30 -
    // 8) / 30 = 5 lines. At least one is drawn.
    const int lines = std::max(1, (box.height - line_h - pad) / line_h);
    // An offset of 0 to just under 3 seconds, so different seeds need not change lines at the same
    // moment.
    const double phase = static_cast<double>(mix64(seed_) % 1000) / 1000.0 * PERIOD;
    const auto newest = static_cast<long long>(std::floor((t + phase) / PERIOD));
    for (int i = 0; i < lines; ++i) {
        const std::uint64_t h = mix64(seed_ * 0x100000001B3ull + static_cast<std::uint64_t>(newest - i));
        const std::size_t who = h % std::size(CHAT_NAMES);
        const std::string name = std::string(CHAT_NAMES[who]) + ": ";
        const cv::Point at(pad, box.height - pad - i * line_h);
        int base = 0;
        const int name_w = cv::getTextSize(name, cv::FONT_HERSHEY_SIMPLEX, 0.45 * u, 1, &base).width;
        // The colour follows the speaker's index, so a name keeps its colour from line to line.
        text(roi, name, at, 0.45 * u, CHAT_NAME_COLOURS[who % std::size(CHAT_NAME_COLOURS)], 1,
             cv::FONT_HERSHEY_SIMPLEX);
        // Uses bits above those that picked the name, so that speaker and words vary
        // independently.
        text(roi, CHAT_LINES[(h >> 20) % std::size(CHAT_LINES)], cv::Point(at.x + name_w, at.y), 0.45 * u,
             cv::Scalar(215, 215, 220), 1, cv::FONT_HERSHEY_SIMPLEX);
    }
}

cv::Mat render_screen(Screen s, cv::Size size, std::uint64_t seed, double t, const ResultView& result,
                      const BattleView& battle, const UiOptions& ui) {
    // A size's layers cost far more than a screen drawn on them, and callers draw several screens of one
    // seed and size in a row.
    thread_local std::optional<Renderer> last;
    // Only seed and options are checked here, because render() handles a new size itself. Being
    // per thread, the cached Renderer needs no lock.
    if (!last || !last->draws(seed, ui)) last.emplace(seed, ui);
    // Combat figures and the catch count are not parameters, so they keep SceneState's defaults.
    SceneState st;
    st.screen = s;
    st.t = t;
    st.result = result;
    st.battle = battle;
    // A new image for each call, so a returned frame is not overwritten by the next one.
    cv::Mat out(size, CV_8UC3);
    last->render(st, out);
    return out;
}

}  // namespace korvel
