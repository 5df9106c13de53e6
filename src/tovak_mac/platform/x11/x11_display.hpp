#pragma once
// RAII for one Xlib connection, and a guard that turns X errors of a block into results.
#include <X11/Xlib.h>

#include <mutex>
#include <optional>
#include <string>

namespace tovak::platform::x11 {

class X11Display {
  public:
    // Opens the display (nullptr: $DISPLAY); a RuntimeError "x11: ..." when it cannot be opened.
    explicit X11Display(const char* name = nullptr);
    ~X11Display();
    X11Display(const X11Display&) = delete;
    X11Display& operator=(const X11Display&) = delete;

    Display* get() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }
    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }
    const std::string& name() const { return name_; }
    // Held by whoever talks over this connection from more than one thread.
    std::recursive_mutex& mutex() const { return mutex_; }

  private:
    Display* display_ = nullptr;
    std::string name_;
    mutable std::recursive_mutex mutex_;
};

// Captures the X errors raised on this thread while it lives (syncing first when asked), so that a window
// that vanished mid-call gives a failed result instead of ending the process.
class X11ErrorTrap {
  public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // XSync (unless the server has answered every request sent), then whether any error arrived inside the
    // block.
    bool failed();
    // Whether an error has arrived so far: after a request with a reply, every earlier request's error has.
    bool seen() const { return error_code_ != 0; }
    int error_code() const { return error_code_; }

    // Called by the process-wide handler.
    void note(int code) {
        if (error_code_ == 0) error_code_ = code;
    }

  private:
    Display* display_;
    X11ErrorTrap* outer_;
    int error_code_ = 0;
};

// Installs the process-wide X error and I/O error handlers once (also done by X11Display).
void install_x11_error_handlers();

// Whether the server names a window's client process (X-Resource 1.2 or later).
bool xres_client_ids_supported(Display* d);

// The process that owns a window: the server's word when it can give it, else the window's _NET_WM_PID,
// which the client sets itself. Callers hold the display lock.
std::optional<long long> window_pid(Display* d, Window w, bool xres, Atom net_wm_pid);

// Whether the window manager keeps the window off the screen: minimised (WM_STATE IconicState) or hidden
// (_NET_WM_STATE_HIDDEN). Callers hold the display lock and trap errors.
bool window_hidden(Display* d, Window w);

// Key presses this process is injecting through XTest and its key tap has not seen yet, per X key code:
// counted before each fake press, taken by the tap when that press comes back through XRecord, so that the
// bot's own keys never count as the user's.
void note_injected_press(unsigned keycode);
// True, and one fewer pending, when a press of this key code is ours.
bool take_injected_press(unsigned keycode);
// Forgets every pending press (a tap starting now cannot see them any more).
void forget_injected_presses();

}  // namespace tovak::platform::x11
