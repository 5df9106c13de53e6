#include "tovak_mac/test/runner.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgcodecs.hpp>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/desktop/game_window.hpp"
#include "tovak_mac/hotkeys/hotkeys.hpp"
#include "tovak_mac/test/config.hpp"
#include "tovak_mac/util/clock.hpp"
#include "tovak_mac/util/format.hpp"
#include "tovak_mac/util/interrupt.hpp"
#include "tovak_mac/util/paths.hpp"
#include "tovak_mac/vision/frame_scale.hpp"
#include "tovak_mac/vision/image_file.hpp"
#include "tovak_mac/vision/ui_scale.hpp"
#include "tovak_mac/vision/vision.hpp"

namespace tovak::test_cmd {

namespace {

// printf rounds the exact binary value half to even, which is the rounding wanted here.
double round3(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    return std::strtod(buf, nullptr);
}

long long truncated(const std::optional<double>& v) {
    return v ? static_cast<long long>(*v) : 0;
}

// The window's size on screen now, or nothing once it has gone.
std::optional<std::pair<long long, long long>> size_on_screen(long long window_id) {
    for (const auto& entry : list_visible_windows()) {
        if (entry.number != window_id) continue;
        if (!entry.bounds) return std::pair<long long, long long>{0, 0};
        return std::pair{truncated(entry.bounds->width), truncated(entry.bounds->height)};
    }
    return std::nullopt;
}

}  // namespace

std::string format_region(const Region& r) {
    // Appended, not "(" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on a literal plus a temporary string.
    std::string out = "(";
    for (size_t i = 0; i < r.size(); ++i) out.append(i ? ", " : "").append(format_float(r[i]));
    return out.append(")");
}

PixelSlice _norm_region_to_slice(const Region& region, int width, int height) {
    double fx0 = region[0] * width, fy0 = region[1] * height;
    double fx1 = region[2] * width, fy1 = region[3] * height;
    if (fx0 > fx1) std::swap(fx0, fx1);
    if (fy0 > fy1) std::swap(fy0, fy1);
    auto clamp = [](double v, int hi) {
        return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(hi)));
    };
    int x0 = clamp(std::floor(fx0), width), y0 = clamp(std::floor(fy0), height);
    int x1 = clamp(std::ceil(fx1), width), y1 = clamp(std::ceil(fy1), height);
    if (x1 <= x0 || y1 <= y0) {
        throw InvalidArgumentError("归一化区域换算后无效或面积为 0: " + format_region(region) + " → 像素 [" +
                                   std::to_string(x0) + ", " + std::to_string(y0) + ", " +
                                   std::to_string(x1) + ", " + std::to_string(y1) + "]，图尺寸 " +
                                   std::to_string(width) + "x" + std::to_string(height));
    }
    return {x0, y0, x1, y1};
}

Region _slice_to_norm_region(int x0, int y0, int x1, int y1, int width, int height) {
    return {round3(static_cast<double>(x0) / width), round3(static_cast<double>(y0) / height),
            round3(static_cast<double>(x1) / width), round3(static_cast<double>(y1) / height)};
}

CheckResult check_screenshot(const std::string& screenshot, const Region& region, const std::string& templ,
                             std::optional<double> threshold, const ConsoleLog& log) {
    double pass_mark = threshold.value_or(VISION_MATCH_THRESHOLD);
    fs::path shot_path = require_project_file({"assets", "bg", screenshot});
    cv::Mat shot = require_image_file(shot_path, cv::IMREAD_COLOR, "无法读取截图");
    PixelSlice s = _norm_region_to_slice(region, shot.cols, shot.rows);
    cv::Mat searched = shot(cv::Range(s[1], s[3]), cv::Range(s[0], s[2]));
    cv::Mat tpl = load_template_gray(require_project_file({"assets", "templates", templ}));
    // The game's interface may be drawn at another scale: the template is matched at every one. A region far
    // larger than a game window is matched at 1.0 alone, which bounds its cost.
    ScaleMatch m;
    if (searched.total() <= SCALE_SEARCH_MAX_PIXELS) {
        ScaledFrame frame(searched, searched.size(), {FrameScaling::Native});
        m = search_ui_scale(frame, tpl);
    } else if (const MatchResult at_one = match_template(searched, tpl); at_one.location) {
        m = {at_one.score, 1.0, FrameScaling::Native, cv::Rect2d(*at_one.location)};
    }
    std::string head = templ + " 的匹配结果: score=" + std::to_string(score_percent(m.score)) + ", loc=";
    if (!m.location) {
        log.info(head + "<none>");
        return {false, std::nullopt};
    }
    const cv::Rect r(*m.location);
    log.info(head + format_region(_slice_to_norm_region(r.x, r.y, r.x + r.width, r.y + r.height, shot.cols,
                                                        shot.rows)));
    return {m.score >= pass_mark, m.scale};
}

std::string _verdict_line(const std::string& screenshot, const std::string& templ,
                          const CheckResult& result) {
    std::string line = "截图 " + screenshot + " 对模板 " + templ + ": " +
                       (result.passed ? "通过" : "未通过") + "（及格线 " +
                       format_float(VISION_MATCH_THRESHOLD);
    if (result.scale) line += "，最佳匹配比例 " + std::to_string(std::lround(*result.scale * 100)) + "%";
    return line + "）";
}

std::string _window_size_line(const std::optional<std::pair<long long, long long>>& size) {
    const std::string wanted =
        std::to_string(game::WINDOW_WIDTH) + " x " + std::to_string(game::WINDOW_HEIGHT);
    if (!size) return "调整后的窗口尺寸: 未知（窗口已不在屏幕上）";
    const std::string real = std::to_string(size->first) + " x " + std::to_string(size->second);
    if (size->first == game::WINDOW_WIDTH && size->second == game::WINDOW_HEIGHT)
        return "调整后的窗口尺寸: " + real;
    return "调整后的窗口尺寸: " + real + "（请求的 " + wanted + " 未生效）";
}

int execute_test() {
    install_reliable_sigint(game::NAME);
    ConsoleLog log;
    const Region whole{0.0, 0.0, 1.0, 1.0};
    // A request ends the command before its next step: above all, before the resize. The verdicts are for
    // the reader: the command is a diagnostic and its status stays 0 whatever they say.
    for (const char* shot : {"done.png", "done2.png"}) {
        const CheckResult result = check_screenshot(shot, whole, "done.png", VISION_MATCH_THRESHOLD, log);
        log.info(_verdict_line(shot, "done.png", result));
        interrupt::check();
    }
    WindowInfo win = require_window_by_keyword(game::NAME);
    interrupt::check();
    if (_owned_by_keyword(win, game::NAME))
        resize_window(win, game::WINDOW_WIDTH, game::WINDOW_HEIGHT);
    else
        log.tag("窗口", _not_resized_line(win, game::NAME));
    // The resize is a request the window server (or its window manager, which may refuse it) carries out
    // in its own time; the size it really has is what the bot will see.
    const double give_up = monotonic_now() + RESIZE_SETTLE_TIMEOUT_SEC;
    auto size = size_on_screen(win.window_id);
    while (size && *size != std::pair<long long, long long>{game::WINDOW_WIDTH, game::WINDOW_HEIGHT} &&
           monotonic_now() < give_up) {
        interrupt::sleep(0.02);
        size = size_on_screen(win.window_id);
    }
    log.info(_window_size_line(size));
    return 0;
}

}  // namespace tovak::test_cmd
