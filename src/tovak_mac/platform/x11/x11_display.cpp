#include "tovak_mac/platform/x11/x11_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/base/last_words.hpp"

namespace tovak::platform::x11 {

namespace {

thread_local X11ErrorTrap* t_trap = nullptr;

int on_x_error(Display*, XErrorEvent* event) {
    if (t_trap) {
        t_trap->note(event->error_code);
    } else {
        char text[128] = {};
        std::snprintf(text, sizeof text, "x11: unexpected X error %d (request %d)\n", event->error_code,
                      event->request_code);
        (void)!::write(2, text, std::char_traits<char>::length(text));
    }
    return 0;  // never end the process over a protocol error
}

int on_io_error(Display*) {
    // The server is gone: nothing more can be sent or captured. Say so and end at once, after what the
    // running command wants said at its end.
    write_last_words();
    static const char text[] = "x11: 与 X 服务器的连接已断开（X server connection lost）\n";
    (void)!::write(2, text, sizeof text - 1);
    std::_Exit(1);
}

}  // namespace

void install_x11_error_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(on_x_error);
        XSetIOErrorHandler(on_io_error);
    });
}

bool xres_client_ids_supported(Display* d) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XResQueryExtension(d, &event_base, &error_base) && XResQueryVersion(d, &major, &minor) &&
           (major > 1 || (major == 1 && minor >= 2));
}

std::optional<long long> window_pid(Display* d, Window w, bool xres, Atom net_wm_pid) {
    if (xres) {
        XResClientIdSpec client{w, XRES_CLIENT_ID_PID_MASK};
        long num = 0;
        XResClientIdValue* ids = nullptr;
        if (XResQueryClientIds(d, 1, &client, &num, &ids) == Success) {
            std::optional<long long> pid;
            // XResGetClientPid gives -1 for an id that is not a process id.
            for (long i = 0; i < num; ++i)
                if (const pid_t p = XResGetClientPid(&ids[i]); p > 0) pid = p;
            XResClientIdsDestroy(num, ids);
            if (pid) return pid;
        }
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success)
        return std::nullopt;
    std::optional<long long> pid;
    if (type == XA_CARDINAL && format == 32 && count >= 1 && data) {
        const unsigned long value = reinterpret_cast<const unsigned long*>(data)[0];
        if (value > 0) pid = static_cast<long long>(value);
    }
    if (data) XFree(data);
    return pid;
}

bool window_hidden(Display* d, Window w) {
    // Interned once per connection by Xlib's own cache after the first call.
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    const Atom net_wm_state = XInternAtom(d, "_NET_WM_STATE", False);
    const Atom hidden = XInternAtom(d, "_NET_WM_STATE_HIDDEN", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool off = false;
    if (XGetWindowProperty(d, w, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        off = format == 32 && count >= 1 && reinterpret_cast<const unsigned long*>(data)[0] == IconicState;
        XFree(data);
        data = nullptr;
    }
    if (off) return true;
    if (XGetWindowProperty(d, w, net_wm_state, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        const auto* atoms = reinterpret_cast<const unsigned long*>(data);
        off = format == 32 && std::find(atoms, atoms + count, hidden) != atoms + count;
        XFree(data);
    }
    return off;
}

X11Display::X11Display(const char* name) {
    install_x11_error_handlers();
    const char* env = name ? name : std::getenv("DISPLAY");
    name_ = env ? env : "";
    display_ = XOpenDisplay(name);
    if (!display_)
        throw RuntimeError("x11: 无法打开显示 '" + name_ + "'（cannot open display; is DISPLAY set?）");
}

X11Display::~X11Display() {
    if (display_) XCloseDisplay(display_);
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display), outer_(t_trap) {
    t_trap = this;
}

namespace {

// A round trip only where one is owed: once the server has answered the last request sent (a request with a
// reply was the last), every error of the requests before it has come in and been noted.
void settle(Display* d) {
    if (LastKnownRequestProcessed(d) < NextRequest(d) - 1) XSync(d, False);
}

}  // namespace

X11ErrorTrap::~X11ErrorTrap() {
    settle(display_);
    t_trap = outer_;
}

bool X11ErrorTrap::failed() {
    settle(display_);
    return error_code_ != 0;
}

namespace {
std::array<std::atomic<int>, 256> g_injected_presses{};
}  // namespace

void note_injected_press(unsigned keycode) {
    if (keycode < g_injected_presses.size()) g_injected_presses[keycode].fetch_add(1);
}

bool take_injected_press(unsigned keycode) {
    if (keycode >= g_injected_presses.size()) return false;
    auto& pending = g_injected_presses[keycode];
    int now = pending.load();
    while (now > 0)
        if (pending.compare_exchange_weak(now, now - 1)) return true;
    return false;
}

void forget_injected_presses() {
    for (auto& pending : g_injected_presses) pending.store(0);
}

}  // namespace tovak::platform::x11
