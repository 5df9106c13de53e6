#pragma once
// The one platform boundary: small, primitive operations, no policy. The core keeps every rule, default,
// filter and message; a backend only answers and delivers. Absent stays absent. Key codes and modifier flags
// are the home platform's (macOS) codes, named in keys.hpp; other backends map them by key position.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovak::platform {

// ---- window server -------------------------------------------------------------------------------

// A window's rectangle in screen points; each key may be missing.
struct BoundsRecord {
    std::optional<double> x, y, width, height;
    bool operator==(const BoundsRecord&) const = default;
};

// One entry of the on-screen window list, keyed fields optional as the platform gives them.
struct WindowEntry {
    long long number = 0;     // always present
    long long owner_pid = 0;  // always present
    std::optional<std::string> owner_name;
    std::optional<std::string> title;
    std::optional<long long> layer;
    std::optional<BoundsRecord> bounds;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// The image of one window: bytes in memory order B, G, R, A; row r starts at r * bytes_per_row.
struct WindowImage {
    std::size_t width = 0, height = 0, bytes_per_row = 0;
    std::vector<std::uint8_t> bytes;
};

// What a wait for a window to be drawn into found.
enum class WindowChange {
    Changed,    // drawn into since the last wait for it; also the first wait for a window, and a window gone
    Unchanged,  // nothing drawn within the time-out
    Unsupported,  // this window server does not report drawing: read frames without waiting
    Hidden,       // not on screen: unmapped, minimised or hidden by the window manager; said while it lasts
};

class WindowServer {
  public:
    virtual ~WindowServer() = default;
    // Every window now on screen, desktop elements excluded, front to back.
    virtual std::vector<WindowEntry> copy_window_list() = 0;
    // That window alone over the rectangle (the window's own bounds when none), or nothing.
    virtual std::optional<WindowImage> create_window_image(long long window_id, std::optional<Rect> rect) = 0;
    // Waits at most `timeout` seconds for the window to be drawn into. One window is watched at a time: the
    // first wait for another one says Changed at once.
    virtual WindowChange wait_for_change(long long window_id, double timeout) = 0;
    // The rectangle of the screen in screen points: what a posted click can reach.
    virtual Rect screen_bounds() = 0;
};

// ---- accessibility and application activation -----------------------------------------------------

using AxWindow = std::uint64_t;  // opaque handle of one application window
constexpr int AX_SUCCESS = 0;    // every other code is a failure

class Accessibility {
  public:
    virtual ~Accessibility() = default;
    virtual bool is_trusted(bool prompt) = 0;
    // Error code; on success `out` holds the application's windows (possibly none).
    virtual int copy_windows(long long pid, std::vector<AxWindow>& out) = 0;
    // Error code; on success `title` holds the title, or nothing for a null title.
    virtual int copy_title(AxWindow window, std::optional<std::string>& title) = 0;
    virtual int raise(AxWindow window) = 0;
    virtual int set_size(AxWindow window, double width, double height) = 0;
    // Moves the window so that its content's top-left corner is at (x, y), screen points. A window manager
    // carries the move out in its own time, or not at all.
    virtual int set_position(AxWindow window, double x, double y) = 0;
    // Makes the application with that pid the active one; false when no such application runs.
    virtual bool activate_application(long long pid) = 0;
};

// ---- process table ---------------------------------------------------------------------------------

class ProcessTable {
  public:
    virtual ~ProcessTable() = default;
    // One "pid executable-path" line per process; a ChildProcessError when the list cannot be read.
    virtual std::string process_list_text() = 0;
};

// ---- events ----------------------------------------------------------------------------------------

enum class EventType {
    KeyDown,
    KeyUp,
    FlagsChanged,
    MouseMoved,
    LeftMouseDown,
    LeftMouseUp,
    RightMouseDown,
    RightMouseUp
};
enum class MouseButton { Left = 0, Right = 1 };

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// A plain event value: the core fills it in exactly as its rules say; the backend only delivers it.
struct InputEvent {
    EventType type = EventType::KeyDown;
    int key_code = 0;         // macOS virtual key code (ANSI key position)
    std::uint64_t flags = 0;  // macOS event flags
    int autorepeat = 0;
    std::u16string unicode_text;  // key-down only
    Point location;
    MouseButton button = MouseButton::Left;
    int click_state = 0;
    int subtype = 0;
    double pressure = 0.0;
    std::uint64_t timestamp = 0;  // event time in nanoseconds
};

// What an event made without a source carries: the current event time and cursor location.
struct ReferenceEvent {
    std::uint64_t timestamp = 0;
    Point location;
};

class Events {
  public:
    virtual ~Events() = default;
    virtual std::optional<ReferenceEvent> reference_event() = 0;
    // Each returns the event's flags as read back after posting.
    virtual std::uint64_t post_to_pid(long long pid, const InputEvent& event) = 0;
    virtual std::uint64_t post_system(const InputEvent& event) = 0;
    virtual void warp_cursor(Point point) = 0;
    // Lets go of every key and button this backend pressed and has not released.
    virtual void release_held() {}
    // Whether key input goes to a window of that process now (it has the keyboard focus).
    virtual bool has_focus(long long pid) = 0;
    // The text the active keyboard layout types at a key position without modifiers ("q" at the A position
    // under French AZERTY), in UTF-8; nothing when the key types no text there.
    virtual std::optional<std::string> key_position_text(int key_code) = 0;
};

// ---- listen-only key tap -----------------------------------------------------------------------------

struct KeyDown {
    int key_code = 0;         // macOS virtual key code
    std::uint64_t flags = 0;  // macOS event flags (keys::FLAG_CONTROL and the others)
};

class KeyTap {
  public:
    virtual ~KeyTap() = default;
    // Streams key-down events to the callback on the calling thread, for as long as the session lasts.
    // Returns false at once when the system refuses the tap. Never grabs or alters a key.
    virtual bool run_key_down_tap(const std::function<void(const KeyDown&)>& callback) = 0;
};

// ---- the aggregate and its process-wide accessor -------------------------------------------------------

class Desktop {
  public:
    virtual ~Desktop() = default;
    virtual WindowServer& windows() = 0;
    virtual Accessibility& accessibility() = 0;
    virtual ProcessTable& processes() = 0;
    virtual Events& events() = 0;
    virtual KeyTap& key_tap() = 0;
};

// The installed backend. Made on first use by the factory that main sets; tests install a fake instead.
Desktop& desktop();
void install_desktop(std::shared_ptr<Desktop> backend);
void set_desktop_factory(std::function<std::shared_ptr<Desktop>()> factory);
// At the end of the process: the installed backend, if one was made, lets go of what it holds.
void release_held_input();

}  // namespace tovak::platform
