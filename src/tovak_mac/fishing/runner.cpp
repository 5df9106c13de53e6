#include "tovak_mac/fishing/runner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/base/last_words.hpp"
#include "tovak_mac/desktop/keyboard_layout.hpp"
#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/game.hpp"
#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/util/clock.hpp"
#include "tovak_mac/util/format.hpp"
#include "tovak_mac/util/input_gate.hpp"
#include "tovak_mac/util/interrupt.hpp"
#include "tovak_mac/util/paths.hpp"
#include "tovak_mac/vision/frame_scale.hpp"
#include "tovak_mac/vision/template_matcher.hpp"
#include "tovak_mac/vision/ui_scale.hpp"
#include "tovak_mac/vision/vision.hpp"

namespace tovak::fishing {

namespace {

long long trunc_or_zero(const std::optional<double>& v) {
    return v ? static_cast<long long>(*v) : 0;
}

std::string size_text(const WindowInfo& win) {
    return std::to_string(trunc_or_zero(win.bounds.width)) + " x " +
           std::to_string(trunc_or_zero(win.bounds.height));
}

const cv::Size REFERENCE_SIZE(game::WINDOW_WIDTH, game::WINDOW_HEIGHT);

std::string size_text(cv::Size size) {
    return std::to_string(size.width) + " x " + std::to_string(size.height);
}

// Until a window holding the keyword is back on screen, raised and resized; a look every
// LOST_WINDOW_RETRY_SEC, and a line every STATUS_EVERY_SEC so that the wait is never silent. A window that
// goes again while it is being taken is simply looked for again.
// `game_owned`: only a window of the game itself will do (the one that went was one), not a guide that
// names it.
WindowInfo await_game_window(const ConsoleLog& log, bool game_owned) {
    const double since = monotonic_now();
    double said_at = since;
    while (true) {
        interrupt::sleep(LOST_WINDOW_RETRY_SEC);
        try {
            WindowInfo win = require_window_by_keyword(game::NAME);
            if (!game_owned || _owned_by_keyword(win, game::NAME)) {
                _take_window(win);
                return win;
            }
        } catch (const RuntimeError&) {
        }
        if (const double now = monotonic_now(); now - said_at >= STATUS_EVERY_SEC) {
            said_at = now;
            log.tag("状态", "已等待游戏窗口 " + std::to_string(std::lround(now - since)) + " s，仍未见包含 " +
                                quote(game::NAME) + " 的窗口");
        }
    }
}

std::string key_names(const std::vector<int>& keys) {
    std::string out;
    for (int key : keys) {
        if (!out.empty()) out += "、";
        out += key == KEY_A ? "A" : key == KEY_D ? "D" : key == KEY_F ? "F" : "键码 " + std::to_string(key);
    }
    return out;
}

// Aimed at the game's process; says when a release it had to send while the game lacked the focus is sent
// again now that the game has it back.
std::unique_ptr<KeySender> game_sender(long long pid, const ConsoleLog& log) {
    auto sender = std::make_unique<KeySender>(nullptr, pid);
    sender->set_released_again_notice([&log](const std::vector<int>& keys) {
        log.tag("键鼠", "游戏窗口失去焦点时松开的 " + key_names(keys) + " 已在它重新获得焦点后再次松开");
    });
    return sender;
}

}  // namespace

PhaseTemplates _load_phase_templates() {
    PhaseTemplates templates;
    for (const char* name : {WAIT_TEMPLATE_FILENAME, BITE_TEMPLATE_FILENAME, DONE_TEMPLATE_FILENAME})
        templates.emplace(
            name, PreparedTemplate(load_template_gray(require_project_file({"assets", "templates", name}))));
    return templates;
}

double _template_score(const std::optional<cv::Mat>& frame, const cv::Mat& templ) {
    if (!frame || frame->empty()) return 0.0;
    MatchResult m = match_template(*frame, templ);
    return m.location ? m.score : 0.0;
}

void ScreenReading::propose(double scale, FrameScaling form) {
    if (!scale_ || *scale_ != scale) {
        scaled_.clear();
        halves_.clear();
        if (scale != 1.0)
            for (const auto& [name, templ] : *originals_)
                scaled_.emplace(name, PreparedTemplate(scale_template(templ.gray(), scale)));
    }
    scale_ = scale;
    form_ = form;
    confirmed_ = false;
    checked_ = false;
}

void ScreenReading::confirm(double now) {
    confirmed_ = true;
    seen_at_ = now;
}

void ScreenReading::search_again() {
    confirmed_ = false;
    searched_at_.reset();
    layout.forget();
}

void ScreenReading::unlock() {
    search_again();
    scale_.reset();
    scaled_.clear();
    halves_.clear();
}

void ScreenReading::missed_at_scale() {
    // The first read after a proposal that does not bear it out asks for a search at once.
    if (!checked_) searched_at_.reset();
    checked_ = true;
}

bool ScreenReading::take_full_read(const std::string& name, double now) {
    const auto it = full_read_at_.find(name);
    if (it != full_read_at_.end() && now - it->second < FULL_READ_EVERY_SEC && now >= it->second)
        return false;
    full_read_at_[name] = now;
    return true;
}

const PreparedTemplate& ScreenReading::half_template(const std::string& name) {
    auto it = halves_.find(name);
    if (it == halves_.end())
        it = halves_.emplace(name, PreparedTemplate(scale_template(templates().at(name).gray(), 0.5))).first;
    return it->second;
}

bool ScreenReading::take_search(double now) {
    if (locked() || (searched_at_ && now - *searched_at_ < UI_SCALE_SEARCH_EVERY_SEC)) return false;
    searched_at_ = now;
    return true;
}

namespace {

std::string percent(double scale) {
    return std::to_string(std::lround(scale * 100)) + "%";
}

}  // namespace

std::string _scale_locked_line(double scale) {
    return "游戏界面比例约为 " + percent(scale) + "，按此比例读取";
}

std::string _scale_research_line(double scale) {
    return "按 " + percent(scale) + " 已 " + format_float(UI_SCALE_RESEARCH_SEC) +
           " s 未见任何画面，重新搜索游戏界面比例";
}

FrameReader::FrameReader(std::optional<cv::Mat> frame, const PhaseTemplates& templates,
                         const BarTracker& bar_tracker, ScalingMemory* scaling)
    : frame_(std::move(frame)), templates_(&templates), bar_tracker_(&bar_tracker), scaling_(scaling) {
    if (frame_ && frame_->empty()) frame_.reset();
}

FrameReader::FrameReader(std::optional<cv::Mat> frame, ScreenReading& screen, const BarTracker& bar_tracker)
    : FrameReader(std::move(frame), screen.originals(), bar_tracker, &screen.scaling) {
    screen_ = &screen;
}

std::optional<BarState> FrameReader::bar() {
    if (bar_) return *bar_;
    if (!frame_) return *(bar_ = std::optional<BarState>());
    if (!screen_) return *(bar_ = bar_tracker_->detect(crop_bgr_norm_roi(*frame_, _BATTLE_BAR_NORM_ROI)));
    const cv::Size size = frame_->size();
    ScreenLayout& layout = screen_->layout;
    bar_ = bar_tracker_->detect((*frame_)(layout.bar_region(size)));
    if (!*bar_) {
        // Not where the layout puts it: the bar's own rules find it in a wide band, drawn at any interface
        // scale, and it is read there from now on.
        const cv::Rect band = ScreenLayout::bar_band(size);
        const cv::Rect region = ScreenLayout().bar_region(size);
        if (const auto found =
                detect_bar((*frame_)(band), bar_limits(region.size(), UI_SCALE_MIN, UI_SCALE_MAX))) {
            layout.bar_found(
                cv::Rect(band.x + found->cyan_left, band.y, found->cyan_right - found->cyan_left, 1),
                band.y + found->bar_y, size);
            bar_ = bar_tracker_->detect((*frame_)(layout.bar_region(size)));
        }
    }
    if (*bar_) screen_->seen(screen_->clock());
    return *bar_;
}

double FrameReader::score(const char* name, double threshold, std::optional<double>& cached) {
    if (cached) return *cached;
    if (!frame_) return *(cached = 0.0);
    if (!screen_) {
        // Gray form, transform and integrals are made once, on the first template asked for.
        if (!prepared_)
            prepared_.emplace(*frame_, REFERENCE_SIZE,
                              scaling_ ? scaling_->scalings(frame_->size(), REFERENCE_SIZE)
                                       : frame_scalings(frame_->size(), REFERENCE_SIZE));
        const ScaledFrame::Best best = prepared_->best(templates_->at(name));
        if (scaling_ && best.score >= threshold) scaling_->matched(frame_->size(), best);
        return *(cached = best.score);
    }
    const double now = screen_->clock();
    if (!may_search_) may_search_ = screen_->take_search(now);
    if (*may_search_) {
        if (!prepared_)
            prepared_.emplace(*frame_, REFERENCE_SIZE, scaling_->scalings(frame_->size(), REFERENCE_SIZE));
        const ScaleMatch m = search_ui_scale(*prepared_, templates_->at(name).gray());
        if (m.location && m.score >= std::max(threshold, UI_SCALE_LOCK_SCORE)) {
            // Found again where it was proposed on another frame: fixed. Elsewhere: proposed instead.
            const std::optional<double> was = screen_->scale();
            const bool again = was && !proposed_here_ && screen_->form() == m.form &&
                               std::abs(m.scale / *was - 1.0) < UI_SCALE_FINE_FIRST_STEP;
            if (again) {
                screen_->confirm(now);
            } else {
                screen_->propose(m.scale, m.form);
                proposed_here_ = true;
            }
            scaling_->matched(frame_->size(), {m.score, m.form, m.location});
            screen_->layout.matched(name, *m.location, frame_->size());
        }
    }
    if (!screen_->scale()) return *(cached = 0.0);
    // At the scale, in its form alone: as cheap as a read of the templates' own size.
    if (!prepared_) prepared_.emplace(*frame_, REFERENCE_SIZE, std::vector<FrameScaling>{screen_->form()});
    const PreparedTemplate& templ = screen_->templates().at(name);
    ScaledFrame::Best best;
    bool matched = false;
    const std::optional<cv::Rect2d> last = screen_->layout.expected(name, frame_->size());
    if (screen_->fast && screen_->locked() && last) {
        best = prepared_->best_near(screen_->form(), templ, *last, NEAR_READ_REACH_PX);
        matched = best.location && best.score >= threshold;
        screen_->near_reads += matched;
    }
    if (!matched && (!screen_->fast || !screen_->locked() || !last || screen_->take_full_read(name, now))) {
        // A template seen before and missing now is looked for at half resolution; the first sighting
        // reads the whole frame.
        best = screen_->fast && screen_->locked() && last
                   ? prepared_->best_by_halves(screen_->form(), templ, screen_->half_template(name))
                   : prepared_->best_in(screen_->form(), templ);
        matched = best.location && best.score >= threshold;
    }
    if (!screen_->locked() && !proposed_here_) {
        if (matched)
            screen_->confirm(now);
        else
            screen_->missed_at_scale();
    }
    // Nothing is acted on before the scale is fixed: a single frame can mislead. Not kept either: the same
    // picture read again on a later turn (a window that did not change) may fix it.
    if (!screen_->locked()) return 0.0;
    if (matched) {
        screen_->seen(now);
        screen_->layout.matched(name, *best.location, frame_->size());
    }
    return *(cached = best.score);
}

FrameReadings FrameReader::read(const FrameNeeds& needs) {
    // Each turn of the loop is a reading of its own: a still picture counts as one more frame of it.
    may_search_.reset();
    proposed_here_ = false;
    FrameReadings readings;
    if (needs.bar) readings.bar = bar();
    if (needs.wait_score || (needs.wait_score_without_bar && !readings.bar))
        readings.wait_score = score(WAIT_TEMPLATE_FILENAME, WAIT_MATCH_THRESHOLD, wait_);
    if (needs.bite_score || (needs.bite_score_without_bar && !readings.bar))
        readings.bite_score = score(BITE_TEMPLATE_FILENAME, BITE_MATCH_THRESHOLD, bite_);
    if (needs.done_score) readings.done_score = score(DONE_TEMPLATE_FILENAME, DONE_MATCH_THRESHOLD, done_);
    return readings;
}

FrameReadings _read_frame(const std::optional<cv::Mat>& frame, const FrameNeeds& needs,
                          const PhaseTemplates& templates, const BarTracker& bar_tracker,
                          ScalingMemory* scaling) {
    return FrameReader(frame, templates, bar_tracker, scaling).read(needs);
}

void _battle_async_tap(KeySender& sender, double hold, int tap_key, int cancel_key) {
    sender.async_tap(tap_key, hold, {cancel_key});
}

void _tap_f(KeySender& sender, const WindowInfo& win, const ConsoleLog& log) {
    interrupt::check();
    bring_window_to_front(win);
    interrupt::sleep(F_FOCUS_SETTLE_SEC);
    sender.release_all();
    interrupt::sleep(0.03);
    const bool by_device = sender.tap_game(KEY_F, F_TAP_HOLD_SEC, F_TAP_RETRIES, F_TAP_GAP_SEC);
    const std::string hold = "（hold=" + format_float(F_TAP_HOLD_SEC) + "s）";
    log.tag("键鼠", by_device ? "F HID ×" + std::to_string(F_TAP_RETRIES) + hold
                              : "F ×" + std::to_string(F_TAP_RETRIES) + " 直接发给游戏窗口" + hold +
                                    "：游戏窗口没有键盘焦点，提到最前未成功");
}

void _refresh_window_bounds(WindowInfo& win) {
    for (const auto& entry : list_visible_windows()) {
        if (entry.number != win.window_id) continue;
        const auto& b = entry.bounds;
        if (b && (b->x || b->y || b->width || b->height)) win.bounds = *b;
        return;
    }
}

bool _window_on_screen(const WindowInfo& win) {
    for (const auto& entry : list_visible_windows())
        if (entry.number == win.window_id) return true;
    return false;
}

void _take_window(WindowInfo& win) {
    bring_window_to_front(win);
    interrupt::check();
    // A window that names the game only in its title belongs to another program: never resized.
    if (!_owned_by_keyword(win, game::NAME)) return;
    resize_window(win, game::WINDOW_WIDTH, game::WINDOW_HEIGHT);
    // The resize is a request the window server (or its window manager) carries out in its own time.
    const double give_up = monotonic_now() + RESIZE_SETTLE_TIMEOUT_SEC;
    while (true) {
        _refresh_window_bounds(win);
        if (trunc_or_zero(win.bounds.width) == game::WINDOW_WIDTH &&
            trunc_or_zero(win.bounds.height) == game::WINDOW_HEIGHT)
            return;
        if (monotonic_now() > give_up) return;
        interrupt::sleep(0.02);
    }
}

std::pair<double, double> _screen_point_from_window_norm(const WindowInfo& win, double nx, double ny) {
    const auto& b = win.bounds;
    return {b.x.value_or(0.0) + nx * b.width.value_or(0.0), b.y.value_or(0.0) + ny * b.height.value_or(0.0)};
}

std::optional<ClickRefusal> _click_point_refusal(const WindowInfo& win, double x, double y) {
    const std::string point = "(" + std::to_string(static_cast<long long>(x)) + ", " +
                              std::to_string(static_cast<long long>(y)) + ")";
    const platform::Rect screen = platform::desktop().windows().screen_bounds();
    if (x < screen.x || y < screen.y || x >= screen.x + screen.width || y >= screen.y + screen.height)
        return ClickRefusal{"off-screen", "结果画面的点击点 " + point + " 在屏幕 " +
                                              std::to_string(static_cast<long long>(screen.width)) + "×" +
                                              std::to_string(static_cast<long long>(screen.height)) +
                                              " 之外，不点击；请把游戏窗口移回屏幕内"};
    // Front to back: any window before the game's that holds the point would take the click.
    for (const auto& entry : list_visible_windows()) {
        if (entry.number == win.window_id) break;
        if (!entry.bounds) continue;
        const auto& b = *entry.bounds;
        const double bx = b.x.value_or(0.0), by = b.y.value_or(0.0);
        if (x < bx || y < by || x >= bx + b.width.value_or(0.0) || y >= by + b.height.value_or(0.0)) continue;
        const std::string name = quote(entry.owner_name.value_or(entry.title.value_or("?")));
        return ClickRefusal{"covered " + std::to_string(entry.number),
                            "结果画面的点击点 " + point + " 被窗口 " + name + " 遮住，不点击"};
    }
    return std::nullopt;
}

std::optional<std::string> _window_view_notice(const WindowInfo& win) {
    const auto& b = win.bounds;
    const double x = b.x.value_or(0.0), y = b.y.value_or(0.0);
    const double w = b.width.value_or(0.0), h = b.height.value_or(0.0);
    const auto overlaps = [&](double ox, double oy, double ow, double oh) {
        return ox < x + w && x < ox + ow && oy < y + h && y < oy + oh;
    };
    std::vector<std::string> parts;
    const platform::Rect screen = platform::desktop().windows().screen_bounds();
    if (x < screen.x || y < screen.y || x + w > screen.x + screen.width || y + h > screen.y + screen.height)
        parts.push_back("有一部分在屏幕 " + std::to_string(static_cast<long long>(screen.width)) + "×" +
                        std::to_string(static_cast<long long>(screen.height)) + " 之外");
    for (const auto& entry : list_visible_windows()) {
        // Panels, docks and menu bars stay above every normal window; pop-ups come and go.
        const long long layer = entry.layer.value_or(0);
        if (entry.number == win.window_id || layer <= 0 || layer >= 100 || !entry.bounds) continue;
        const auto& o = *entry.bounds;
        if (!overlaps(o.x.value_or(0.0), o.y.value_or(0.0), o.width.value_or(0.0), o.height.value_or(0.0)))
            continue;
        parts.push_back("有一部分被 " + quote(entry.owner_name.value_or(entry.title.value_or("?"))) +
                        " 遮住");
    }
    if (parts.empty()) return std::nullopt;
    std::string text = "游戏窗口";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "，" : "") + parts[i];
    return text + "：那里的画面读不到，请把游戏窗口完整地放在屏幕上";
}

double _on_screen_origin(double screen_start, double screen_length, double start, double length,
                         double point_fraction) {
    if (length <= screen_length)
        return std::clamp(start, screen_start, screen_start + screen_length - length);
    return screen_start + screen_length / 2 - point_fraction * length;
}

namespace {

// The window moved so that its completion point is on the screen, said; or why that did not work.
std::optional<ClickRefusal> bring_point_on_screen(WindowInfo& win, const ConsoleLog& log,
                                                  const ClickRefusal& off_screen,
                                                  std::pair<double, double> point) {
    const platform::Rect screen = platform::desktop().windows().screen_bounds();
    const auto& b = win.bounds;
    const long long x = std::lround(
        _on_screen_origin(screen.x, screen.width, b.x.value_or(0.0), b.width.value_or(0.0), point.first));
    const long long y = std::lround(
        _on_screen_origin(screen.y, screen.height, b.y.value_or(0.0), b.height.value_or(0.0), point.second));
    const std::string where = off_screen.text.substr(0, off_screen.text.find("，不点击"));
    bool asked = false;
    try {
        move_window(win, static_cast<int>(x), static_cast<int>(y));
        asked = true;
    } catch (const RuntimeError&) {
    }
    // A window manager carries the move out in its own time, or refuses it (a tiling one).
    const double give_up = monotonic_now() + RESIZE_SETTLE_TIMEOUT_SEC;
    while (asked) {
        _refresh_window_bounds(win);
        const auto [px, py] = _screen_point_from_window_norm(win, point.first, point.second);
        const std::optional<ClickRefusal> still = _click_point_refusal(win, px, py);
        if (!still || still->reason != off_screen.reason) {
            log.tag("窗口",
                    where + "，已把游戏窗口移到 (" + std::to_string(x) + ", " + std::to_string(y) + ")");
            return std::nullopt;
        }
        if (monotonic_now() > give_up) break;
        interrupt::sleep(0.02);
    }
    return ClickRefusal{off_screen.reason, where + "，移动游戏窗口未成功，不点击；请把游戏窗口移回屏幕内"};
}

}  // namespace

std::optional<ClickRefusal> _click_complete(KeySender& sender, WindowInfo& win, const ConsoleLog& log,
                                            const std::string& repeat_line, std::pair<double, double> point) {
    interrupt::check();
    bring_window_to_front(win);
    interrupt::sleep(F_FOCUS_SETTLE_SEC);
    _refresh_window_bounds(win);
    sender.release_all();
    interrupt::sleep(0.03);
    auto [x, y] = _screen_point_from_window_norm(win, point.first, point.second);
    std::optional<ClickRefusal> refusal = _click_point_refusal(win, x, y);
    if (refusal && refusal->reason == "off-screen") {
        if (auto stays = bring_point_on_screen(win, log, *refusal, point)) return stays;
        std::tie(x, y) = _screen_point_from_window_norm(win, point.first, point.second);
        refusal = _click_point_refusal(win, x, y);
    }
    if (refusal) {
        // Another window came in front since the raise: raise the game again, and say so.
        bring_window_to_front(win);
        interrupt::sleep(F_FOCUS_SETTLE_SEC);
        _refresh_window_bounds(win);
        std::tie(x, y) = _screen_point_from_window_norm(win, point.first, point.second);
        if (auto still = _click_point_refusal(win, x, y)) return still;
        log.tag("窗口", refusal->text.substr(0, refusal->text.rfind("，")) + "，已把游戏窗口提到最前");
    }
    if (!repeat_line.empty()) log.tag("重试", repeat_line);
    const bool by_device =
        sender.click_game(x, y, COMPLETE_CLICK_HOLD_SEC, COMPLETE_CLICK_RETRIES, COMPLETE_CLICK_GAP_SEC);
    log.tag("键鼠", std::string(by_device ? "左键 HID ×" : "左键直接发给游戏窗口 ×") +
                        std::to_string(COMPLETE_CLICK_RETRIES) + " @ (" +
                        std::to_string(static_cast<long long>(x)) + ", " +
                        std::to_string(static_cast<long long>(y)) + ") 窗口 " +
                        std::to_string(trunc_or_zero(win.bounds.width)) + "×" +
                        std::to_string(trunc_or_zero(win.bounds.height)) +
                        (by_device ? "" : "：游戏窗口没有键盘焦点，提到最前未成功"));
    return std::nullopt;
}

int run_fishing_bot(const ConsoleLog& log) {
    // A request during the set-up ends the program before the next step starts.
    WindowChoice choice = require_window_choice_by_keyword(game::NAME);
    WindowInfo win = std::move(choice.window);
    interrupt::check();
    _take_window(win);
    interrupt::check();
    log.info("已找到游戏窗口", "owner = " + win.owner, "title = " + win.title,
             "pid   = " + std::to_string(win.pid), "size  = " + size_text(win),
             std::string("阶段  = 等待 → 开始 → 博弈 → 完成 → 等待"));
    if (choice.note) log.tag("窗口", *choice.note);
    if (!_owned_by_keyword(win, game::NAME)) log.tag("窗口", _not_resized_line(win, game::NAME));
    if (auto notice = layout_notice({{KEY_A, 'A'}, {KEY_D, 'D'}, {KEY_F, 'F'}})) log.tag("键盘", *notice);
    const auto templates = _load_phase_templates();
    interrupt::check();
    // Remade for the new process when the game comes back.
    auto sender = game_sender(win.pid, log);
    BarTracker bar_tracker;
    PhaseState state{FishingPhase::WAIT, monotonic_now(), 0};
    cv::Size last_frame_size;
    cv::Size said_size = REFERENCE_SIZE;  // the window size the last scale line named
    ScreenReading screen(templates);      // the interface scale and where the screens are, once seen
    long said_percent = 0;                // the interface scale the last "[画面]" line named, 0 for none
    std::set<std::string> too_large;      // templates already reported as larger than the frame

    // Frames when the game draws, where the window server says when; else a capture every
    // FALLBACK_FRAME_SEC. The first wait for a window starts watching it.
    platform::WindowServer& windows = platform::desktop().windows();
    const bool watched = windows.wait_for_change(win.window_id, 0.0) != platform::WindowChange::Unsupported;
    if (!watched)
        log.tag("窗口", "窗口服务器不报告窗口何时重画：每 " +
                            std::to_string(static_cast<int>(std::lround(FALLBACK_FRAME_SEC * 1000))) +
                            " ms 截取一帧");
    std::optional<platform::WindowImage> pixels;  // the last frame captured: it outlives the reader of it
    std::optional<FrameReader> reader;            // what was read from it

    FishingTally tally;  // for the summary at exit
    // An end with no unwinding (the display gone) still says what the run did.
    const auto keep_last_words = [&] {
        set_last_words("\n[退出] 出错，已停止.\n[汇总] " + summary_text(tally) + "\n");
    };
    keep_last_words();
    struct Silence {
        ~Silence() { set_last_words({}); }
    } silence_at_exit;
    // What of the window cannot be seen, said when it changes: at the start, soon after the window is
    // found again or changes size (a manager may still be moving it: openbox animates a restore), and at
    // least every STATUS_EVERY_SEC.
    std::string view_said;
    double view_due_at = 0;
    auto check_view = [&] {
        view_due_at = monotonic_now() + STATUS_EVERY_SEC;
        const std::string now_said = _window_view_notice(win).value_or("");
        if (now_said == view_said) return;
        log.tag("窗口", now_said.empty() ? std::string("游戏窗口已完整显示在屏幕上") : now_said);
        view_said = now_said;
    };
    auto check_view_soon = [&] {
        view_due_at = std::min(view_due_at, monotonic_now() + RESIZE_SETTLE_TIMEOUT_SEC);
    };
    check_view();
    std::optional<double> acted_at;  // the end of this step's F press or click
    std::string refusal_said;        // why the last completion click did not happen, said once
    using Kind = FishingCommand::Kind;
    auto carry_out = [&](const FishingCommand& c) {
        switch (c.kind) {
            case Kind::INFO:
                log.info(c.text);
                break;
            case Kind::TAG:
                log.tag(c.tag, c.text);
                break;
            case Kind::PRESS_F:
                _tap_f(*sender, win, log);
                acted_at = monotonic_now();
                break;
            case Kind::BATTLE_TAP:
                _battle_async_tap(*sender, c.plan->hold, c.plan->tap_key, c.plan->cancel_key);
                break;
            case Kind::CLICK_COMPLETE:
                if (auto refusal = _click_complete(*sender, win, log, c.text,
                                                   screen.layout.click_norm(last_frame_size))) {
                    if (refusal->reason != refusal_said) log.tag("窗口", refusal->text);
                    refusal_said = refusal->reason;
                } else {
                    refusal_said.clear();
                }
                acted_at = monotonic_now();
                break;
            case Kind::RELEASE_ALL:
                sender->release_all();
                break;
            case Kind::RESET_BAR:
                bar_tracker.reset();
                break;
            case Kind::PAUSE:
                interrupt::sleep(c.seconds);
                break;
        }
    };

    // The game closed, unmapped or minimised: say so once, let go of everything, wait for it to come back.
    auto lose_window = [&](bool hidden) {
        log.tag("窗口", std::string(hidden ? "游戏窗口已最小化或隐藏" : "游戏窗口已不在屏幕上") +
                            " (pid=" + std::to_string(win.pid) + ")，等待包含 " + quote(game::NAME) +
                            " 的窗口重新出现…");
        sender->release_all();
        sender->release_held();
        bar_tracker.reset();
        WindowInfo found = await_game_window(log, _owned_by_keyword(win, game::NAME));
        if (found.pid != sender->target_pid()) sender = game_sender(found.pid, log);
        win = std::move(found);
        last_frame_size = cv::Size();
        screen.unlock();
        screen.scaling = ScalingMemory();
        reader.reset();
        state = PhaseState{FishingPhase::WAIT, monotonic_now(), 0};
        log.tag("窗口", "已重新找到游戏窗口: pid=" + std::to_string(win.pid) + ", size = " + size_text(win) +
                            "，回到等待阶段");
        check_view_soon();
    };

    bool drawn_unread = false;  // the game drew a frame that no decision has needed yet
    try {
        while (true) {
            // A stop (Ctrl+Z) after this frame leaves the commands not yet begun, and the phase change, to
            // the next frame.
            const unsigned long era = input_gate::epoch();
            bool drawn = !reader || drawn_unread;
            if (watched) {
                const platform::WindowChange change = windows.wait_for_change(win.window_id, FRAME_WAIT_SEC);
                if (change == platform::WindowChange::Hidden) {
                    interrupt::check();
                    lose_window(true);
                    continue;
                }
                drawn |= change != platform::WindowChange::Unchanged;
            } else {
                interrupt::sleep(FALLBACK_FRAME_SEC);
                drawn = true;
            }
            interrupt::check();
            const double now = monotonic_now();
            const FrameNeeds needs = frame_needs(state, now);
            // Between two reads of the templates (the waiting screen, the dwell after a cast) a frame decides
            // nothing: it is captured when one is read, not every time the game draws.
            drawn_unread = drawn && !needs.bar && !needs.any_template() && reader && reader->frame();
            // Over the window's own rectangle, wherever it lies and whatever its size now.
            if (drawn && !drawn_unread) {
                reader.reset();  // before the pixels its frame points into
                pixels = windows.create_window_image(win.window_id, std::nullopt);
                reader.emplace(pixels ? window_image_bgra(*pixels) : std::nullopt, screen, bar_tracker);
                interrupt::check();
            }
            const std::optional<cv::Mat>& frame = reader->frame();
            if (!frame && !_window_on_screen(win)) {
                lose_window(watched &&
                            windows.wait_for_change(win.window_id, 0.0) == platform::WindowChange::Hidden);
                continue;
            }
            if (frame && frame->size() != last_frame_size) {
                // Resized since the last frame: the bounds (the completion click's frame of reference)
                // follow.
                last_frame_size = frame->size();
                _refresh_window_bounds(win);
                check_view_soon();
                // A new size may place the screens elsewhere: the scale is read on but checked again (a game
                // that stretches keeps it), and searched for where nothing bears it out.
                screen.search_again();
                if (frame->size() != said_size) {
                    said_size = frame->size();
                    log.tag("窗口", said_size == REFERENCE_SIZE
                                        ? "游戏窗口为 " + size_text(said_size) + "，每一帧按原样读取"
                                        : "游戏窗口为 " + size_text(said_size) + "，不是模板的 " +
                                              size_text(REFERENCE_SIZE) + "：每一帧按模板的比例读取");
                }
                // A template larger than the frame can never match: said once, not silently forever.
                for (const auto& [name, templ] : templates) {
                    if (template_fits(frame->size(), REFERENCE_SIZE, templ.gray().size())) continue;
                    if (!too_large.insert(name).second) continue;
                    log.tag("模板", name + " 为 " + std::to_string(templ.width()) + "×" +
                                        std::to_string(templ.height()) + "，大于游戏画面 " +
                                        std::to_string(frame->cols) + "×" + std::to_string(frame->rows) +
                                        "，无法匹配");
                }
            }
            if (now >= view_due_at) {
                _refresh_window_bounds(win);
                check_view();
            }
            // The battle taps on the bar before any template is read: the same tap the step decides, sooner.
            bool tapped = false;
            if (needs.bar && input_gate::unbroken(era))
                if (const std::optional<BarState> bar = reader->bar())
                    if (const std::optional<BattleTapPlan> plan = battle_step_tap(*bar)) {
                        _battle_async_tap(*sender, plan->hold, plan->tap_key, plan->cancel_key);
                        tapped = true;
                    }
            const FrameReadings readings = reader->read(needs);
            // Said once for each scale fixed; a size change finds the scale again without a word.
            if (screen.locked() && std::lround(*screen.scale() * 100) != said_percent) {
                log.tag("画面", _scale_locked_line(*screen.scale()));
                said_percent = std::lround(*screen.scale() * 100);
            }
            if (screen.locked() && needs.any_template() && now - screen.seen_at() >= UI_SCALE_RESEARCH_SEC) {
                log.tag("画面", _scale_research_line(*screen.scale()));
                screen.search_again();
                said_percent = 0;
            }
            interrupt::check();
            const FishingStep step = fishing_step(state, readings, now);
            bool cut_off = false;
            acted_at.reset();
            try {
                // A request that came meanwhile ends the iteration before its next line, raise or press.
                for (const FishingCommand& c : step.commands) {
                    interrupt::check();
                    if ((cut_off = !input_gate::unbroken(era))) break;
                    if (c.kind == Kind::BATTLE_TAP && std::exchange(tapped, false)) continue;
                    carry_out(c);
                }
            } catch (const RuntimeError&) {
                // Raising a window that has just closed fails; that is the game gone, not a broken bot.
                if (_window_on_screen(win)) throw;
                lose_window(false);
                continue;
            }
            if (cut_off) continue;
            const FishingTally before = tally;
            count_step(tally, state, step, now);
            if (tally != before) keep_last_words();
            state = step.next;  // the clock's readings after the commands are the runner's to note
            if (acted_at) state.acted_at = acted_at;
            if (step.stamp_entry) state.phase_entered_at = monotonic_now();
            interrupt::check();
        }
    } catch (const InterruptRequest&) {
        log.tag("退出", "收到 Ctrl+C, 已停止.", true);
        sender->release_all();
        log.tag("汇总", summary_text(tally));
        return 0;
    } catch (...) {
        sender->release_all();
        // The error itself follows on standard error, from main.
        log.tag("退出", "出错，已停止.", true);
        log.tag("汇总", summary_text(tally));
        throw;
    }
}

}  // namespace tovak::fishing
