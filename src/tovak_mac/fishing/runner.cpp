#include "tovak_mac/fishing/runner.hpp"

#include <chrono>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/core/format.hpp"
#include "tovak_mac/core/interrupt.hpp"
#include "tovak_mac/core/paths.hpp"
#include "tovak_mac/core/vision.hpp"
#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/fishing/phase_logic.hpp"

namespace tovak::fishing {

namespace {

double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long long trunc_or_zero(const std::optional<double>& v) { return v ? static_cast<long long>(*v) : 0; }

std::string pct(double score) { return std::to_string(score_percent(score)); }

}  // namespace

std::map<std::string, cv::Mat> _load_phase_templates() {
    std::map<std::string, cv::Mat> templates;
    for (const char* name : {WAIT_TEMPLATE_FILENAME, BEAT_TEMPLATE_FILENAME, DONE_TEMPLATE_FILENAME})
        templates[name] = load_template_gray(require_project_file({"assets", "templates", name}));
    return templates;
}

double _template_score(const std::optional<cv::Mat>& frame, const cv::Mat& templ) {
    if (!frame || frame->empty()) return 0.0;
    MatchResult m = match_template(*frame, templ);
    return m.location ? m.score : 0.0;
}

std::pair<bool, double> _phase_match(const std::optional<cv::Mat>& frame, const cv::Mat& templ,
                                     const std::string& tpl_name, const ConsoleLog& log, double threshold) {
    double score = _template_score(frame, templ);
    bool matched = score >= threshold;
    if (matched) log.info(tpl_name + " 的匹配结果: score=" + pct(score));
    return {matched, score};
}

void _battle_async_tap(KeySender& sender, double hold, int tap_key, int cancel_key) {
    sender.async_tap(tap_key, hold, {cancel_key});
}

void _drive_battle_bar(const std::optional<cv::Mat>& frame, BarTracker& bar_tracker, KeySender& sender) {
    if (!frame || frame->empty()) return;
    cv::Mat crop = crop_bgr_norm_roi(*frame, _BATTLE_BAR_NORM_ROI);
    auto bar = bar_tracker.detect(crop);
    if (!bar) return;
    auto plan = battle_tap_plan(*bar, {KEY_A, KEY_D, HOLD_MIN_SEC, HOLD_MAX_SEC});
    if (!plan) return;
    _battle_async_tap(sender, plan->hold, plan->tap_key, plan->cancel_key);
}

void _tap_f(KeySender& sender, const WindowInfo& win, const ConsoleLog& log) {
    bring_window_to_front(win);
    interrupt::sleep(F_FOCUS_SETTLE_SEC);
    sender.release_all();
    interrupt::sleep(0.03);
    sender.tap_game(KEY_F, F_TAP_HOLD_SEC, F_TAP_RETRIES, F_TAP_GAP_SEC);
    log.tag("键鼠", "F HID ×" + std::to_string(F_TAP_RETRIES) + "（hold=" + format_float(F_TAP_HOLD_SEC) + "s）");
}

void _refresh_window_bounds(WindowInfo& win) {
    for (const auto& entry : list_visible_windows()) {
        if (entry.number != win.window_id) continue;
        const auto& b = entry.bounds;
        if (b && (b->x || b->y || b->width || b->height)) win.bounds = *b;
        return;
    }
}

std::pair<double, double> _screen_point_from_window_norm(const WindowInfo& win, double nx, double ny) {
    const auto& b = win.bounds;
    return {b.x.value_or(0.0) + nx * b.width.value_or(0.0), b.y.value_or(0.0) + ny * b.height.value_or(0.0)};
}

void _click_complete(KeySender& sender, WindowInfo& win, const ConsoleLog& log) {
    bring_window_to_front(win);
    interrupt::sleep(F_FOCUS_SETTLE_SEC);
    _refresh_window_bounds(win);
    sender.release_all();
    interrupt::sleep(0.03);
    auto [x, y] = _screen_point_from_window_norm(win, COMPLETE_CLICK_NORM_X, COMPLETE_CLICK_NORM_Y);
    sender.click_game(x, y, COMPLETE_CLICK_HOLD_SEC, COMPLETE_CLICK_RETRIES, COMPLETE_CLICK_GAP_SEC);
    log.tag("键鼠", "左键 HID ×" + std::to_string(COMPLETE_CLICK_RETRIES) + " @ (" +
                        std::to_string(static_cast<long long>(x)) + ", " + std::to_string(static_cast<long long>(y)) +
                        ") 窗口 " + std::to_string(trunc_or_zero(win.bounds.width)) + "×" +
                        std::to_string(trunc_or_zero(win.bounds.height)));
}

int run_fishing_bot(const ConsoleLog& log) {
    WindowInfo win = require_window_by_keyword(WINDOW_KEYWORD);
    bring_window_to_front(win);
    resize_window(win, FISHING_WINDOW_WIDTH, FISHING_WINDOW_HEIGHT);
    log.info("已找到游戏窗口", "owner = " + win.owner, "title = " + win.title, "pid   = " + std::to_string(win.pid),
             "size  = " + std::to_string(trunc_or_zero(win.bounds.width)) + " x " +
                 std::to_string(trunc_or_zero(win.bounds.height)),
             std::string("阶段  = 等待 → 开始 → 博弈 → 完成 → 等待"));
    auto templates = _load_phase_templates();
    const cv::Mat& wait_tpl = templates.at(WAIT_TEMPLATE_FILENAME);
    const cv::Mat& bite_tpl = templates.at(BEAT_TEMPLATE_FILENAME);
    const cv::Mat& done_tpl = templates.at(DONE_TEMPLATE_FILENAME);
    KeySender sender(nullptr, win.pid);
    BarTracker bar_tracker;
    FishingPhase phase = FishingPhase::WAIT;
    double phase_entered_at = monotonic_now();
    int bite_confirm_streak = 0;

    try {
        while (true) {
            std::optional<cv::Mat> frame = capture_window_bgr(win.window_id, win.bounds, 1.0);
            interrupt::check();
            switch (phase) {
                case FishingPhase::WAIT:
                    if (_phase_match(frame, wait_tpl, WAIT_TEMPLATE_FILENAME, log, WAIT_MATCH_THRESHOLD).first) {
                        log.tag("阶段", "等待->开始");
                        _tap_f(sender, win, log);
                        phase = FishingPhase::START;
                        phase_entered_at = monotonic_now();
                        bite_confirm_streak = 0;
                    }
                    break;
                case FishingPhase::START: {
                    if (monotonic_now() - phase_entered_at < PHASE_DWELL_AFTER_F_SEC) break;
                    double wait_score = _template_score(frame, wait_tpl);
                    interrupt::check();
                    double bite_score = _template_score(frame, bite_tpl);
                    interrupt::check();
                    bite_confirm_streak = update_bite_streak({wait_score, bite_score, bite_confirm_streak,
                                                              WAIT_STILL_VISIBLE_SCORE, BITE_MATCH_THRESHOLD,
                                                              BITE_MIN_LEAD_OVER_WAIT});
                    if (wait_score >= WAIT_STILL_VISIBLE_SCORE) break;
                    if (bite_confirm_streak >= BITE_CONFIRM_FRAMES) {
                        log.info(std::string(BEAT_TEMPLATE_FILENAME) + " 的匹配结果: score=" + pct(bite_score) +
                                 " (wait=" + pct(wait_score) + ", 连续 " + std::to_string(bite_confirm_streak) +
                                 " 帧)");
                        log.tag("阶段", "开始->博弈");
                        _tap_f(sender, win, log);
                        phase = FishingPhase::BATTLE;
                        phase_entered_at = monotonic_now();
                        bite_confirm_streak = 0;
                    } else if (bite_score >= BITE_MATCH_THRESHOLD) {
                        log.info("忽略 bite: score=" + pct(bite_score) + " wait=" + pct(wait_score) +
                                 " streak=" + std::to_string(bite_confirm_streak) + "/" +
                                 std::to_string(BITE_CONFIRM_FRAMES));
                    }
                    break;
                }
                case FishingPhase::BATTLE:
                    _drive_battle_bar(frame, bar_tracker, sender);
                    interrupt::check();
                    if (_phase_match(frame, done_tpl, DONE_TEMPLATE_FILENAME, log, DONE_MATCH_THRESHOLD).first) {
                        log.tag("阶段", "博弈->完成");
                        phase = FishingPhase::COMPLETE;
                        phase_entered_at = monotonic_now();
                    }
                    break;
                case FishingPhase::COMPLETE:
                    log.tag("阶段", "完成->等待");
                    _click_complete(sender, win, log);
                    sender.release_all();
                    bar_tracker.reset();
                    interrupt::sleep(1.0);
                    phase = FishingPhase::WAIT;
                    phase_entered_at = monotonic_now();
                    break;
            }
            interrupt::check();
        }
    } catch (const InterruptRequest&) {
        log.tag("退出", "收到 Ctrl+C, 已停止.", true);
        sender.release_all();
        return 0;
    } catch (...) {
        sender.release_all();
        throw;
    }
}

}  // namespace tovak::fishing
