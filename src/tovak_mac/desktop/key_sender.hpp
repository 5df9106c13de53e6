#pragma once
// The one sender of synthetic input to the game: key taps, modifier changes and mouse clicks over two routes.
// The per-process route reaches the target process alone and leaves the real cursor alone; the HID route
// acts like a device (keys go to the focused application, mouse events move the visible cursor).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/platform/keys.hpp"

namespace tovak {

class KeySender {
  public:
    using Trace = std::function<void(const std::string&)>;

    // Device-dependent bit telling the left key from the right one; Caps Lock and Function have none.
    static constexpr std::pair<int, std::uint64_t> _MODIFIER_DEVICE_BIT[] = {
        {platform::keys::KEY_COMMAND, 0x8}, {platform::keys::KEY_COMMAND_R, 0x10},
        {platform::keys::KEY_SHIFT, 0x2},   {platform::keys::KEY_SHIFT_R, 0x4},
        {platform::keys::KEY_OPTION, 0x20}, {platform::keys::KEY_OPTION_R, 0x40},
        {platform::keys::KEY_CONTROL, 0x1}, {platform::keys::KEY_CONTROL_R, 0x2000},
    };
    static constexpr std::uint64_t _NONCOALESCED = 0x100;
    static constexpr const char* _MOUSE_EVENT_ZH[] = {"鼠标左键", "鼠标右键"};  // by MouseButton

    // An empty `trace` reports nothing. The trace is called with the table's lock held during cancels and
    // release_all, so it must not call back into the sender.
    KeySender(Trace trace, long long target_pid, bool sync_synthetic_timestamp = true);
    // Waits for the asynchronous taps still in flight, so each of them posts its key-up first.
    ~KeySender();
    KeySender(const KeySender&) = delete;
    KeySender& operator=(const KeySender&) = delete;

    long long target_pid() const { return target_pid_; }

    // Called with the keys released again when the game has the focus back (see `release_key`); set it
    // before the first press. It runs on whichever thread presses next, without the sender's locks.
    using Notice = std::function<void(const std::vector<int>& keys)>;
    void set_released_again_notice(Notice notice) { released_again_ = std::move(notice); }

    // Per-process route: key-down (with the text, if any), wait hold, key-up.
    void tap(int key_code, double hold = 0.04, std::optional<std::string> unicode_char = {});
    // HID route, max(1, trunc(retries)) presses `gap` apart; modifiers go out as plain key events. A press
    // while the game lacks the keyboard focus (a raise the desktop refused, as Wayland compositors do) goes
    // on the per-process route instead. True when every press went the HID way.
    bool tap_game(int key_code, double hold = 0.08, double retries = 1, double gap = 0.06);
    // Releases still-held keys of `cancel_others`, then books the tap and hands it to the tap worker.
    // False (and nothing posted for the key) while the key's previous asynchronous tap still counts as held.
    bool async_tap(int key_code, double hold = 0.06, std::vector<int> cancel_others = {},
                   std::optional<std::string> unicode_char = {});
    // Key-up for every key an asynchronous tap ever booked and nothing has released since.
    void release_all();
    // Lets go of every key and button this sender has pressed and not yet released, by the route it went
    // down by: a tap or a click caught in its hold included.
    void release_held();
    // release_held on every sender alive, for a stop (Ctrl+Z) that knows none of them.
    static void release_held_by_all();

    // Left click at (x, y) on the per-process route; the cursor stays where it is.
    void click(double x, double y, double hold = 0.05);
    // Moves the visible cursor to (x, y) and clicks there on the HID route, n times; the cursor stays there.
    // While the game lacks the keyboard focus the click goes on the per-process route, as tap_game's
    // presses do (a Wayland compositor keeps its own pointer where the user left it). True when every click
    // went the HID way.
    bool click_game(double x, double y, double hold = 0.1, double retries = 2, double gap = 0.1,
                    double move_settle = 0.05);
    // Clicks at the cursor position on the per-process route; the cursor is not moved.
    void click_current(double hold = 0.05);
    void right_click_current(double hold = 0.05);

    // Wall-clock seconds until which each asynchronously tapped key counts as held (0: released), in the
    // order the keys first entered the table.
    std::vector<std::pair<int, double>> busy_until_snapshot() const;

  private:
    enum class RouteKind { ToPid, Hid };

    static std::optional<std::uint64_t> modifier_mask(int key_code);
    static std::uint64_t device_bit(int key_code);

    // An event from the sender's own source: stamped with the moment it is made.
    platform::InputEvent make_event(platform::EventType type) const;

    void _sync_timestamp(platform::InputEvent& event);
    std::uint64_t _deliver_event(platform::InputEvent event);
    std::uint64_t _deliver_hid(platform::InputEvent event);

    void _post(int key_code, bool key_down, std::uint64_t base_flags = 0,
               const std::optional<std::string>& unicode_char = {});
    // A key's press through the input gate, booked as held. The first press of an action (no `since`) waits
    // out a stop under way; a later one is held back by a stop since its action's era. The action's era, or
    // nothing when held back.
    std::optional<unsigned long> press_key(int key_code, RouteKind route, std::optional<unsigned long> since,
                                           const std::optional<std::string>& unicode_char = {});
    // The key's release, always posted; its booking goes with it. When the game does not have the focus
    // then, it is sent a release of its own and owed another.
    void release_key(int key_code, RouteKind route);
    // After a key's release: the game's own, when it lacks the focus. Under held_lock_.
    void follow_release(int key_code);
    // Before a press: the owed releases, once the game has the focus back.
    void release_owed();
    platform::InputEvent _build_modifier_event(int key_code, bool key_down, std::uint64_t base_flags) const;
    void _post_key_hid(int key_code, bool key_down);
    // Press, hold, release, the press as press_key's; the action's era, or nothing (and no hold) when the
    // press was held back.
    std::optional<unsigned long> _post_mouse_pair(platform::Point point, double hold,
                                                  platform::MouseButton button, RouteKind route,
                                                  std::optional<unsigned long> since = {});
    void post_mouse(platform::Point point, platform::MouseButton button, RouteKind route, bool down);
    void release_button(platform::Point point, platform::MouseButton button, RouteKind route);
    static void _decorate_mouse_event(platform::InputEvent& event, int click_state, int subtype,
                                      double pressure);
    void _move_mouse_hid(platform::Point point);
    void _click_at_cursor(platform::MouseButton button, double hold);

    void trace_line(const std::string& message) const;

    Trace trace_;
    long long target_pid_;
    bool sync_synthetic_timestamp_;

    mutable std::mutex lock_;                         // guards the busy-until table alone
    std::vector<std::pair<int, double>> _busy_until;  // insertion order kept for release_all

    // What is down now by this sender's doing, in the order it went down. A release posts while holding
    // the lock, so a stop's sweep never misses a key whose release was under way. Taken after lock_.
    struct Held {
        bool button = false;
        int key_code = 0;
        platform::MouseButton mouse = platform::MouseButton::Left;
        platform::Point point;
        RouteKind route = RouteKind::ToPid;
    };
    std::mutex held_lock_;
    std::vector<Held> held_;
    // Keys released while the game lacked the focus: a game may ignore what reaches it unfocused. Under
    // held_lock_.
    std::vector<int> owed_;
    Notice released_again_;

    // The tap worker "tovak-tap": one long-lived thread, started by the first asynchronous tap, posts every
    // tap's key-down at once and its key-up when the hold has passed, so taps overlap as if each had its own
    // thread. It never takes the table's lock.
    struct TapStart {
        int key_code;
        double hold;
        std::optional<std::string> unicode_char;
        unsigned long since;  // the input gate's stop count when the tap was asked for
    };
    void _run_tap_worker();
    // False when the key-down did not go out (held back by a stop, or failed).
    bool _post_from_worker(int key_code, bool key_down, const std::optional<std::string>& unicode_char,
                           unsigned long since);

    std::mutex worker_lock_;  // guards the fields below; never held while posting
    std::condition_variable worker_wake_;
    std::deque<TapStart> tap_starts_;
    std::multimap<std::chrono::steady_clock::time_point, int> key_ups_due_;  // equal times keep their order
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace tovak
