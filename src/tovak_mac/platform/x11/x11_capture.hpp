#pragma once
// Window images over one connection: composite redirection so an overlapped window keeps its own pixels,
// read from a pixmap named for the window's current storage, MIT-SHM reads into a segment kept while the size
// stays the same, XGetImage where shared memory fails.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <memory>
#include <optional>
#include <utility>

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
    // A pixmap of ours, freed with the handle. A named pixmap outlives its window, so the free cannot fail.
    class PixmapHandle {
      public:
        PixmapHandle(Display* display, Pixmap pixmap) : display_(display), pixmap_(pixmap) {}
        ~PixmapHandle() {
            if (pixmap_ != None) XFreePixmap(display_, pixmap_);
        }
        PixmapHandle(PixmapHandle&& other) noexcept
            : display_(other.display_), pixmap_(std::exchange(other.pixmap_, None)) {}
        PixmapHandle(const PixmapHandle&) = delete;
        PixmapHandle& operator=(const PixmapHandle&) = delete;
        PixmapHandle& operator=(PixmapHandle&&) = delete;
        Pixmap get() const { return pixmap_; }

      private:
        Display* display_;
        Pixmap pixmap_;
    };
    struct Source {
        PixmapHandle pixmap;
        int width = 0, height = 0;  // the border included
    };

    // The window's off-screen storage as it is now, named so that it keeps its size; nothing when the
    // window has none (no Composite, or not redirected).
    std::optional<Source> window_pixmap(Window window);
    XImage* read_shm(Drawable source, const XWindowAttributes& attrs, int x, int y, int w, int h);

    std::shared_ptr<X11Display> display_;
    CaptureMethod method_;
    bool composite_ = false;
    bool shm_usable_ = false;
    Window redirected_ = None;       // the last window given storage of its own
    std::unique_ptr<ShmImage> shm_;  // reused while size, depth and visual stay the same
};

}  // namespace tovak::platform::x11
