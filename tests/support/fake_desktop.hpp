#pragma once
// An in-memory desktop for unit tests: real state (windows, stacking, sizes, cursor, pressed keys), scripted
// answers, and a record of every call and event with its route, target and time, in order.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tovak_mac/platform/desktop.hpp"

namespace tovak::testing {

using namespace tovak::platform;

struct FakeAxWindow {
    AxWindow handle = 0;
    std::optional<std::string> title;
    int title_error = AX_SUCCESS;  // code copy_title answers
    int raise_error = AX_SUCCESS;
    int size_error = AX_SUCCESS;
    double width = 0, height = 0;  // set by set_size
};

enum class Route { ToPid, System };

struct PostedEvent {
    Route route;
    long long pid = 0;  // ToPid only
    InputEvent event;
    double time = 0;  // seconds since the fake was made (steady clock)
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
    std::vector<WindowEntry> window_list;
    // Images served per window id; `image_source` wins when set (for replaying frames).
    std::map<long long, WindowImage> images;
    std::function<std::optional<WindowImage>(long long, std::optional<Rect>)> image_source;
    bool trusted = true;
    std::map<long long, std::vector<FakeAxWindow>> ax_windows;  // by pid
    std::map<long long, int> ax_windows_error;                   // by pid
    std::set<long long> running_apps;                             // pids activate_application knows
    std::string process_text;
    std::function<std::string()> process_source;  // wins when set (may throw)
    bool reference_events_available = true;
    Point cursor;
    std::uint64_t event_clock_ns = 1'000'000;
    std::vector<KeyDown> scripted_keys;
    bool key_tap_refused = false;

    // ---- record ----
    std::vector<std::string> calls;  // names in call order, with arguments where they matter
    std::vector<PostedEvent> posted;
    int reference_event_count = 0;

    FakeDesktop() : start_(std::chrono::steady_clock::now()) {}

    WindowServer& windows() override { return *this; }
    Accessibility& accessibility() override { return *this; }
    ProcessTable& processes() override { return *this; }
    Events& events() override { return *this; }
    KeyTap& key_tap() override { return *this; }

    double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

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

    // WindowServer
    std::vector<WindowEntry> copy_window_list() override {
        record("copy_window_list");
        std::lock_guard g(lock);
        return window_list;
    }
    std::optional<WindowImage> create_window_image(long long id, std::optional<Rect> rect) override {
        record("create_window_image " + std::to_string(id));
        std::lock_guard g(lock);
        if (image_source) return image_source(id, rect);
        auto it = images.find(id);
        if (it == images.end()) return std::nullopt;
        return it->second;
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
        for (const auto& w : ax_windows[pid]) out.push_back(w.handle);
        return AX_SUCCESS;
    }
    int copy_title(AxWindow w, std::optional<std::string>& title) override {
        record("copy_title " + std::to_string(w));
        auto* win = find(w);
        if (!win) return -25202;
        if (win->title_error != AX_SUCCESS) return win->title_error;
        title = win->title;
        return AX_SUCCESS;
    }
    int raise(AxWindow w) override {
        record("raise " + std::to_string(w));
        auto* win = find(w);
        return win ? win->raise_error : -25202;
    }
    int set_size(AxWindow w, double width, double height) override {
        record("set_size " + std::to_string(w) + " " + std::to_string(static_cast<long long>(width)) + "x" +
               std::to_string(static_cast<long long>(height)));
        auto* win = find(w);
        if (!win) return -25202;
        if (win->size_error == AX_SUCCESS) win->width = width, win->height = height;
        return win->size_error;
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
        posted.push_back({Route::ToPid, pid, e, now()});
        return e.flags;
    }
    std::uint64_t post_system(const InputEvent& e) override {
        std::lock_guard g(lock);
        posted.push_back({Route::System, 0, e, now()});
        if (e.type == EventType::MouseMoved) cursor = e.location;
        return e.flags;
    }
    void warp_cursor(Point p) override {
        std::lock_guard g(lock);
        calls.push_back("warp_cursor");
        cursor = p;
    }

    // KeyTap: replays the scripted keys, then returns as if the session ended.
    bool run_key_down_tap(const std::function<void(const KeyDown&)>& callback) override {
        record("run_key_down_tap");
        if (key_tap_refused) return false;
        for (const auto& k : scripted_keys) callback(k);
        return true;
    }

private:
    FakeAxWindow* find(AxWindow handle) {
        std::lock_guard g(lock);
        for (auto& [pid, list] : ax_windows)
            for (auto& w : list)
                if (w.handle == handle) return &w;
        return nullptr;
    }
    std::chrono::steady_clock::time_point start_;
};

}  // namespace tovak::testing
