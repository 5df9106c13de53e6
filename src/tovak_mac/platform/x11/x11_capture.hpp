#pragma once
// Window images over one connection: composite redirection so an overlapped window keeps its own pixels,
// MIT-SHM reads into a segment kept while the size stays the same, XGetImage where shared memory fails.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <memory>
#include <optional>

#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/platform/x11/x11_display.hpp"

namespace tovak::platform::x11 {

enum class CaptureMethod {
    SharedMemory,  // MIT-SHM when the server offers it and the segment attaches, else XGetImage
    GetImage,      // always XGetImage (for comparison)
};

class ShmImage;

class X11Capture {
  public:
    X11Capture(std::shared_ptr<X11Display> display, CaptureMethod method);
    ~X11Capture();
    X11Capture(const X11Capture&) = delete;
    X11Capture& operator=(const X11Capture&) = delete;

    // The window alone over `rect` (screen coordinates, clipped to the window) or its whole area; nothing for
    // a window that is gone, unmapped or outside the rectangle. Takes the display lock.
    std::optional<WindowImage> capture(Window window, std::optional<Rect> rect);

  private:
    XImage* read_shm(Window window, const XWindowAttributes& attrs, int x, int y, int w, int h);

    std::shared_ptr<X11Display> display_;
    CaptureMethod method_;
    bool shm_usable_ = false;
    std::unique_ptr<ShmImage> shm_;  // reused while size, depth and visual stay the same
};

}  // namespace tovak::platform::x11
