#include "tovak_mac/desktop/key_sender.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/clock.hpp"
#include "tovak_mac/util/console_log.hpp"
#include "tovak_mac/util/format.hpp"
#include "tovak_mac/util/input_gate.hpp"
#include "tovak_mac/util/interrupt.hpp"
#include "tovak_mac/util/threads.hpp"

namespace tovak {

using platform::EventType;
using platform::InputEvent;
using platform::MouseButton;
using platform::Point;

namespace {

// Holds and gaps are plain waits, except that on the main thread Ctrl+C ends them at once. A negative or
// NaN time waits nothing, like an absent one; an absurdly long one is capped.
void wait_seconds(double seconds) {
    if (!(seconds > 0)) return;
    interrupt::sleep(std::min(seconds, 1e7));
}

// A hold that Ctrl+C cuts short still lets go of what it pressed before the interrupt goes on.
template <class Release>
void hold_then(double seconds, Release release) {
    try {
        wait_seconds(seconds);
    } catch (const InterruptRequest&) {
        release();
        throw;
    }
    release();
}

// n = max(1, retries truncated toward zero); NaN counts as no retry.
long long repeat_count(double retries) {
    if (!(retries >= 1)) return 1;
    return static_cast<long long>(std::trunc(std::min(retries, 1e9)));
}

// UTF-8 to UTF-16 code units; an invalid sequence becomes U+FFFD rather than garbage in the event.
std::u16string to_utf16(const std::string& text) {
    const std::string clean = utf8_replace_invalid(text);
    std::u16string out;
    for (std::size_t i = 0; i < clean.size();) {
        const auto b = static_cast<unsigned char>(clean[i]);
        char32_t cp;
        std::size_t len;
        if (b < 0x80)
            cp = b, len = 1;
        else if (b < 0xE0)
            cp = b & 0x1F, len = 2;
        else if (b < 0xF0)
            cp = b & 0x0F, len = 3;
        else
            cp = b & 0x07, len = 4;
        for (std::size_t k = 1; k < len && i + k < clean.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// Lower-case hex with at least `width` digits, sign in front, as the trace lines show key codes and flags.
std::string hex(long long value, int width) {
    char buf[32];
    if (value < 0)
        std::snprintf(buf, sizeof buf, "-%0*llx", std::max(width - 1, 1),
                      static_cast<unsigned long long>(-value));
    else
        std::snprintf(buf, sizeof buf, "%0*llx", width, static_cast<unsigned long long>(value));
    return buf;
}

std::string hex_flags(std::uint64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value));
    return buf;
}

platform::Events& events() {
    return platform::desktop().events();
}

// Every sender alive, for a stop that has to let go of what they hold. Never destroyed: a sender that a
// thread still finishing at exit holds goes after the statics, and takes itself out of the list then.
struct Registry {
    std::mutex lock;
    std::vector<KeySender*> senders;
};
Registry& registry() {
    static Registry* const kept = std::make_unique<Registry>().release();
    return *kept;
}

}  // namespace

KeySender::KeySender(Trace trace, long long target_pid, bool sync_synthetic_timestamp)
    : trace_(std::move(trace)), target_pid_(target_pid), sync_synthetic_timestamp_(sync_synthetic_timestamp) {
    std::lock_guard guard(registry().lock);
    registry().senders.push_back(this);
}

KeySender::~KeySender() {
    // The worker posts through this sender; let it finish the taps in flight so every key-down it sent
    // gets its key-up before the sender goes.
    std::thread worker;
    {
        std::lock_guard guard(worker_lock_);
        stopping_ = true;
        worker = std::move(worker_);
    }
    worker_wake_.notify_all();
    if (worker.joinable()) worker.join();
    // Only now: a stop during the join still reaches what the worker holds.
    std::lock_guard guard(registry().lock);
    std::erase(registry().senders, this);
}

std::optional<std::uint64_t> KeySender::modifier_mask(int key_code) {
    if (const std::uint64_t flag = platform::keys::modifier_flag(key_code)) return flag;
    return std::nullopt;
}

std::uint64_t KeySender::device_bit(int key_code) {
    for (const auto& [code, bit] : _MODIFIER_DEVICE_BIT)
        if (code == key_code) return bit;
    return 0;
}

InputEvent KeySender::make_event(EventType type) const {
    InputEvent event;
    event.type = type;
    event.timestamp = static_cast<std::uint64_t>(monotonic_now() * 1e9);
    return event;
}

void KeySender::trace_line(const std::string& message) const {
    if (trace_) trace_(message);
}

void KeySender::_sync_timestamp(InputEvent& event) {
    if (!sync_synthetic_timestamp_) return;
    if (auto reference = events().reference_event()) event.timestamp = reference->timestamp;
}

std::uint64_t KeySender::_deliver_event(InputEvent event) {
    _sync_timestamp(event);
    return events().post_to_pid(target_pid_, event);
}

std::uint64_t KeySender::_deliver_hid(InputEvent event) {
    _sync_timestamp(event);
    return events().post_system(event);
}

InputEvent KeySender::_build_modifier_event(int key_code, bool key_down, std::uint64_t base_flags) const {
    const std::uint64_t mask = modifier_mask(key_code).value_or(0);
    InputEvent event = make_event(EventType::FlagsChanged);
    event.key_code = key_code;
    event.flags = key_down ? (base_flags | mask | device_bit(key_code) | _NONCOALESCED)
                           : ((base_flags & ~mask) | _NONCOALESCED);
    return event;
}

void KeySender::_post(int key_code, bool key_down, std::uint64_t base_flags,
                      const std::optional<std::string>& unicode_char) {
    const bool is_modifier = modifier_mask(key_code).has_value();
    InputEvent event;
    if (is_modifier) {
        event = _build_modifier_event(key_code, key_down, base_flags);
    } else {
        event = make_event(key_down ? EventType::KeyDown : EventType::KeyUp);
        event.key_code = key_code;
        event.flags = base_flags;
        event.autorepeat = 0;
        if (key_down && unicode_char && !unicode_char->empty()) event.unicode_text = to_utf16(*unicode_char);
    }
    const std::uint64_t effective = event.flags;
    const std::uint64_t actual = _deliver_event(event);
    if (!trace_) return;
    trace_line(std::string(is_modifier ? "修饰键状态变化" : "键盘键位") + " 键码=0x" + hex(key_code, 2) +
               " 按下=" + format_bool(key_down) + " 标记=0x" + hex_flags(effective) + "（实际=0x" +
               hex_flags(actual) + "）");
}

namespace {

// One press through the gate: the first of an action waits out a stop, a later one is held back by it.
std::optional<unsigned long> through_gate(std::optional<unsigned long> since,
                                          const std::function<void()>& press) {
    if (!since) return input_gate::admit_first(press);
    if (!input_gate::admit(*since, press)) return std::nullopt;
    return since;
}

}  // namespace

std::optional<unsigned long> KeySender::press_key(int key_code, RouteKind route,
                                                  std::optional<unsigned long> since,
                                                  const std::optional<std::string>& unicode_char) {
    release_owed();
    return through_gate(since, [&] {
        if (route == RouteKind::Hid)
            _post_key_hid(key_code, true);
        else
            _post(key_code, true, 0, unicode_char);
        std::lock_guard guard(held_lock_);
        held_.push_back(Held{false, key_code, MouseButton::Left, Point{}, route});
    });
}

void KeySender::release_key(int key_code, RouteKind route) {
    std::lock_guard guard(held_lock_);
    std::erase_if(held_,
                  [&](const Held& h) { return !h.button && h.key_code == key_code && h.route == route; });
    if (route == RouteKind::Hid)
        _post_key_hid(key_code, false);
    else
        _post(key_code, false, 0);
    follow_release(key_code);
}

void KeySender::follow_release(int key_code) {
    // A device's release goes where the keyboard is now. A game that lost the focus during the hold
    // (minimised, Alt+Tab) would hold the key for good: it gets the release on its own route as well.
    if (events().has_focus(target_pid_)) return;
    _post(key_code, false, 0);
    if (std::find(owed_.begin(), owed_.end(), key_code) == owed_.end()) owed_.push_back(key_code);
}

void KeySender::release_owed() {
    std::vector<int> again;
    {
        std::lock_guard guard(held_lock_);
        if (owed_.empty() || !events().has_focus(target_pid_)) return;
        for (int key : owed_) {
            // One that is down again is released when its own hold ends.
            const bool down = std::any_of(held_.begin(), held_.end(),
                                          [&](const Held& h) { return !h.button && h.key_code == key; });
            if (down) continue;
            _post(key, false, 0);
            again.push_back(key);
        }
        owed_.clear();
    }
    if (!again.empty() && released_again_) released_again_(again);
}

void KeySender::_post_key_hid(int key_code, bool key_down) {
    InputEvent event = make_event(key_down ? EventType::KeyDown : EventType::KeyUp);
    event.key_code = key_code;
    event.flags = 0;
    event.autorepeat = 0;
    _deliver_hid(event);
}

void KeySender::_decorate_mouse_event(InputEvent& event, int click_state, int subtype, double pressure) {
    event.click_state = click_state;
    event.subtype = subtype;
    event.pressure = pressure;
}

void KeySender::post_mouse(Point point, MouseButton button, RouteKind route, bool down) {
    const bool left = button == MouseButton::Left;
    InputEvent event = make_event(left ? (down ? EventType::LeftMouseDown : EventType::LeftMouseUp)
                                       : (down ? EventType::RightMouseDown : EventType::RightMouseUp));
    event.location = point;
    event.button = button;
    _decorate_mouse_event(event, 1, 0, down ? 1.0 : 0.0);
    if (route == RouteKind::Hid)
        _deliver_hid(std::move(event));
    else
        _deliver_event(std::move(event));
}

void KeySender::release_button(Point point, MouseButton button, RouteKind route) {
    std::lock_guard guard(held_lock_);
    std::erase_if(held_, [&](const Held& h) { return h.button && h.mouse == button && h.route == route; });
    post_mouse(point, button, route, false);
    trace_line(std::string(_MOUSE_EVENT_ZH[button == MouseButton::Left ? 0 : 1]) + "·松开");
}

std::optional<unsigned long> KeySender::_post_mouse_pair(Point point, double hold, MouseButton button,
                                                         RouteKind route,
                                                         std::optional<unsigned long> since) {
    const std::string mode = route == RouteKind::Hid ? "HID+光标" : "PostToPid";
    const std::string name = _MOUSE_EVENT_ZH[button == MouseButton::Left ? 0 : 1];
    const auto era = through_gate(since, [&] {
        post_mouse(point, button, route, true);
        std::lock_guard guard(held_lock_);
        held_.push_back(Held{true, 0, button, point, route});
    });
    if (!era) return std::nullopt;
    trace_line(name + "·按下 按住=" + format_fixed(hold, 3) + "s 投递=" + mode);
    hold_then(hold, [&] { release_button(point, button, route); });
    return era;
}

void KeySender::_move_mouse_hid(Point point) {
    events().warp_cursor(point);
    InputEvent moved = make_event(EventType::MouseMoved);
    moved.location = point;
    moved.button = MouseButton::Left;
    _deliver_hid(moved);
}

void KeySender::_click_at_cursor(MouseButton button, double hold) {
    const auto reference = events().reference_event();
    if (!reference) {
        // Without the cursor position a click would land at an arbitrary point; keep only the caller's
        // timing.
        wait_seconds(hold);
        return;
    }
    _post_mouse_pair(reference->location, hold, button, RouteKind::ToPid);
}

// A stop cuts an action off: what it had pressed is let go of by the stop, and once the process is back the
// action presses nothing more (the caller's next step decides afresh).
void KeySender::tap(int key_code, double hold, std::optional<std::string> unicode_char) {
    press_key(key_code, RouteKind::ToPid, std::nullopt, unicode_char);
    hold_then(hold, [&] { release_key(key_code, RouteKind::ToPid); });
}

bool KeySender::tap_game(int key_code, double hold, double retries, double gap) {
    std::optional<unsigned long> era;
    bool by_device = true;
    const long long n = repeat_count(retries);
    for (long long i = 0; i < n; ++i) {
        // A device's key goes to whichever program has the keyboard: never into another one's window.
        const RouteKind route = events().has_focus(target_pid_) ? RouteKind::Hid : RouteKind::ToPid;
        by_device = by_device && route == RouteKind::Hid;
        era = press_key(key_code, route, era);
        if (!era) break;
        hold_then(hold, [&] { release_key(key_code, route); });
        if (i + 1 < n) wait_seconds(gap);
    }
    return by_device;
}

bool KeySender::async_tap(int key_code, double hold, std::vector<int> cancel_others,
                          std::optional<std::string> unicode_char) {
    const double now = wall_now();
    {
        std::lock_guard guard(lock_);
        auto entry = [this](int code) -> double* {
            for (auto& [key, until] : _busy_until)
                if (key == code) return &until;
            return nullptr;
        };
        for (int other : cancel_others) {
            double* until = entry(other);
            if (until && *until > now) {
                release_key(other, RouteKind::ToPid);
                *until = 0;
            }
        }
        double* own = entry(key_code);
        if (own && *own > now) return false;
        const double booked = now + hold;
        if (own)
            *own = booked;
        else
            _busy_until.emplace_back(key_code, booked);
    }
    {
        std::lock_guard guard(worker_lock_);
        if (!worker_.joinable()) worker_ = start_thread("tovak-tap", [this] { _run_tap_worker(); });
        tap_starts_.push_back({key_code, hold, std::move(unicode_char), input_gate::epoch()});
    }
    worker_wake_.notify_one();
    return true;
}

bool KeySender::_post_from_worker(int key_code, bool key_down, const std::optional<std::string>& unicode_char,
                                  unsigned long since) {
    // A failed post costs that one event, not the worker: later taps, and this tap's own key-up, still go
    // out.
    try {
        if (key_down) return press_key(key_code, RouteKind::ToPid, since, unicode_char).has_value();
        release_key(key_code, RouteKind::ToPid);
    } catch (...) {
        write_whole(std::cerr, "Exception in thread tovak-tap: " + describe_current_exception() + "\n");
    }
    return key_down;
}

void KeySender::_run_tap_worker() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock guard(worker_lock_);
    while (true) {
        if (!tap_starts_.empty()) {
            TapStart start = std::move(tap_starts_.front());
            tap_starts_.pop_front();
            guard.unlock();
            // A tap asked for before a stop is not resumed after it: no key-down, so no key-up either.
            const bool down = _post_from_worker(start.key_code, true, start.unicode_char, start.since);
            // The hold counts from the key-down, as a plain wait after it would.
            const double hold = start.hold > 0 ? std::min(start.hold, 1e7) : 0.0;
            const auto due = Clock::now() +
                             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(hold));
            guard.lock();
            if (down) key_ups_due_.emplace(due, start.key_code);
            continue;
        }
        if (!key_ups_due_.empty()) {
            const auto first = key_ups_due_.begin();
            if (first->first > Clock::now()) {
                worker_wake_.wait_until(guard, first->first);  // a new tap wakes it early
                continue;
            }
            const int key_code = first->second;
            key_ups_due_.erase(first);
            guard.unlock();
            _post_from_worker(key_code, false, std::nullopt, 0);
            guard.lock();
            continue;
        }
        if (stopping_) return;
        worker_wake_.wait(guard);
    }
}

void KeySender::release_all() {
    std::lock_guard guard(lock_);
    for (auto& [key, until] : _busy_until) {
        if (until > 0) {
            release_key(key, RouteKind::ToPid);
            until = 0;
        }
    }
}

void KeySender::release_held() {
    std::lock_guard guard(held_lock_);
    for (const Held& h : held_) {
        if (h.button) {
            post_mouse(h.point, h.mouse, h.route, false);
            trace_line(std::string(_MOUSE_EVENT_ZH[h.mouse == MouseButton::Left ? 0 : 1]) + "·松开");
        } else {
            if (h.route == RouteKind::Hid)
                _post_key_hid(h.key_code, false);
            else
                _post(h.key_code, false, 0);
            follow_release(h.key_code);
        }
    }
    held_.clear();
}

void KeySender::release_held_by_all() {
    std::lock_guard guard(registry().lock);
    for (KeySender* sender : registry().senders) {
        // One sender's failure (its server gone) leaves the others' keys to be released all the same.
        try {
            sender->release_held();
        } catch (...) {
        }
    }
}

std::vector<std::pair<int, double>> KeySender::busy_until_snapshot() const {
    std::lock_guard guard(lock_);
    return _busy_until;
}

void KeySender::click(double x, double y, double hold) {
    _post_mouse_pair(Point{x, y}, hold, MouseButton::Left, RouteKind::ToPid);
}

bool KeySender::click_game(double x, double y, double hold, double retries, double gap, double move_settle) {
    std::optional<unsigned long> era;
    const Point point{x, y};
    bool by_device = true;
    const long long n = repeat_count(retries);
    for (long long i = 0; i < n; ++i) {
        if (era && !input_gate::unbroken(*era)) break;
        _move_mouse_hid(point);
        wait_seconds(move_settle);
        const RouteKind route = events().has_focus(target_pid_) ? RouteKind::Hid : RouteKind::ToPid;
        by_device = by_device && route == RouteKind::Hid;
        era = _post_mouse_pair(point, hold, MouseButton::Left, route, era);
        if (!era) break;
        if (i + 1 < n) wait_seconds(gap);
    }
    return by_device;
}

void KeySender::click_current(double hold) {
    _click_at_cursor(MouseButton::Left, hold);
}

void KeySender::right_click_current(double hold) {
    _click_at_cursor(MouseButton::Right, hold);
}

}  // namespace tovak
