// Both input routes and the cursor, on the shared connection. The system-wide route is XTest. The per-process
// route aims at the target process's own window: many games drop sent (send_event) input, so when that window
// would get the input anyway (it has the keyboard focus, or the pointer is over it at the event's point) the
// event goes through XTest; otherwise it is sent to the window. Key codes arrive as macOS ANSI key positions
// and are mapped by position: whatever the layout, the key at the US position goes out, and a game that
// reads letters gets the layout's letter there.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/platform/keys.hpp"
#include "tovak_mac/platform/x11/x11_display.hpp"
#include "tovak_mac/platform/x11/x11_input.hpp"
#include "tovak_mac/platform/x11/x11_keymap.hpp"

namespace tovak::platform::x11 {

namespace {

constexpr std::array<unsigned, 128> KEYCODES = keymap::mac_to_x_table();

unsigned x_keycode(int mac_key_code) {
    if (mac_key_code < 0 || mac_key_code >= static_cast<int>(KEYCODES.size())) return 0;
    return KEYCODES[static_cast<std::size_t>(mac_key_code)];
}

unsigned x_state(std::uint64_t flags) {
    unsigned state = 0;
    if (flags & keys::FLAG_SHIFT) state |= ShiftMask;
    if (flags & keys::FLAG_ALPHA_SHIFT) state |= LockMask;
    if (flags & keys::FLAG_CONTROL) state |= ControlMask;
    if (flags & keys::FLAG_OPTION) state |= Mod1Mask;
    if (flags & keys::FLAG_COMMAND) state |= Mod4Mask;
    return state;
}

struct XFreeDeleter {
    void operator()(void* p) const {
        if (p) XFree(p);
    }
};

std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

int to_pixel(double v) {
    if (!std::isfinite(v)) return 0;
    return static_cast<int>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

// One key or button transition as X sees it.
struct Transition {
    enum Kind { Key, Button, Motion } kind = Key;
    unsigned code = 0;  // X key code or button number
    bool press = false;
    unsigned state = 0;  // modifier and button state before the transition
    Point point;         // pointer events only
};

// What an event becomes on X; nothing when X has no such key.
std::optional<Transition> transition_of(const InputEvent& e) {
    Transition t;
    switch (e.type) {
        case EventType::KeyDown:
        case EventType::KeyUp:
            t.code = x_keycode(e.key_code);
            t.press = e.type == EventType::KeyDown;
            t.state = x_state(e.flags);
            break;
        case EventType::FlagsChanged: {
            const std::uint64_t mask = keys::modifier_flag(e.key_code);
            t.code = mask ? x_keycode(e.key_code) : 0;
            t.press = (e.flags & mask) != 0;
            // X reports the state from before the key: without the modifier on its press, with it on release.
            t.state = x_state(t.press ? (e.flags & ~mask) : (e.flags | mask));
            break;
        }
        case EventType::MouseMoved:
            t.kind = Transition::Motion;
            t.code = 1;
            t.point = e.location;
            t.state = x_state(e.flags);
            break;
        case EventType::LeftMouseDown:
        case EventType::LeftMouseUp:
        case EventType::RightMouseDown:
        case EventType::RightMouseUp: {
            const bool left = e.type == EventType::LeftMouseDown || e.type == EventType::LeftMouseUp;
            t.kind = Transition::Button;
            t.code = left ? Button1 : Button3;
            t.press = e.type == EventType::LeftMouseDown || e.type == EventType::RightMouseDown;
            t.state = x_state(e.flags) | (t.press ? 0u : (left ? Button1Mask : Button3Mask));
            t.point = e.location;
            break;
        }
    }
    if (t.code == 0) return std::nullopt;
    return t;
}

class X11Events : public Events {
  public:
    explicit X11Events(std::shared_ptr<X11Display> display) : x_(std::move(display)) {
        std::lock_guard lock(x_->mutex());
        Display* d = x_->get();
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        xtest_ = XTestQueryExtension(d, &event_base, &error_base, &major, &minor);
        xres_ = xres_client_ids_supported(d);
        net_wm_pid_ = x_->atom("_NET_WM_PID");
    }

    // Whatever XTest still holds goes up with the backend: nothing pressed here stays pressed.
    ~X11Events() override { release_held(); }

    void release_held() override {
        std::lock_guard lock(x_->mutex());
        Display* d = x_->get();
        X11ErrorTrap trap(d);
        for (unsigned code : keys_down_) XTestFakeKeyEvent(d, code, False, CurrentTime);
        for (unsigned button : buttons_down_) XTestFakeButtonEvent(d, button, False, CurrentTime);
        keys_down_.clear();
        buttons_down_.clear();
        XSync(d, False);
    }

    std::optional<ReferenceEvent> reference_event() override {
        std::lock_guard lock(x_->mutex());
        auto pointer = query_pointer(false);
        if (!pointer) return std::nullopt;
        return ReferenceEvent{monotonic_ns(),
                              Point{static_cast<double>(pointer->x), static_cast<double>(pointer->y)}};
    }

    std::uint64_t post_system(const InputEvent& event) override {
        auto t = transition_of(event);
        if (!t) return event.flags;
        std::lock_guard lock(x_->mutex());
        require_xtest();
        X11ErrorTrap trap(x_->get());
        fake(*t, true);
        XFlush(x_->get());
        return event.flags;
    }

    std::uint64_t post_to_pid(long long pid, const InputEvent& event) override {
        auto t = transition_of(event);
        if (!t) return event.flags;
        std::lock_guard lock(x_->mutex());
        Display* d = x_->get();
        X11ErrorTrap trap(d);
        // A release of what XTest pressed goes the same way, wherever the focus went meanwhile.
        if (!t->press && t->kind != Transition::Motion && held(*t)) {
            fake(*t, false);
            XFlush(d);
            return event.flags;
        }
        // One look at the pointer and the focus serves the choice of the window and of the route: each
        // request waits for the server, which on a busy machine is slow to answer.
        const auto pointer = query_pointer();
        const Window receiver = key_receiver(pointer);
        const auto target = target_window(pid, receiver);
        if (!target) return event.flags;  // no window of that process: nothing can receive it
        if (t->kind == Transition::Key) {
            // The server drops a device release of a key that is not down: a release of what XTest does not
            // hold can only reach the game as a sent event.
            if (xtest_ && receiver && within(receiver, *target) && t->press) {
                fake(*t, false);
            } else {
                send_key(*t, within(receiver, *target) ? receiver : *target, pointer);
            }
        } else {
            const int px = to_pixel(t->point.x), py = to_pixel(t->point.y);
            const bool at_point = pointer && pointer->x == px && pointer->y == py;
            if (xtest_ && t->kind == Transition::Button && at_point && within(pointer->deepest, *target)) {
                fake(*t, false);
            } else {
                send_pointer(*t, *target, px, py);
            }
        }
        XFlush(d);
        return event.flags;
    }

    bool has_focus(long long pid) override {
        std::lock_guard lock(x_->mutex());
        Display* d = x_->get();
        X11ErrorTrap trap(d);
        Window focus = None;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        if (focus == PointerRoot) {
            const auto pointer = query_pointer();
            focus = pointer ? pointer->deepest : None;
        }
        // The focus may sit on any window inside the game's: its nearest ancestor that names a process
        // decides.
        for (int depth = 0; focus != None && focus != x_->root() && depth < 64; ++depth) {
            if (const auto owner = pid_of(focus)) return *owner == pid && !trap.failed();
            focus = parent_of(focus);
        }
        return false;
    }

    void warp_cursor(Point point) override {
        std::lock_guard lock(x_->mutex());
        XWarpPointer(x_->get(), None, x_->root(), 0, 0, 0, 0, to_pixel(point.x), to_pixel(point.y));
        XFlush(x_->get());
    }

    std::optional<std::string> key_position_text(int key_code) override {
        const unsigned code = x_keycode(key_code);
        if (code == 0) return std::nullopt;
        std::lock_guard lock(x_->mutex());
        X11ErrorTrap trap(x_->get());
        auto text = keymap::key_text(x_->get(), code);
        if (trap.failed()) return std::nullopt;
        return text;
    }

  private:
    struct PointerState {
        int x = 0, y = 0;
        Window deepest = None;  // innermost window under the pointer (the root when over no window)
    };

    void require_xtest() const {
        if (!xtest_)
            throw RuntimeError("x11: 显示服务器没有 XTEST 扩展，无法发送系统输入（XTEST extension missing）");
    }

    bool held(const Transition& t) const {
        return t.kind == Transition::Key ? keys_down_.count(t.code) > 0 : buttons_down_.count(t.code) > 0;
    }

    static void note_held(std::set<unsigned>& held, const Transition& t) {
        if (t.press)
            held.insert(t.code);
        else
            held.erase(t.code);
    }

    // `to_point`: a button event first brings the pointer to its point (the system route's clicks aim at a
    // point); otherwise it happens wherever the pointer is, so the user's own moves are never undone.
    void fake(const Transition& t, bool to_point) {
        Display* d = x_->get();
        switch (t.kind) {
            case Transition::Key:
                // Counted first, so the key tap knows this press for ours when it sees it.
                if (t.press) note_injected_press(t.code);
                XTestFakeKeyEvent(d, t.code, t.press, CurrentTime);
                note_held(keys_down_, t);
                break;
            case Transition::Motion:
                XTestFakeMotionEvent(d, DefaultScreen(d), to_pixel(t.point.x), to_pixel(t.point.y),
                                     CurrentTime);
                break;
            case Transition::Button: {
                // A device's button event happens where the pointer is.
                if (to_point) {
                    const int px = to_pixel(t.point.x), py = to_pixel(t.point.y);
                    const auto pointer = query_pointer(false);
                    if (!pointer || pointer->x != px || pointer->y != py)
                        XTestFakeMotionEvent(d, DefaultScreen(d), px, py, CurrentTime);
                }
                XTestFakeButtonEvent(d, t.code, t.press, CurrentTime);
                note_held(buttons_down_, t);
                break;
            }
        }
    }

    // `descend`: also find the innermost window under the pointer, one request per level; without it only
    // the position is asked for.
    std::optional<PointerState> query_pointer(bool descend = true) {
        Display* d = x_->get();
        Window root_ret = None, child = None;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        if (!XQueryPointer(d, x_->root(), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
        PointerState s{rx, ry, x_->root()};
        if (!descend) return s;
        // Descend to the innermost window; a window vanishing on the way just ends the descent.
        for (int depth = 0; child != None && depth < 32; ++depth) {
            s.deepest = child;
            Window next = None;
            if (!XQueryPointer(d, child, &root_ret, &next, &rx, &ry, &wx, &wy, &mask)) break;
            child = next;
        }
        return s;
    }

    // The window that a device key event would go to now.
    Window key_receiver(const std::optional<PointerState>& pointer) {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(x_->get(), &focus, &revert);
        if (focus == None) return None;
        const Window under = pointer ? pointer->deepest : None;
        if (focus == PointerRoot) return under;
        return under != None && within(under, focus) ? under : focus;
    }

    // Whether `w` is `ancestor` or lies inside it.
    bool within(Window w, Window ancestor) {
        for (int depth = 0; w != None && depth < 64; ++depth) {
            if (w == ancestor) return true;
            if (w == x_->root()) return false;
            w = parent_of(w);
        }
        return false;
    }

    // None when the window is gone.
    Window parent_of(Window w) {
        Window root_ret = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x_->get(), w, &root_ret, &parent, &children, &count)) return None;
        if (children) XFree(children);
        return parent;
    }

    std::optional<long long> pid_of(Window w) { return window_pid(x_->get(), w, xres_, net_wm_pid_); }

    // The process's top-level windows (a window manager's frames looked into); of those, the one that has
    // the keyboard now (`receiver`, as key_receiver finds it), else the front-most shown one, else any.
    std::optional<Window> target_window(long long pid, Window receiver) {
        Display* d = x_->get();
        std::vector<Window> found;
        collect(x_->root(), pid, 3, found);
        if (found.empty()) return std::nullopt;
        for (Window w : found)
            if (receiver != None && within(receiver, w)) return w;
        for (auto it = found.rbegin(); it != found.rend(); ++it) {  // stacking order is bottom to top
            XWindowAttributes attrs{};
            if (XGetWindowAttributes(d, *it, &attrs) && attrs.map_state == IsViewable &&
                attrs.c_class == InputOutput)
                return *it;
        }
        return found.back();
    }

    void collect(Window parent, long long pid, int depth, std::vector<Window>& found) {
        Window root_ret = None, parent_ret = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x_->get(), parent, &root_ret, &parent_ret, &children, &count)) return;
        std::unique_ptr<Window, XFreeDeleter> owned(children);
        for (unsigned i = 0; i < count; ++i) {
            const auto owner = pid_of(children[i]);
            if (owner && *owner == pid)
                found.push_back(children[i]);
            else if (depth > 1)
                collect(children[i], pid, depth - 1, found);
        }
    }

    // The fields every sent key, motion and button event shares (their structs name them alike).
    template <class E>
    void address(E& e, int type, Window to, unsigned state) {
        e.type = type;
        e.display = x_->get();
        e.window = to;
        e.root = x_->root();
        e.time = CurrentTime;
        e.state = state;
        e.same_screen = True;
    }

    void send_key(const Transition& t, Window to, const std::optional<PointerState>& pointer) {
        Display* d = x_->get();
        XEvent event{};
        XKeyEvent& k = event.xkey;
        address(k, t.press ? KeyPress : KeyRelease, to, t.state);
        k.subwindow = None;
        if (pointer) {
            k.x_root = pointer->x;
            k.y_root = pointer->y;
            Window child = None;
            XTranslateCoordinates(d, x_->root(), to, pointer->x, pointer->y, &k.x, &k.y, &child);
        }
        k.keycode = t.code;
        XSendEvent(d, to, True, t.press ? KeyPressMask : KeyReleaseMask, &event);
    }

    // A pointer event at a screen point, sent to the innermost window of the target there (the target itself
    // when the point lies outside it), in that window's coordinates.
    void send_pointer(const Transition& t, Window target, int px, int py) {
        Display* d = x_->get();
        Window to = target;
        int x = 0, y = 0;
        Window child = None;
        if (!XTranslateCoordinates(d, x_->root(), target, px, py, &x, &y, &child)) return;
        for (int depth = 0; child != None && depth < 32; ++depth) {
            to = child;
            if (!XTranslateCoordinates(d, x_->root(), to, px, py, &x, &y, &child)) return;
        }
        XEvent event{};
        long mask = 0;
        if (t.kind == Transition::Motion) {
            XMotionEvent& m = event.xmotion;
            address(m, MotionNotify, to, t.state);
            m.x = x, m.y = y, m.x_root = px, m.y_root = py;
            m.is_hint = NotifyNormal;
            mask = PointerMotionMask;
        } else {
            XButtonEvent& b = event.xbutton;
            address(b, t.press ? ButtonPress : ButtonRelease, to, t.state);
            b.x = x, b.y = y, b.x_root = px, b.y_root = py;
            b.button = t.code;
            mask = t.press ? ButtonPressMask : ButtonReleaseMask;
        }
        XSendEvent(d, to, True, mask, &event);
    }

    std::shared_ptr<X11Display> x_;
    bool xtest_ = false;
    bool xres_ = false;
    Atom net_wm_pid_ = None;
    // Keys and buttons pressed through XTest and not yet released; guarded by the display's lock.
    std::set<unsigned> keys_down_;
    std::set<unsigned> buttons_down_;
};

}  // namespace

std::unique_ptr<Events> make_x11_events(std::shared_ptr<X11Display> display) {
    return std::make_unique<X11Events>(std::move(display));
}

}  // namespace tovak::platform::x11
