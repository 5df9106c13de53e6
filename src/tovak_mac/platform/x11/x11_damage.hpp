#pragma once
// Waiting for a window to be drawn into, by the DAMAGE extension, on a connection of its own so that a wait
// never holds the shared connection's lock and no other caller reads its events.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <chrono>
#include <memory>

#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/platform/x11/x11_display.hpp"

namespace tovak::platform::x11 {

class X11DamageWatch {
  public:
    // Opens its own connection to the display `name`; without the extension every wait is Unsupported.
    explicit X11DamageWatch(const std::string& name);
    ~X11DamageWatch();
    X11DamageWatch(const X11DamageWatch&) = delete;
    X11DamageWatch& operator=(const X11DamageWatch&) = delete;

    // One window is watched at a time: asking for another moves the watch, and its first wait says Changed
    // at once (nothing of it has been read yet). A window that is gone says Changed too, so that the caller
    // looks and finds it gone. A window that is unmapped, minimised or hidden says Hidden, at once and for
    // as long as it stays so; coming back on screen counts as a change.
    WindowChange wait_for_change(Window window, double timeout);

  private:
    void watch(Window window);
    bool off_screen();
    void unwatch();

    std::unique_ptr<X11Display> display_;
    bool supported_ = false;
    int event_base_ = 0;
    Window window_ = None;
    Damage damage_ = None;
    bool hidden_ = false;
    static constexpr std::chrono::seconds LOOK_EVERY{1};
    std::chrono::steady_clock::time_point looked_at_{};  // when the window was last looked for
    Atom wm_state_ = None, net_wm_state_ = None;
};

}  // namespace tovak::platform::x11
