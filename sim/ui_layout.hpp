#pragma once
// Where the fishing screens' interface lands in a window of any size, at any interface scale. Header only:
// the drawing, the game's rules and the tests that check them all place the interface through ui_map.
#include <cmath>
#include <optional>
#include <string_view>

#include <opencv2/core.hpp>

namespace korvel {

// The reference layout: the size the screens are designed at and the fishing templates are cut at.
constexpr int TEMPLATE_W = 1139, TEMPLATE_H = 748;

// A rectangle in fractions of the reference layout.
struct FracRect {
    double x0, y0, x1, y1;
    constexpr double cx() const { return (x0 + x1) / 2; }
    constexpr double cy() const { return (y0 + y1) / 2; }
};

constexpr FracRect WAIT_PANEL{0.35, 0.76, 0.65, 0.89};
constexpr FracRect BITE_PANEL{0.51, 0.33, 0.65, 0.45};
constexpr FracRect RESULT_PANEL{0.29, 0.16, 0.71, 0.61};
// The battle-bar region, the bar's track and the completion button.
constexpr double BAR_REGION_X0 = 0.314, BAR_REGION_Y0 = 0.084, BAR_REGION_X1 = 0.692, BAR_REGION_Y1 = 0.119;
constexpr double TRACK_X0 = 0.322, TRACK_X1 = 0.684;
constexpr double CONTINUE_X = 700.0 / 1139.0, CONTINUE_Y = 400.0 / 748.0;
constexpr double CONTINUE_HALF_W = 0.075, CONTINUE_HALF_H = 0.032;
// The chat overlay, in fractions of the window like the HUD: clear of every panel, the bar and the button.
constexpr FracRect CHAT_BOX{0.02, 0.62, 0.30, 0.95};

// How the interface sits in a window whose size is not the reference one.
enum class Layout {
    Stretch,  // laid out in fractions of the window, both axes
    Keep,     // each group at its reference pixel size, its anchor at the reference fraction of the window
    Centre,   // the reference layout at its pixel size, centred in the window
};

inline const char* layout_name(Layout l) {
    switch (l) {
        case Layout::Stretch:
            return "stretch";
        case Layout::Keep:
            return "keep";
        case Layout::Centre:
            return "centre";
    }
    return "?";
}

inline std::optional<Layout> layout_from_name(std::string_view s) {
    for (Layout l : {Layout::Stretch, Layout::Keep, Layout::Centre})
        if (s == layout_name(l)) return l;
    return std::nullopt;
}

struct UiOptions {
    double scale = 1.0;  // each group drawn this many times larger about its anchor
    Layout layout = Layout::Stretch;
    bool chat_box = false;
    bool operator==(const UiOptions&) const = default;
};

// The parts of the interface that scale as one rigid piece, each about its own anchor.
enum class UiGroup {
    Wait,    // the wait panel (and the cast screen's line where it stood)
    Bite,    // the bite panel, its bob included
    Battle,  // the label, the bar and the catch meter
    Result,  // the result panel and everything on it, the button included
};

inline cv::Point2d ui_anchor(UiGroup g) {
    switch (g) {
        case UiGroup::Wait:
            return {WAIT_PANEL.cx(), WAIT_PANEL.cy()};
        case UiGroup::Bite:
            return {BITE_PANEL.cx(), BITE_PANEL.cy()};
        case UiGroup::Battle:
            return {(BAR_REGION_X0 + BAR_REGION_X1) / 2, (BAR_REGION_Y0 + BAR_REGION_Y1) / 2};
        case UiGroup::Result:
            return {RESULT_PANEL.cx(), RESULT_PANEL.cy()};
    }
    return {0.5, 0.5};
}

inline int px(double v) {
    return static_cast<int>(std::lround(v));
}

// One group in one window: the reference point (fx, fy), in fractions of the reference layout, lands on
// window pixel (fx * kx + tx, fy * ky + ty).
struct UiMap {
    double kx = TEMPLATE_W, ky = TEMPLATE_H;  // window pixels per reference-layout width and height
    double tx = 0.0, ty = 0.0;
    double s = 1.0;  // the interface scale, for the strokes that do not follow the window

    double x(double fx) const { return fx * kx + tx; }
    double y(double fy) const { return fy * ky + ty; }
    cv::Point pt(double fx, double fy) const { return {px(x(fx)), px(y(fy))}; }
    cv::Rect rect(const FracRect& r) const { return cv::Rect(pt(r.x0, r.y0), pt(r.x1, r.y1)); }
    double u() const { return ky / TEMPLATE_H; }  // text and stroke scale
};

// The one mapping of the interface. Stretch at scale 1 is exactly fx * W and fy * H (the translation is an
// exact zero), so the shipped templates' screens keep their pixels.
inline UiMap ui_map(UiGroup g, cv::Size window, const UiOptions& ui) {
    const cv::Point2d a = ui_anchor(g);
    const double s = ui.scale;
    const double W = window.width, H = window.height;
    UiMap m;
    m.s = s;
    switch (ui.layout) {
        case Layout::Stretch:
            m.kx = s * W;
            m.ky = s * H;
            m.tx = a.x * W * (1.0 - s);
            m.ty = a.y * H * (1.0 - s);
            break;
        case Layout::Keep:
            m.kx = s * TEMPLATE_W;
            m.ky = s * TEMPLATE_H;
            m.tx = a.x * W - a.x * m.kx;
            m.ty = a.y * H - a.y * m.ky;
            break;
        case Layout::Centre:
            m.kx = s * TEMPLATE_W;
            m.ky = s * TEMPLATE_H;
            m.tx = a.x * TEMPLATE_W * (1.0 - s) + (W - TEMPLATE_W) / 2;
            m.ty = a.y * TEMPLATE_H * (1.0 - s) + (H - TEMPLATE_H) / 2;
            break;
    }
    return m;
}

// The completion button as drawn, in window pixels; its hit test too.
inline cv::Rect continue_button_rect(cv::Size window, const UiOptions& ui) {
    return ui_map(UiGroup::Result, window, ui)
        .rect({CONTINUE_X - CONTINUE_HALF_W, CONTINUE_Y - CONTINUE_HALF_H, CONTINUE_X + CONTINUE_HALF_W,
               CONTINUE_Y + CONTINUE_HALF_H});
}

inline cv::Rect chat_box_rect(cv::Size window) {
    return cv::Rect(cv::Point(px(CHAT_BOX.x0 * window.width), px(CHAT_BOX.y0 * window.height)),
                    cv::Point(px(CHAT_BOX.x1 * window.width), px(CHAT_BOX.y1 * window.height)));
}

}  // namespace korvel
