#include "tovak_mac/platform/x11/x11_damage.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <utility>

namespace tovak::platform::x11 {

X11DamageWatch::X11DamageWatch(const std::string& name)
    : display_(std::make_unique<X11Display>(name.c_str())) {
    int error_base = 0;
    supported_ = XDamageQueryExtension(display_->get(), &event_base_, &error_base) != 0;
    wm_state_ = display_->atom("WM_STATE");
    net_wm_state_ = display_->atom("_NET_WM_STATE");
}

X11DamageWatch::~X11DamageWatch() {
    unwatch();
}

void X11DamageWatch::unwatch() {
    if (damage_ == None) return;
    X11ErrorTrap trap(display_->get());  // the window, and with it the damage, may be gone already
    XDamageDestroy(display_->get(), damage_);
    XSelectInput(display_->get(), window_, NoEventMask);
    (void)trap.failed();
    damage_ = None;
    window_ = None;
    hidden_ = false;
}

void X11DamageWatch::watch(Window window) {
    unwatch();
    Display* d = display_->get();
    X11ErrorTrap trap(d);
    // NonEmpty: one event when the damaged region stops being empty, none more until it is subtracted, so a
    // game drawing at 60 Hz costs one event per frame the caller asks for, not one per drawing request.
    const Damage damage = XDamageCreate(d, window, XDamageReportNonEmpty);
    // A minimised window draws nothing and is not gone: its map and its state say so.
    XSelectInput(d, window, StructureNotifyMask | PropertyChangeMask);
    if (trap.failed()) return;
    damage_ = damage;
    window_ = window;
    hidden_ = off_screen();
}

bool X11DamageWatch::off_screen() {
    Display* d = display_->get();
    X11ErrorTrap trap(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, window_, &attrs)) return false;  // gone: the caller finds that out
    const bool off = attrs.map_state != IsViewable || window_hidden(d, window_);
    return !trap.failed() && off;
}

WindowChange X11DamageWatch::wait_for_change(Window window, double timeout) {
    if (!supported_) return WindowChange::Unsupported;
    Display* d = display_->get();
    if (window != window_ || damage_ == None) {
        watch(window);
        return hidden_ ? WindowChange::Hidden : WindowChange::Changed;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
    while (true) {
        // Everything queued is read before deciding: a notify that comes after the reset below is news, so
        // nothing may be dropped after it (the region would stay non-empty and never be reported again).
        bool damaged = false, restate = false, gone = false;
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == event_base_ + XDamageNotify) {
                damaged |= reinterpret_cast<const XDamageNotifyEvent&>(event).damage == damage_;
            } else if (event.type == UnmapNotify && event.xunmap.window == window_) {
                hidden_ = true;
            } else if (event.type == DestroyNotify && event.xdestroywindow.window == window_) {
                gone = true;
            } else if ((event.type == MapNotify && event.xmap.window == window_) ||
                       (event.type == PropertyNotify && event.xproperty.window == window_ &&
                        (event.xproperty.atom == wm_state_ || event.xproperty.atom == net_wm_state_))) {
                restate = true;
            }
        }
        if (gone) {
            unwatch();  // the next wait watches anew
            return WindowChange::Changed;
        }
        if (restate) {
            const bool was_hidden = std::exchange(hidden_, off_screen());
            damaged |= was_hidden && !hidden_;  // back on screen: worth a look
        }
        if (damaged) {
            X11ErrorTrap trap(d);
            XDamageSubtract(d, damage_, None, None);
            if (trap.failed()) {
                unwatch();  // the window went; the next wait watches anew
                return WindowChange::Changed;
            }
        }
        if (hidden_) return WindowChange::Hidden;
        if (damaged) return WindowChange::Changed;
        const double left = std::chrono::duration<double>(deadline - clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{ConnectionNumber(d), POLLIN, 0};
        const int ms = static_cast<int>(std::ceil(left * 1000.0));
        if (::poll(&pfd, 1, ms) < 0 && errno != EINTR) break;
        // Events read from the socket only reach the queue through Xlib.
        XEventsQueued(d, QueuedAfterReading);
    }
    // A window that vanished sends no more damage, and its DestroyNotify says so; should that ever not come,
    // a look now and then finds it gone. Not at every wait: a still window waits ten times a second, and the
    // round trip was most of what it cost.
    const auto now = clock::now();
    if (now - looked_at_ < LOOK_EVERY) return WindowChange::Unchanged;
    looked_at_ = now;
    X11ErrorTrap trap(d);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, window_, &attrs) || trap.failed()) {
        unwatch();
        return WindowChange::Changed;
    }
    return WindowChange::Unchanged;
}

}  // namespace tovak::platform::x11
