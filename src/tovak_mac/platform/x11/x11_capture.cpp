#include "tovak_mac/platform/x11/x11_capture.hpp"

#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cmath>
#include <cstring>

namespace tovak::platform::x11 {

namespace {

struct ImageDeleter {
    void operator()(XImage* image) const {
        if (image) XDestroyImage(image);
    }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

int channel_shift(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) mask >>= 1, ++shift;
    return shift;
}

int channel_value(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    const unsigned long bits = (pixel & mask) >> channel_shift(mask);
    const unsigned long max = mask >> channel_shift(mask);
    return static_cast<int>((bits * 255 + max / 2) / max);
}

// 32-bit TrueColor in LSB order already is B, G, R, X in memory: one copy. Anything else goes pixel by pixel.
WindowImage to_window_image(XImage* image, const Visual* visual) {
    WindowImage out;
    out.width = static_cast<std::size_t>(image->width);
    out.height = static_cast<std::size_t>(image->height);
    const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && visual &&
                        visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
                        visual->blue_mask == 0xff;
    if (direct) {
        out.bytes_per_row = static_cast<std::size_t>(image->bytes_per_line);
        const auto* data = reinterpret_cast<const std::uint8_t*>(image->data);
        out.bytes.assign(data, data + out.bytes_per_row * out.height);
        return out;
    }
    out.bytes_per_row = out.width * 4;
    out.bytes.resize(out.bytes_per_row * out.height);
    for (int y = 0; y < image->height; ++y) {
        std::uint8_t* row = out.bytes.data() + static_cast<std::size_t>(y) * out.bytes_per_row;
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            row[4 * x + 0] =
                static_cast<std::uint8_t>(channel_value(pixel, visual ? visual->blue_mask : 0xff));
            row[4 * x + 1] =
                static_cast<std::uint8_t>(channel_value(pixel, visual ? visual->green_mask : 0xff00));
            row[4 * x + 2] =
                static_cast<std::uint8_t>(channel_value(pixel, visual ? visual->red_mask : 0xff0000));
            row[4 * x + 3] = 255;
        }
    }
    return out;
}

}  // namespace

// One shared-memory XImage attached to the server; detached, destroyed and removed with the object.
class ShmImage {
  public:
    static std::unique_ptr<ShmImage> create(Display* display, Visual* visual, int depth, int width,
                                            int height) {
        auto shm = std::make_unique<ShmImage>(display, visual, depth, width, height);
        return shm->ok_ ? std::move(shm) : nullptr;
    }
    ~ShmImage() {
        if (attached_) {
            X11ErrorTrap trap(display_);
            XShmDetach(display_, &info_);
        }
        if (image_) {
            image_->data = nullptr;  // the segment is ours to detach, not Xlib's to free
            XDestroyImage(image_);
        }
        if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
        if (info_.shmid >= 0 && !removed_) shmctl(info_.shmid, IPC_RMID, nullptr);
    }
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    bool fits(const Visual* visual, int depth, int width, int height) const {
        return visual_ == visual && depth_ == depth && width_ == width && height_ == height;
    }
    XImage* image() const { return image_; }

    ShmImage(Display* display, Visual* visual, int depth, int width, int height)
        : display_(display), visual_(visual), depth_(depth), width_(width), height_(height) {
        info_.shmid = -1;
        info_.shmaddr = nullptr;
        image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info_,
                                 static_cast<unsigned>(width), static_cast<unsigned>(height));
        if (!image_) return;
        info_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * image_->height,
                             IPC_CREAT | 0600);
        if (info_.shmid < 0) return;
        info_.shmaddr = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        if (info_.shmaddr == reinterpret_cast<char*>(-1)) return;
        image_->data = info_.shmaddr;
        info_.readOnly = False;
        X11ErrorTrap trap(display);
        const Bool sent = XShmAttach(display, &info_);
        attached_ = sent && !trap.failed();
        if (!attached_) return;
        // Marked for removal once attached: the segment disappears with its last user even if we crash.
        shmctl(info_.shmid, IPC_RMID, nullptr);
        removed_ = true;
        ok_ = true;
    }

  private:
    Display* display_;
    const Visual* visual_;
    int depth_, width_, height_;
    XShmSegmentInfo info_{};
    XImage* image_ = nullptr;
    bool attached_ = false, removed_ = false, ok_ = false;
};

X11Capture::X11Capture(std::shared_ptr<X11Display> display, CaptureMethod method)
    : display_(std::move(display)), method_(method) {
    std::lock_guard lock(display_->mutex());
    Display* d = display_->get();
    int event_base = 0, error_base = 0;
    if (XCompositeQueryExtension(d, &event_base, &error_base)) {
        // Refused when a compositing manager holds manual redirection; its windows are redirected already.
        X11ErrorTrap trap(d);
        XCompositeRedirectSubwindows(d, display_->root(), CompositeRedirectAutomatic);
        (void)trap.failed();
    }
    composite_ = XCompositeQueryExtension(d, &event_base, &error_base);
    shm_usable_ = method_ == CaptureMethod::SharedMemory && XShmQueryExtension(d);
}

X11Capture::~X11Capture() {
    std::lock_guard lock(display_->mutex());
    shm_.reset();
}

XImage* X11Capture::read_shm(Drawable source, const XWindowAttributes& attrs, int x, int y, int w, int h) {
    Display* d = display_->get();
    if (!shm_ || !shm_->fits(attrs.visual, attrs.depth, w, h)) {
        shm_.reset();
        shm_ = ShmImage::create(d, attrs.visual, attrs.depth, w, h);
        if (!shm_) {
            // Typically a remote display: stay with XGetImage from now on.
            shm_usable_ = false;
            return nullptr;
        }
    }
    X11ErrorTrap trap(d);
    const Bool ok = XShmGetImage(d, source, shm_->image(), x, y, AllPlanes);
    if (!ok || trap.failed()) return nullptr;
    return shm_->image();
}

std::optional<X11Capture::Source> X11Capture::window_pixmap(Window window) {
    if (!composite_) return std::nullopt;
    Display* d = display_->get();
    if (window != redirected_) {
        // Its own off-screen pixmap, even inside a window manager's frame. Refused when it is redirected
        // already (by us through the root, or by a compositing manager): it has a pixmap then too.
        X11ErrorTrap trap(d);
        XCompositeRedirectWindow(d, window, CompositeRedirectAutomatic);
        (void)trap.failed();
        redirected_ = window;
    }
    X11ErrorTrap trap(d);
    const Pixmap pixmap = XCompositeNameWindowPixmap(d, window);
    Window root = 0;
    int px = 0, py = 0;
    unsigned pw = 0, ph = 0, border = 0, depth = 0;
    const Status got = XGetGeometry(d, pixmap, &root, &px, &py, &pw, &ph, &border, &depth);
    const bool failed = trap.seen();
    if (failed || !got) {
        // Not redirected after all (BadMatch): the window is read directly.
        if (!failed) XFreePixmap(d, pixmap);
        return std::nullopt;
    }
    return Source{PixmapHandle(d, pixmap), static_cast<int>(pw), static_cast<int>(ph)};
}

std::optional<WindowImage> X11Capture::capture(Window window, std::optional<Rect> rect) {
    std::lock_guard lock(display_->mutex());
    Display* d = display_->get();
    // Declared before the trap, so that the pixmap is freed after the trap has settled: the free cannot fail,
    // and freed inside the trap it would cost a round trip on every frame.
    std::optional<Source> source;
    X11ErrorTrap trap(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, window, &attrs) || trap.failed()) return std::nullopt;
    if (attrs.map_state != IsViewable || attrs.c_class != InputOutput) return std::nullopt;

    // Screen points are X pixels: the asked rectangle in window coordinates, cut to the window.
    double x0 = 0, y0 = 0, x1 = attrs.width, y1 = attrs.height;
    if (rect) {
        if (!std::isfinite(rect->x) || !std::isfinite(rect->y) || !std::isfinite(rect->width) ||
            !std::isfinite(rect->height))
            return std::nullopt;
        int root_x = 0, root_y = 0;
        Window child = 0;
        if (!XTranslateCoordinates(d, window, display_->root(), 0, 0, &root_x, &root_y, &child) ||
            trap.failed())
            return std::nullopt;
        x0 = std::max(0.0, std::floor(rect->x) - root_x);
        y0 = std::max(0.0, std::floor(rect->y) - root_y);
        x1 = std::min<double>(attrs.width, std::ceil(rect->x + rect->width) - root_x);
        y1 = std::min<double>(attrs.height, std::ceil(rect->y + rect->height) - root_y);
    }

    // The window's size may change between the requests above and the read: a read of the window itself
    // can then name pixels its storage no longer has, which some servers do not survive. A named pixmap
    // keeps the size it was named with, so the read is cut to that size and can never go past it.
    Drawable drawable = window;
    int offset = 0;
    if (std::optional<Source> named = window_pixmap(window)) source.emplace(std::move(*named));
    if (source) {
        drawable = source->pixmap.get();
        offset = attrs.border_width;  // the pixmap holds the border too
        x1 = std::min<double>(x1, source->width - 2 * offset);
        y1 = std::min<double>(y1, source->height - 2 * offset);
    }
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    const int x = static_cast<int>(x0) + offset, y = static_cast<int>(y0) + offset;
    const int w = static_cast<int>(x1 - x0), h = static_cast<int>(y1 - y0);

    if (shm_usable_) {
        if (XImage* image = read_shm(drawable, attrs, x, y, w, h))
            return to_window_image(image, attrs.visual);
    }
    ImagePtr image(
        XGetImage(d, drawable, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap));
    if (!image || trap.failed()) return std::nullopt;
    return to_window_image(image.get(), attrs.visual);
}

}  // namespace tovak::platform::x11
