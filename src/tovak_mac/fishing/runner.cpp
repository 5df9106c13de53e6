#include "tovak_mac/fishing/runner.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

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
// LOST_WINDOW_RETRY_SEC. A window that goes again while it is being taken is simply looked for again.
WindowInfo await_game_window() {
    while (true) {
        interrupt::sleep(LOST_WINDOW_RETRY_SEC);
        try {
            WindowInfo win = require_window_by_keyword(game::NAME);
            _take_window(win);
            return win;
        } catch (const RuntimeError&) {
        }
    }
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

FrameReader::FrameReader(std::optional<cv::Mat> frame, const PhaseTemplates& templates,
                         const BarTracker& bar_tracker, ScalingMemory* scaling)
    : frame_(std::move(frame)), templates_(&templates), bar_tracker_(&bar_tracker), scaling_(scaling) {
    if (frame_ && frame_->empty()) frame_.reset();
}

std::optional<BarState> FrameReader::bar() {
    // The bar is read by fractions of the window, at any size.
    if (!bar_)
        bar_ = frame_ ? bar_tracker_->detect(crop_bgr_norm_roi(*frame_, _BATTLE_BAR_NORM_ROI))
                      : std::optional<BarState>();
    return *bar_;
}

double FrameReader::score(const char* name, double threshold, std::optional<double>& cached) {
    if (cached) return *cached;
    if (!frame_) return *(cached = 0.0);
    // Gray form, transform and integrals are made once, on the first template asked for.
    if (!prepared_)
        prepared_.emplace(*frame_, REFERENCE_SIZE,
                          scaling_ ? scaling_->scalings(frame_->size(), REFERENCE_SIZE)
                                   : frame_scalings(frame_->size(), REFERENCE_SIZE));
    const ScaledFrame::Best best = prepared_->best(templates_->at(name));
    if (scaling_ && best.score >= threshold) scaling_->matched(frame_->size(), best);
    return *(cached = best.score);
}

FrameReadings FrameReader::read(const FrameNeeds& needs) {
    FrameReadings readings;
    if (needs.bar) readings.bar = bar();
    if (needs.wait_score || (needs.wait_score_without_bar && !readings.bar))
        readings.wait_score = score(WAIT_TEMPLATE_FILENAME, WAIT_MATCH_THRESHOLD, wait_);
    if (needs.bite_score) readings.bite_score = score(BITE_TEMPLATE_FILENAME, BITE_MATCH_THRESHOLD, bite_);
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
    sender.tap_game(KEY_F, F_TAP_HOLD_SEC, F_TAP_RETRIES, F_TAP_GAP_SEC);
    log.tag("键鼠",
            "F HID ×" + std::to_string(F_TAP_RETRIES) + "（hold=" + format_float(F_TAP_HOLD_SEC) + "s）");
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

double _on_screen_origin(double screen_start, double screen_length, double start, double length,
                         double point_fraction) {
    if (length <= screen_length)
        return std::clamp(start, screen_start, screen_start + screen_length - length);
    return screen_start + screen_length / 2 - point_fraction * length;
}

namespace {

// The window moved so that its completion point is on the screen, said; or why that did not work.
std::optional<ClickRefusal> bring_point_on_screen(WindowInfo& win, const ConsoleLog& log,
                                                  const ClickRefusal& off_screen) {
    const platform::Rect screen = platform::desktop().windows().screen_bounds();
    const auto& b = win.bounds;
    const long long x = std::lround(_on_screen_origin(screen.x, screen.width, b.x.value_or(0.0),
                                                      b.width.value_or(0.0), COMPLETE_CLICK_NORM_X));
    const long long y = std::lround(_on_screen_origin(screen.y, screen.height, b.y.value_or(0.0),
                                                      b.height.value_or(0.0), COMPLETE_CLICK_NORM_Y));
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
        const auto [px, py] =
            _screen_point_from_window_norm(win, COMPLETE_CLICK_NORM_X, COMPLETE_CLICK_NORM_Y);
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
                                            const std::string& repeat_line) {
    interrupt::check();
    bring_window_to_front(win);
    interrupt::sleep(F_FOCUS_SETTLE_SEC);
    _refresh_window_bounds(win);
    sender.release_all();
    interrupt::sleep(0.03);
    auto [x, y] = _screen_point_from_window_norm(win, COMPLETE_CLICK_NORM_X, COMPLETE_CLICK_NORM_Y);
    std::optional<ClickRefusal> refusal = _click_point_refusal(win, x, y);
    if (refusal && refusal->reason == "off-screen") {
        if (auto stays = bring_point_on_screen(win, log, *refusal)) return stays;
        std::tie(x, y) = _screen_point_from_window_norm(win, COMPLETE_CLICK_NORM_X, COMPLETE_CLICK_NORM_Y);
        refusal = _click_point_refusal(win, x, y);
    }
    if (refusal) {
        // Another window came in front since the raise: raise the game again, and say so.
        bring_window_to_front(win);
        interrupt::sleep(F_FOCUS_SETTLE_SEC);
        _refresh_window_bounds(win);
        std::tie(x, y) = _screen_point_from_window_norm(win, COMPLETE_CLICK_NORM_X, COMPLETE_CLICK_NORM_Y);
        if (auto still = _click_point_refusal(win, x, y)) return still;
        log.tag("窗口", refusal->text.substr(0, refusal->text.rfind("，")) + "，已把游戏窗口提到最前");
    }
    if (!repeat_line.empty()) log.tag("重试", repeat_line);
    sender.click_game(x, y, COMPLETE_CLICK_HOLD_SEC, COMPLETE_CLICK_RETRIES, COMPLETE_CLICK_GAP_SEC);
    log.tag("键鼠", "左键 HID ×" + std::to_string(COMPLETE_CLICK_RETRIES) + " @ (" +
                        std::to_string(static_cast<long long>(x)) + ", " +
                        std::to_string(static_cast<long long>(y)) + ") 窗口 " +
                        std::to_string(trunc_or_zero(win.bounds.width)) + "×" +
                        std::to_string(trunc_or_zero(win.bounds.height)));
    return std::nullopt;
}

int run_fishing_bot(const ConsoleLog& log) {
    // A request during the set-up ends the program before the next step starts.
    WindowInfo win = require_window_by_keyword(game::NAME);
    interrupt::check();
    _take_window(win);
    interrupt::check();
    log.info("已找到游戏窗口", "owner = " + win.owner, "title = " + win.title,
             "pid   = " + std::to_string(win.pid), "size  = " + size_text(win),
             std::string("阶段  = 等待 → 开始 → 博弈 → 完成 → 等待"));
    if (auto notice = layout_notice({{KEY_A, 'A'}, {KEY_D, 'D'}, {KEY_F, 'F'}})) log.tag("键盘", *notice);
    const auto templates = _load_phase_templates();
    interrupt::check();
    // Remade for the new process when the game comes back.
    auto sender = std::make_unique<KeySender>(nullptr, win.pid);
    BarTracker bar_tracker;
    PhaseState state{FishingPhase::WAIT, monotonic_now(), 0};
    cv::Size last_frame_size;
    cv::Size said_size = REFERENCE_SIZE;  // the window size the last scale line named
    ScalingMemory scaling;                // how this window's game scales its screens, once seen
    std::set<std::string> too_large;      // templates already reported as larger than the frame

    // Frames when the game draws, where the window server says when; else a capture every
    // FALLBACK_FRAME_SEC. The first wait for a window starts watching it.
    platform::WindowServer& windows = platform::desktop().windows();
    const bool watched = windows.wait_for_change(win.window_id, 0.0) != platform::WindowChange::Unsupported;
    if (!watched)
        log.tag("窗口", "窗口服务器不报告窗口何时重画：每 " +
                            std::to_string(static_cast<int>(std::lround(FALLBACK_FRAME_SEC * 1000))) +
                            " ms 截取一帧");
    std::optional<FrameReader> reader;  // the last frame captured, and what was read from it

    FishingTally tally;  // for the summary at exit
    // An end with no unwinding (the display gone) still says what the run did.
    const auto keep_last_words = [&] {
        set_last_words("\n[退出] 出错，已停止.\n[汇总] " + summary_text(tally) + "\n");
    };
    keep_last_words();
    struct Silence {
        ~Silence() { set_last_words({}); }
    } silence_at_exit;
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
                if (auto refusal = _click_complete(*sender, win, log, c.text)) {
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

    // The game closed (or unmapped): say so once, let go of everything, wait quietly for it to come back.
    auto lose_window = [&] {
        log.tag("窗口", "游戏窗口已不在屏幕上 (pid=" + std::to_string(win.pid) + ")，等待包含 " +
                            quote(game::NAME) + " 的窗口重新出现…");
        sender->release_all();
        bar_tracker.reset();
        WindowInfo found = await_game_window();
        if (found.pid != sender->target_pid()) sender = std::make_unique<KeySender>(nullptr, found.pid);
        win = std::move(found);
        last_frame_size = cv::Size();
        scaling = ScalingMemory();
        reader.reset();
        state = PhaseState{FishingPhase::WAIT, monotonic_now(), 0};
        log.tag("窗口", "已重新找到游戏窗口: pid=" + std::to_string(win.pid) + ", size = " + size_text(win) +
                            "，回到等待阶段");
    };

    try {
        while (true) {
            // A stop (Ctrl+Z) after this frame leaves the commands not yet begun, and the phase change, to
            // the next frame.
            const unsigned long era = input_gate::epoch();
            bool drawn = !reader;
            if (watched) {
                drawn |= windows.wait_for_change(win.window_id, FRAME_WAIT_SEC) !=
                         platform::WindowChange::Unchanged;
            } else {
                interrupt::sleep(FALLBACK_FRAME_SEC);
                drawn = true;
            }
            interrupt::check();
            // Over the window's own rectangle, wherever it lies and whatever its size now.
            if (drawn) {
                reader.emplace(capture_window_bgr(win.window_id, std::nullopt, 1.0), templates, bar_tracker,
                               &scaling);
                interrupt::check();
            }
            const std::optional<cv::Mat>& frame = reader->frame();
            if (!frame && !_window_on_screen(win)) {
                lose_window();
                continue;
            }
            if (frame && frame->size() != last_frame_size) {
                // Resized since the last frame: the bounds (the completion click's frame of reference)
                // follow.
                last_frame_size = frame->size();
                _refresh_window_bounds(win);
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
            const double now = monotonic_now();
            const FrameNeeds needs = frame_needs(state, now);
            // The battle taps on the bar before any template is read: the same tap the step decides, sooner.
            bool tapped = false;
            if (needs.bar && input_gate::unbroken(era))
                if (const std::optional<BarState> bar = reader->bar())
                    if (const std::optional<BattleTapPlan> plan = battle_step_tap(*bar)) {
                        _battle_async_tap(*sender, plan->hold, plan->tap_key, plan->cancel_key);
                        tapped = true;
                    }
            const FrameReadings readings = reader->read(needs);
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
                lose_window();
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
