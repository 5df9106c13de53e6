#pragma once
// An in-memory desktop for unit tests: real state (one table of windows with their stacking, sizes and
// positions, the cursor, the keys and buttons held down), scripted answers, and a record of every call and
// event with its route, target, time and thread, in order.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/platform/keys.hpp"

namespace tovak::testing {

using namespace tovak::platform;

// Accessibility error codes, the platform's values of its named constants.
inline constexpr int AX_ERROR_FAILURE = -25200;
inline constexpr int AX_ERROR_INVALID_UI_ELEMENT = -25202;  // what the fake answers for an unknown handle
inline constexpr int AX_ERROR_CANNOT_COMPLETE = -25204;
inline constexpr int AX_ERROR_API_DISABLED = -25211;

// One window, as both the window list and accessibility see it: a resize or a move shows in the list, and
// raising it brings it to the front of the list.
struct FakeWindow {
    WindowEntry entry;      // what the window list shows; entry.title is also the accessibility title
    bool on_screen = true;  // false: accessibility sees it, the window list does not (a minimised window)
    AxWindow handle = 0;    // its accessibility handle; 0: accessibility does not see it
    int title_error = AX_SUCCESS;  // code copy_title answers
    int raise_error = AX_SUCCESS;
    int size_error = AX_SUCCESS;
    int position_error = AX_SUCCESS;
};

enum class Route { ToPid, System };

struct PostedEvent {
    Route route;
    long long pid = 0;  // ToPid only
    InputEvent event;
    double time = 0;     // seconds since the fake was made (steady clock)
    std::string thread;  // name of the thread that posted it
    std::thread::id thread_id;
};

class FakeDesktop : public Desktop,
                    public WindowServer,
                    public Accessibility,
                    public ProcessTable,
                    public Events,
                    public KeyTap {
  public:
    // ---- scripted state (set by tests; guarded by `lock` once threads run) ----
    mutable std::recursive_mutex lock;
    std::vector<FakeWindow> window_table;  // front to back
    // Images served per window id; `image_source` wins when set (for replaying frames).
    std::map<long long, WindowImage> images;
    std::function<std::optional<WindowImage>(long long, std::optional<Rect>)> image_source;
    WindowChange window_change = WindowChange::Changed;  // what every wait for a window to be drawn finds
    int change_waits = 0;
    Rect screen{0, 0, 1920, 1080};  // what screen_bounds answers
    bool trusted = true;
    std::map<long long, int> ax_windows_error;  // by pid: the code copy_windows answers
    std::set<long long> running_apps;           // pids activate_application knows
    std::string process_text;
    std::function<std::string()> process_source;  // wins when set (may throw)
    bool reference_events_available = true;
    std::optional<long long> focused_pid;  // whose window has the keyboard; none: every process's
    Point cursor;
    std::uint64_t event_clock_ns = 1'000'000;
    std::vector<KeyDown> scripted_keys;
    bool key_tap_refused = false;
    // What the active layout types at each key position; a US layout's letters where the core names keys.
    std::map<int, std::string> layout_text = {{keys::KEY_A, "a"}, {keys::KEY_D, "d"}, {keys::KEY_F, "f"},
                                              {keys::KEY_C, "c"}, {keys::KEY_E, "e"}, {keys::KEY_P, "p"}};

    // ---- record ----
    std::vector<std::string> calls;  // names in call order, with arguments where they matter
    std::vector<PostedEvent> posted;
    int reference_event_count = 0;
    // Keys and buttons down now, as the posted events left them: "to-pid key 0", "system button left", ...
    std::set<std::string> held;

    FakeDesktop() : start_(std::chrono::steady_clock::now()) {}

    WindowServer& windows() override { return *this; }
    Accessibility& accessibility() override { return *this; }
    ProcessTable& processes() override { return *this; }
    Events& events() override { return *this; }
    KeyTap& key_tap() override { return *this; }

    double now() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

    void record(const std::string& call) {
        std::lock_guard g(lock);
        calls.push_back(call);
    }

    std::vector<std::string> calls_snapshot() const {
        std::lock_guard g(lock);
        return calls;
    }
    std::vector<PostedEvent> posted_snapshot() const {
        std::lock_guard g(lock);
        return posted;
    }
    std::set<std::string> held_snapshot() const {
        std::lock_guard g(lock);
        return held;
    }

    // Windows on screen only, front to back, replacing every window there was.
    void set_window_list(const std::vector<WindowEntry>& entries) {
        std::lock_guard g(lock);
        window_table.clear();
        for (const auto& e : entries) window_table.push_back(FakeWindow{e});
    }
    // The window with that window-list number, or null.
    FakeWindow* window(long long number) {
        std::lock_guard g(lock);
        for (auto& w : window_table)
            if (w.entry.number == number) return &w;
        return nullptr;
    }
    // The user drags the window to (x, y).
    void move_window(long long number, double x, double y) {
        std::lock_guard g(lock);
        if (auto* w = window(number)) {
            auto& b = bounds_of(*w);
            b.x = x, b.y = y;
        }
    }

    // WindowServer
    std::vector<WindowEntry> copy_window_list() override {
        record("copy_window_list");
        std::lock_guard g(lock);
        std::vector<WindowEntry> list;
        for (const auto& w : window_table)
            if (w.on_screen) list.push_back(w.entry);
        return list;
    }
    std::optional<WindowImage> create_window_image(long long id, std::optional<Rect> rect) override {
        record("create_window_image " + std::to_string(id));
        std::lock_guard g(lock);
        if (image_source) return image_source(id, rect);
        auto it = images.find(id);
        if (it == images.end()) return std::nullopt;
        return it->second;
    }
    // Answers `window_change`, after the whole time-out for Unchanged as a server would (not recorded: a
    // wait changes nothing on the desktop).
    WindowChange wait_for_change(long long, double timeout) override {
        WindowChange change;
        {
            std::lock_guard g(lock);
            ++change_waits;
            change = window_change;
        }
        if (change == WindowChange::Unchanged)
            std::this_thread::sleep_for(std::chrono::duration<double>(timeout));
        else if (change == WindowChange::Changed)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a game draws one frame at a time
        return change;
    }
    Rect screen_bounds() override {
        record("screen_bounds");
        std::lock_guard g(lock);
        return screen;
    }

    // Accessibility
    bool is_trusted(bool prompt) override {
        record(std::string("is_trusted ") + (prompt ? "prompt" : "no-prompt"));
        return trusted;
    }
    int copy_windows(long long pid, std::vector<AxWindow>& out) override {
        record("copy_windows " + std::to_string(pid));
        std::lock_guard g(lock);
        if (auto e = ax_windows_error.find(pid); e != ax_windows_error.end() && e->second != AX_SUCCESS)
            return e->second;
        out.clear();
        for (const auto& w : window_table)
            if (w.handle != 0 && w.entry.owner_pid == pid) out.push_back(w.handle);
        return AX_SUCCESS;
    }
    int copy_title(AxWindow handle, std::optional<std::string>& title) override {
        record("copy_title " + std::to_string(handle));
        std::lock_guard g(lock);
        auto* w = find(handle);
        if (!w) return AX_ERROR_INVALID_UI_ELEMENT;
        if (w->title_error != AX_SUCCESS) return w->title_error;
        title = w->entry.title;
        return AX_SUCCESS;
    }
    int raise(AxWindow handle) override {
        record("raise " + std::to_string(handle));
        std::lock_guard g(lock);
        auto* w = find(handle);
        if (!w) return AX_ERROR_INVALID_UI_ELEMENT;
        if (w->raise_error != AX_SUCCESS) return w->raise_error;
        // To the front of the list, the others keeping their order.
        const auto it = window_table.begin() + (w - window_table.data());
        std::rotate(window_table.begin(), it, it + 1);
        return AX_SUCCESS;
    }
    int set_size(AxWindow handle, double width, double height) override {
        record("set_size " + std::to_string(handle) + " " + std::to_string(static_cast<long long>(width)) +
               "x" + std::to_string(static_cast<long long>(height)));
        std::lock_guard g(lock);
        auto* w = find(handle);
        if (!w) return AX_ERROR_INVALID_UI_ELEMENT;
        if (w->size_error != AX_SUCCESS) return w->size_error;
        auto& b = bounds_of(*w);
        b.width = width, b.height = height;
        return AX_SUCCESS;
    }
    int set_position(AxWindow handle, double x, double y) override {
        record("set_position " + std::to_string(handle) + " " + std::to_string(static_cast<long long>(x)) +
               "," + std::to_string(static_cast<long long>(y)));
        std::lock_guard g(lock);
        auto* w = find(handle);
        if (!w) return AX_ERROR_INVALID_UI_ELEMENT;
        if (w->position_error != AX_SUCCESS) return w->position_error;
        auto& b = bounds_of(*w);
        b.x = x, b.y = y;
        return AX_SUCCESS;
    }
    bool activate_application(long long pid) override {
        record("activate_application " + std::to_string(pid));
        std::lock_guard g(lock);
        return running_apps.count(pid) > 0;
    }

    // ProcessTable
    std::string process_list_text() override {
        record("process_list_text");
        if (process_source) return process_source();
        std::lock_guard g(lock);
        return process_text;
    }

    // Events
    std::optional<ReferenceEvent> reference_event() override {
        std::lock_guard g(lock);
        ++reference_event_count;
        if (!reference_events_available) return std::nullopt;
        event_clock_ns += 1000;
        return ReferenceEvent{event_clock_ns, cursor};
    }
    std::uint64_t post_to_pid(long long pid, const InputEvent& e) override {
        std::lock_guard g(lock);
        posted.push_back({Route::ToPid, pid, e, now(), thread_name(), std::this_thread::get_id()});
        track_held("to-pid ", e);
        return e.flags;
    }
    std::uint64_t post_system(const InputEvent& e) override {
        std::lock_guard g(lock);
        posted.push_back({Route::System, 0, e, now(), thread_name(), std::this_thread::get_id()});
        track_held("system ", e);
        if (e.type == EventType::MouseMoved) cursor = e.location;
        return e.flags;
    }
    bool has_focus(long long pid) override {
        std::lock_guard g(lock);
        return !focused_pid || *focused_pid == pid;
    }
    void warp_cursor(Point p) override {
        std::lock_guard g(lock);
        calls.push_back("warp_cursor");
        cursor = p;
    }
    std::optional<std::string> key_position_text(int key_code) override {
        record("key_position_text " + std::to_string(key_code));
        std::lock_guard g(lock);
        auto it = layout_text.find(key_code);
        if (it == layout_text.end()) return std::nullopt;
        return it->second;
    }

    // KeyTap: replays the scripted keys, then returns as if the session ended.
    bool run_key_down_tap(const std::function<void(const KeyDown&)>& callback) override {
        record("run_key_down_tap");
        if (key_tap_refused) return false;
        for (const auto& k : scripted_keys) callback(k);
        return true;
    }

  private:
    // Callers hold the lock.
    FakeWindow* find(AxWindow handle) {
        for (auto& w : window_table)
            if (w.handle == handle) return &w;
        return nullptr;
    }
    static BoundsRecord& bounds_of(FakeWindow& w) {
        if (!w.entry.bounds) w.entry.bounds = BoundsRecord{0.0, 0.0, 0.0, 0.0};
        return *w.entry.bounds;
    }
    void track_held(const std::string& route, const InputEvent& e) {
        switch (e.type) {
            case EventType::KeyDown:
                held.insert(route + "key " + std::to_string(e.key_code));
                break;
            case EventType::KeyUp:
                held.erase(route + "key " + std::to_string(e.key_code));
                break;
            case EventType::FlagsChanged:
                if (e.flags & keys::modifier_flag(e.key_code))
                    held.insert(route + "key " + std::to_string(e.key_code));
                else
                    held.erase(route + "key " + std::to_string(e.key_code));
                break;
            case EventType::LeftMouseDown:
                held.insert(route + "button left");
                break;
            case EventType::LeftMouseUp:
                held.erase(route + "button left");
                break;
            case EventType::RightMouseDown:
                held.insert(route + "button right");
                break;
            case EventType::RightMouseUp:
                held.erase(route + "button right");
                break;
            case EventType::MouseMoved:
                break;
        }
    }
    static std::string thread_name() {
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        return name;
    }
    std::chrono::steady_clock::time_point start_;
};

}  // namespace tovak::testing
