// Window list and accessibility (trust, an application's windows, titles, raise, resize, activate), on the
// shared connection. Every X call that may touch a vanished window runs inside an X11ErrorTrap, under the
// connection's lock.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <string_view>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/platform/proc/proc_process_table.hpp"
#include "tovak_mac/platform/x11/x11_damage.hpp"
#include "tovak_mac/platform/x11/x11_windows.hpp"

namespace tovak::platform::x11 {

namespace {

// Layers as the window list reports them: 0 is a normal application window.
constexpr long long LAYER_NORMAL = 0;
constexpr long long LAYER_DOCK = 20;
constexpr long long LAYER_POPUP = 101;  // override-redirect: menus, tooltips, pop-ups
constexpr long long LAYER_DESKTOP = -2147483623;

// Accessibility-style result codes.
constexpr int AX_FAILURE = -25200;
constexpr int AX_ILLEGAL_ARGUMENT = -25201;
constexpr int AX_INVALID_ELEMENT = -25202;
constexpr int AX_CANNOT_COMPLETE = -25204;

struct XFreeDeleter {
    void operator()(void* p) const {
        if (p) XFree(p);
    }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    XPtr<unsigned char> data;
};

std::optional<Property> get_property(Display* d, Window w, Atom name, Atom type = AnyPropertyType) {
    Property p;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &p.type, &p.format, &p.count, &after,
                           &data) != Success) {
        return std::nullopt;
    }
    p.data.reset(data);
    if (p.type == None) return std::nullopt;
    return p;
}

std::vector<Window> get_window_list(Display* d, Window w, Atom name) {
    std::vector<Window> out;
    auto p = get_property(d, w, name, XA_WINDOW);
    if (!p || p->format != 32 || !p->data) return out;
    const auto* ids = reinterpret_cast<const unsigned long*>(p->data.get());  // format 32 arrives as longs
    out.assign(ids, ids + p->count);
    return out;
}

std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Text up to the first NUL (list properties separate their items with NULs).
std::string first_item(const unsigned char* data, unsigned long count) {
    const char* begin = reinterpret_cast<const char*>(data);
    return std::string(begin, std::find(begin, begin + count, '\0'));
}

class Atoms {
  public:
    explicit Atoms(const X11Display& x)
        : wm_state(x.atom("WM_STATE")),
          net_client_list_stacking(x.atom("_NET_CLIENT_LIST_STACKING")),
          net_supporting_wm_check(x.atom("_NET_SUPPORTING_WM_CHECK")),
          net_active_window(x.atom("_NET_ACTIVE_WINDOW")),
          net_moveresize_window(x.atom("_NET_MOVERESIZE_WINDOW")),
          net_wm_name(x.atom("_NET_WM_NAME")),
          net_wm_pid(x.atom("_NET_WM_PID")),
          net_wm_window_type(x.atom("_NET_WM_WINDOW_TYPE")),
          type_dock(x.atom("_NET_WM_WINDOW_TYPE_DOCK")),
          type_desktop(x.atom("_NET_WM_WINDOW_TYPE_DESKTOP")),
          utf8_string(x.atom("UTF8_STRING")) {}
    Atom wm_state, net_client_list_stacking, net_supporting_wm_check, net_active_window,
        net_moveresize_window, net_wm_name, net_wm_pid, net_wm_window_type, type_dock, type_desktop,
        utf8_string;
};

// Reads windows on the shared connection. Callers hold the display lock.
class Reader {
  public:
    explicit Reader(std::shared_ptr<X11Display> display) : x_(std::move(display)), atoms_(locked_atoms(*x_)) {
        std::lock_guard lock(x_->mutex());
        xres_ = xres_client_ids_supported(x_->get());
    }

    Display* d() const { return x_->get(); }
    X11Display& x() const { return *x_; }
    const Atoms& atoms() const { return atoms_; }

    // A window manager that answers EWMH requests: the check window names itself.
    bool wm_running() {
        X11ErrorTrap trap(d());
        auto check = get_window_list(d(), x_->root(), atoms_.net_supporting_wm_check);
        if (check.empty()) return false;
        auto self = get_window_list(d(), check.front(), atoms_.net_supporting_wm_check);
        return !trap.failed() && !self.empty() && self.front() == check.front();
    }

    struct Candidate {
        Window window;
        bool override_redirect;
    };

    // Top-level client windows, front to back.
    std::vector<Candidate> clients() {
        std::vector<Candidate> out;
        if (wm_running()) {
            X11ErrorTrap trap(d());
            auto stacking = get_window_list(d(), x_->root(), atoms_.net_client_list_stacking);
            (void)trap.failed();
            if (!stacking.empty()) {
                for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) out.push_back({*it, false});
                return out;
            }
        }
        X11ErrorTrap trap(d());
        Window root_ret = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d(), x_->root(), &root_ret, &parent, &children, &count)) return out;
        XPtr<Window> owned(children);
        for (unsigned int i = count; i-- > 0;) {
            const Window top = children[i];
            XWindowAttributes attrs{};
            if (!XGetWindowAttributes(d(), top, &attrs)) continue;
            // A window manager's frame holds the client (the window with WM_STATE); without one, the
            // top-level window is the client itself.
            const Window client = find_client(top, 3).value_or(top);
            out.push_back({client, attrs.override_redirect != 0});
        }
        (void)trap.failed();
        return out;
    }

    bool has_wm_state(Window w) {
        auto p = get_property(d(), w, atoms_.wm_state);
        return p.has_value();
    }

    std::optional<long long> pid_of(Window w) { return window_pid(d(), w, xres_, atoms_.net_wm_pid); }

    std::optional<std::string> title_of(Window w) {
        if (auto p = get_property(d(), w, atoms_.net_wm_name, atoms_.utf8_string); p && p->format == 8)
            return p->data ? first_item(p->data.get(), p->count) : std::string();
        XTextProperty text{};
        if (!XGetTextProperty(d(), w, &text, XA_WM_NAME)) return std::nullopt;
        XPtr<unsigned char> owned(text.value);
        if (!text.value || text.format != 8) return std::string();
        if (text.encoding == XA_STRING) return latin1_to_utf8(first_item(text.value, text.nitems));
        if (text.encoding == atoms_.utf8_string) return first_item(text.value, text.nitems);
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(d(), &text, &list, &count) >= Success && list) {
            std::string out = count > 0 && list[0] ? list[0] : "";
            XFreeStringList(list);
            return out;
        }
        return first_item(text.value, text.nitems);
    }

    std::optional<std::string> owner_of(Window w, std::optional<long long> pid) {
        XClassHint hint{};
        if (XGetClassHint(d(), w, &hint)) {
            std::string cls = hint.res_class ? hint.res_class : "";
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            if (!cls.empty()) return cls;
        }
        if (pid) return proc::process_name(*pid);
        return std::nullopt;
    }

    long long layer_of(Window w, bool override_redirect) {
        if (override_redirect) return LAYER_POPUP;
        auto p = get_property(d(), w, atoms_.net_wm_window_type, XA_ATOM);
        if (p && p->format == 32 && p->data) {
            const auto* types = reinterpret_cast<const unsigned long*>(p->data.get());
            for (unsigned long i = 0; i < p->count; ++i) {
                if (types[i] == atoms_.type_dock) return LAYER_DOCK;
                if (types[i] == atoms_.type_desktop) return LAYER_DESKTOP;
            }
        }
        return LAYER_NORMAL;
    }

    // The client windows of a process that it shows or keeps managed (iconic ones too), front to back.
    std::vector<Window> windows_of_pid(long long pid) {
        std::vector<Window> out;
        const bool ewmh = wm_running();
        for (const auto& c : clients()) {
            X11ErrorTrap trap(d());
            XWindowAttributes attrs{};
            if (!XGetWindowAttributes(d(), c.window, &attrs) || attrs.c_class != InputOutput) continue;
            if (c.override_redirect) continue;
            const bool shown = attrs.map_state == IsViewable || (ewmh && has_wm_state(c.window));
            if (!shown) continue;
            auto owner = pid_of(c.window);
            if (trap.failed()) continue;
            if (owner && *owner == pid) out.push_back(c.window);
        }
        return out;
    }

  private:
    static Atoms locked_atoms(const X11Display& x) {
        std::lock_guard lock(x.mutex());
        return Atoms(x);
    }

    std::optional<Window> find_client(Window w, int depth) {
        if (has_wm_state(w)) return w;
        if (depth == 0) return std::nullopt;
        Window root_ret = 0, parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d(), w, &root_ret, &parent, &children, &count)) return std::nullopt;
        XPtr<Window> owned(children);
        for (unsigned int i = count; i-- > 0;)
            if (auto found = find_client(children[i], depth - 1)) return found;
        return std::nullopt;
    }

    std::shared_ptr<X11Display> x_;
    Atoms atoms_;
    bool xres_ = false;
};

class X11WindowServer : public WindowServer {
  public:
    X11WindowServer(std::shared_ptr<X11Display> display, CaptureMethod method)
        : display_name_(display->name()), reader_(display), capture_(display, method) {}

    std::vector<WindowEntry> copy_window_list() override {
        std::lock_guard lock(reader_.x().mutex());
        Display* d = reader_.d();
        std::vector<WindowEntry> out;
        for (const auto& c : reader_.clients()) {
            X11ErrorTrap trap(d);
            XWindowAttributes attrs{};
            if (!XGetWindowAttributes(d, c.window, &attrs)) continue;
            if (attrs.map_state != IsViewable || attrs.c_class != InputOutput) continue;
            // A manager may keep a minimised window mapped: it is not on screen all the same.
            if (window_hidden(d, c.window)) continue;
            int x = 0, y = 0;
            Window child = 0;
            if (!XTranslateCoordinates(d, c.window, reader_.x().root(), 0, 0, &x, &y, &child)) continue;
            WindowEntry e;
            e.number = static_cast<long long>(c.window);
            const auto pid = reader_.pid_of(c.window);
            e.owner_pid = pid.value_or(0);
            e.owner_name = reader_.owner_of(c.window, pid);
            e.title = reader_.title_of(c.window);
            e.layer = reader_.layer_of(c.window, c.override_redirect);
            e.bounds = BoundsRecord{x, y, attrs.width, attrs.height};
            // A window that vanished while it was being read is simply not on screen any more.
            if (trap.failed()) continue;
            out.push_back(std::move(e));
        }
        return out;
    }

    std::optional<WindowImage> create_window_image(long long window_id, std::optional<Rect> rect) override {
        if (window_id <= 0 || window_id > 0x1FFFFFFF) return std::nullopt;  // not an X resource id
        return capture_.capture(static_cast<Window>(window_id), rect);
    }

    WindowChange wait_for_change(long long window_id, double timeout) override {
        if (window_id <= 0 || window_id > 0x1FFFFFFF) return WindowChange::Changed;  // let the capture say so
        std::lock_guard lock(damage_lock_);
        // Its connection opens on the first wait: a command that never waits never opens it.
        if (!damage_) damage_ = std::make_unique<X11DamageWatch>(display_name_);
        return damage_->wait_for_change(static_cast<Window>(window_id), timeout);
    }

    // The root window's size: XTest clamps a pointer motion to it.
    Rect screen_bounds() override {
        std::lock_guard lock(reader_.x().mutex());
        Display* d = reader_.d();
        const int screen = DefaultScreen(d);
        return Rect{0, 0, static_cast<double>(DisplayWidth(d, screen)),
                    static_cast<double>(DisplayHeight(d, screen))};
    }

  private:
    std::string display_name_;
    Reader reader_;
    X11Capture capture_;
    std::mutex damage_lock_;
    std::unique_ptr<X11DamageWatch> damage_;
};

bool process_exists(long long pid) {
    if (pid <= 0 || pid > 0x3FFFFFFF) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

int code_for(int x_error) {
    return x_error == BadWindow ? AX_INVALID_ELEMENT : AX_FAILURE;
}

class X11Accessibility : public Accessibility {
  public:
    explicit X11Accessibility(std::shared_ptr<X11Display> display) : reader_(std::move(display)) {}

    bool is_trusted(bool /*prompt: nothing to ask for here*/) override {
        std::lock_guard lock(reader_.x().mutex());
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        return XTestQueryExtension(reader_.d(), &event_base, &error_base, &major, &minor);
    }

    int copy_windows(long long pid, std::vector<AxWindow>& out) override {
        if (!process_exists(pid)) return AX_CANNOT_COMPLETE;
        std::lock_guard lock(reader_.x().mutex());
        out.clear();
        for (Window w : reader_.windows_of_pid(pid)) out.push_back(static_cast<AxWindow>(w));
        return AX_SUCCESS;
    }

    int copy_title(AxWindow window, std::optional<std::string>& title) override {
        std::lock_guard lock(reader_.x().mutex());
        X11ErrorTrap trap(reader_.d());
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(reader_.d(), static_cast<Window>(window), &attrs))
            return AX_INVALID_ELEMENT;
        auto text = reader_.title_of(static_cast<Window>(window));
        if (trap.failed()) return code_for(trap.error_code());
        title = std::move(text);
        return AX_SUCCESS;
    }

    int raise(AxWindow window) override {
        std::lock_guard lock(reader_.x().mutex());
        const bool wm = reader_.wm_running();
        Display* d = reader_.d();
        const Window w = static_cast<Window>(window);
        X11ErrorTrap trap(d);
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(d, w, &attrs)) return AX_INVALID_ELEMENT;
        XRaiseWindow(d, w);
        if (wm) {
            send_active_window(w);
        } else if (attrs.map_state == IsViewable) {
            XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
        }
        if (trap.failed()) return code_for(trap.error_code());
        return AX_SUCCESS;
    }

    int set_size(AxWindow window, double width, double height) override {
        if (!(width >= 1 && width <= 32767 && height >= 1 && height <= 32767)) return AX_ILLEGAL_ARGUMENT;
        std::lock_guard lock(reader_.x().mutex());
        X11ErrorTrap trap(reader_.d());
        XResizeWindow(reader_.d(), static_cast<Window>(window), static_cast<unsigned>(std::lround(width)),
                      static_cast<unsigned>(std::lround(height)));
        if (trap.failed()) return code_for(trap.error_code());
        return AX_SUCCESS;
    }

    int set_position(AxWindow window, double x, double y) override {
        if (!(std::abs(x) <= 32767 && std::abs(y) <= 32767)) return AX_ILLEGAL_ARGUMENT;
        std::lock_guard lock(reader_.x().mutex());
        Display* d = reader_.d();
        const Window w = static_cast<Window>(window);
        X11ErrorTrap trap(d);
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(d, w, &attrs)) return AX_INVALID_ELEMENT;
        if (reader_.wm_running()) {
            // A managed window sits in the manager's frame: ask the manager, with static gravity, so that
            // (x, y) is where the content goes, whatever the frame around it.
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = w;
            event.xclient.message_type = reader_.atoms().net_moveresize_window;
            event.xclient.format = 32;
            event.xclient.data.l[0] = StaticGravity | (1L << 8) | (1L << 9) | (2L << 12);  // x, y; a pager
            event.xclient.data.l[1] = std::lround(x);
            event.xclient.data.l[2] = std::lround(y);
            XSendEvent(d, reader_.x().root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
        } else {
            XMoveWindow(d, w, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
        }
        if (trap.failed()) return code_for(trap.error_code());
        return AX_SUCCESS;
    }

    bool activate_application(long long pid) override {
        if (!process_exists(pid)) return false;
        std::lock_guard lock(reader_.x().mutex());
        auto windows = reader_.windows_of_pid(pid);
        if (windows.empty()) return false;  // a process without windows is no application to activate
        X11ErrorTrap trap(reader_.d());
        if (reader_.wm_running()) {
            send_active_window(windows.front());
        } else {
            XWindowAttributes attrs{};
            if (XGetWindowAttributes(reader_.d(), windows.front(), &attrs) && attrs.map_state == IsViewable)
                XSetInputFocus(reader_.d(), windows.front(), RevertToPointerRoot, CurrentTime);
        }
        (void)trap.failed();
        return true;
    }

  private:
    void send_active_window(Window w) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = reader_.atoms().net_active_window;
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            2;  // a pager's request: window managers honour it without focus stealing checks
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(reader_.d(), reader_.x().root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
                   &event);
    }

    Reader reader_;
};

}  // namespace

std::unique_ptr<WindowServer> make_x11_window_server(std::shared_ptr<X11Display> display,
                                                     CaptureMethod method) {
    return std::make_unique<X11WindowServer>(std::move(display), method);
}

std::unique_ptr<WindowServer> make_x11_window_server(std::shared_ptr<X11Display> display) {
    return make_x11_window_server(std::move(display), CaptureMethod::SharedMemory);
}

std::unique_ptr<Accessibility> make_x11_accessibility(std::shared_ptr<X11Display> display) {
    return std::make_unique<X11Accessibility>(std::move(display));
}

}  // namespace tovak::platform::x11
