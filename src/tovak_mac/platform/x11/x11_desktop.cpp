/*
 * Ties the X11 parts into one Desktop: the constructor opens the shared connection and hands it to
 * the factories, and the accessors lend references that stay valid only while the aggregate lives.
 */
#include "tovak_mac/platform/x11/x11_desktop.hpp"

#include <memory>

#include "tovak_mac/platform/proc/proc_process_table.hpp"
#include "tovak_mac/platform/x11/x11_display.hpp"
#include "tovak_mac/platform/x11/x11_input.hpp"
#include "tovak_mac/platform/x11/x11_keytap.hpp"
#include "tovak_mac/platform/x11/x11_windows.hpp"

namespace tovak::platform::x11 {

namespace {

// Windows, accessibility and input share one connection (guarded by its mutex); the key tap opens its own;
// the process table reads /proc.
class X11Desktop : public Desktop {
  public:
    // Members initialise in declaration order, so display_ must stay declared first: the later
    // factories take its pointer or its name.
    X11Desktop()
        : display_(std::make_shared<X11Display>()),
          windows_(make_x11_window_server(display_)),
          accessibility_(make_x11_accessibility(display_)),
          processes_(proc::make_proc_process_table()),
          events_(make_x11_events(display_)),
          key_tap_(make_x11_key_tap(display_->name())) {}

    WindowServer& windows() override { return *windows_; }
    Accessibility& accessibility() override { return *accessibility_; }
    ProcessTable& processes() override { return *processes_; }
    Events& events() override { return *events_; }
    KeyTap& key_tap() override { return *key_tap_; }

  private:
    std::shared_ptr<X11Display> display_;
    std::unique_ptr<WindowServer> windows_;
    std::unique_ptr<Accessibility> accessibility_;
    std::unique_ptr<ProcessTable> processes_;
    // Its destructor releases keys and buttons still held through XTest, over the connection its
    // own shared pointer keeps open.
    std::unique_ptr<Events> events_;
    std::unique_ptr<KeyTap> key_tap_;
};

}  // namespace

// Each call builds a separate backend with its own connection.
std::shared_ptr<Desktop> make_x11_desktop() {
    return std::make_shared<X11Desktop>();
}

}  // namespace tovak::platform::x11
