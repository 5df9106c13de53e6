#include "tovak_mac/platform/x11/x11_damage.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cmath>

namespace tovak::platform::x11 {

X11DamageWatch::X11DamageWatch(const std::string& name)
    : display_(std::make_unique<X11Display>(name.c_str())) {
    int error_base = 0;
    supported_ = XDamageQueryExtension(display_->get(), &event_base_, &error_base) != 0;
}

X11DamageWatch::~X11DamageWatch() {
    unwatch();
}

void X11DamageWatch::unwatch() {
    if (damage_ == None) return;
    X11ErrorTrap trap(display_->get());  // the window, and with it the damage, may be gone already
    XDamageDestroy(display_->get(), damage_);
    (void)trap.failed();
    damage_ = None;
    window_ = None;
}

void X11DamageWatch::watch(Window window) {
    unwatch();
    X11ErrorTrap trap(display_->get());
    // NonEmpty: one event when the damaged region stops being empty, none more until it is subtracted, so a
    // game drawing at 60 Hz costs one event per frame the caller asks for, not one per drawing request.
    const Damage damage = XDamageCreate(display_->get(), window, XDamageReportNonEmpty);
    if (trap.failed()) return;
    damage_ = damage;
    window_ = window;
}

WindowChange X11DamageWatch::wait_for_change(Window window, double timeout) {
    if (!supported_) return WindowChange::Unsupported;
    Display* d = display_->get();
    if (window != window_ || damage_ == None) {
        watch(window);
        return WindowChange::Changed;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
    while (true) {
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type != event_base_ + XDamageNotify) continue;
            const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
            if (notify.damage != damage_) continue;
            // What queued meanwhile is the same news; a notify that comes after the reset below is not, so
            // nothing may be dropped after it: the region would stay non-empty and never be reported again.
            while (XPending(d) > 0) XNextEvent(d, &event);
            X11ErrorTrap trap(d);
            XDamageSubtract(d, damage_, None, None);
            if (trap.failed()) unwatch();  // the window went; the next wait watches anew
            return WindowChange::Changed;
        }
        const double left = std::chrono::duration<double>(deadline - clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{ConnectionNumber(d), POLLIN, 0};
        const int ms = static_cast<int>(std::ceil(left * 1000.0));
        if (::poll(&pfd, 1, ms) < 0 && errno != EINTR) break;
        // Events read from the socket only reach the queue through Xlib.
        XEventsQueued(d, QueuedAfterReading);
    }
    // A window that vanished sends no more damage: check it is still there before saying nothing changed.
    X11ErrorTrap trap(d);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, window_, &attrs) || trap.failed()) {
        unwatch();
        return WindowChange::Changed;
    }
    return WindowChange::Unchanged;
}

}  // namespace tovak::platform::x11
