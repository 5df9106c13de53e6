// capture_window_bgr of a 1139 x 748 window under a real X server (run inside scripts/with-desktop), shared
// memory against XGetImage, and the backend's image alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "support/fake_desktop.hpp"
#include "tovak_mac/desktop/game_window.hpp"
// Xlib's macros must come after the other headers.
#include "tovak_mac/platform/x11/x11_windows.hpp"

namespace {

using namespace tovak;
namespace x11 = tovak::platform::x11;

// The painted window's size, also used for the bounds handed to the capture and for checking the
// width of the frame that comes back.
constexpr int W = 1139, H = 748;

// A painted 1139 x 748 window, half covered by another one, on its own connection.
class Scene {
  public:
    Scene() : display_(std::make_shared<x11::X11Display>()) {
        Display* d = display_->get();
        window_ = make_window(d, 20, 20, W, H);
        // Created after window_, so it is stacked above it. It lies wholly inside and hides 800 *
        // 500 = 400000 of the 851972 pixels, a little under half.
        cover_ = make_window(d, 300, 200, 800, 500);
        XSync(d, False);
        paint(d, window_, W, H, false);
        paint(d, cover_, 800, 500, true);
        // Waits until the server has handled the painting. The capture uses another connection,
        // and requests on different connections have no order between them without this.
        XSync(d, False);
    }
    // The windows go while the connection is still open, since display_ is released only after
    // this body has run.
    ~Scene() {
        XDestroyWindow(display_->get(), cover_);
        XDestroyWindow(display_->get(), window_);
        XSync(display_->get(), False);
    }
    long long id() const { return static_cast<long long>(window_); }
    // Must agree with the position and size given to make_window in the constructor.
    platform::BoundsRecord bounds() const { return {20.0, 20.0, double(W), double(H)}; }

  private:
    // Returns only once the window has been exposed, so the caller can paint it straight away
    // without the drawing being lost.
    static Window make_window(Display* d, int x, int y, int w, int h) {
        Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w),
                                         static_cast<unsigned>(h), 0, 0, 0);
        // Selected before mapping: an Expose sent earlier would not be delivered, and the wait
        // below would block forever.
        XSelectInput(d, win, ExposureMask);
        XMapWindow(d, win);
        XEvent e;
        XWindowEvent(d, win, ExposureMask, &e);  // mapped and shown
        return win;
    }
    // The solid fill is pure green. The other pattern varies only the low byte: at x = 100, y = 10
    // it is (300 + 10) & 0xFF = 54.
    static void paint(Display* d, Window win, int w, int h, bool solid) {
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                pixels[static_cast<std::size_t>(y) * w + x] =
                    solid ? 0x00FF00u : std::uint32_t((x * 3 + y) & 0xFF);
        // The image wraps the vector's memory without copying it, at four bytes per pixel, so a
        // row of the main window is 1139 * 4 = 4556 bytes. Depth 24 must match the window's depth,
        // which it inherits from the root, or XPutImage fails with BadMatch.
        XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(w),
                                     static_cast<unsigned>(h), 32, w * 4);
        GC gc = XCreateGC(d, win, 0, nullptr);
        XPutImage(d, win, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFreeGC(d, gc);
        // XDestroyImage would also free the data, but the vector owns these pixels, so the pointer
        // is cleared first.
        image->data = nullptr;
        XDestroyImage(image);
    }

    std::shared_ptr<x11::X11Display> display_;
    Window window_ = 0, cover_ = 0;
};

// The real window server under the recording fake's other parts (which the capture does not use).
class CaptureDesktop : public tovak::testing::FakeDesktop {
  public:
    // The server gets a connection of its own, separate from the one Scene draws on.
    explicit CaptureDesktop(x11::CaptureMethod method)
        : server_(x11::make_x11_window_server(std::make_shared<x11::X11Display>(), method)) {}
    platform::WindowServer& windows() override { return *server_; }

  private:
    std::unique_ptr<platform::WindowServer> server_;
};

// core selects the whole capture_window_bgr path; otherwise only the backend's image is timed.
// own_rect matters only when core is true.
void run_capture(benchmark::State& state, x11::CaptureMethod method, bool core, bool own_rect = false) {
    // Checked before anything connects to the server, so a run without a display is reported as
    // skipped and leaves no desktop installed.
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs scripts/with-desktop");
        return;
    }
    auto desktop = std::make_shared<CaptureDesktop>(method);
    // Installed globally because capture_window_bgr takes no desktop argument. The reset at the
    // end keeps this one from serving a later benchmark.
    platform::install_desktop(desktop);
    Scene scene;
    for (auto _ : state) {
        if (core) {
            // The fishing loop passes no rectangle: the capture reads the window's own geometry each time.
            auto frame =
                own_rect ? capture_window_bgr(scene.id()) : capture_window_bgr(scene.id(), scene.bounds());
            // The width must equal the window's 1139 pixels, so a frame delivered at another scale
            // counts as a failure too.
            if (!frame || frame->cols != W) state.SkipWithError("no frame");
            benchmark::DoNotOptimize(frame);
        } else {
            // Calls the server directly, leaving out what capture_window_bgr adds on top of it.
            auto image = desktop->windows().create_window_image(
                scene.id(), platform::Rect{20.0, 20.0, double(W), double(H)});
            if (!image) state.SkipWithError("no image");
            benchmark::DoNotOptimize(image);
        }
    }
    platform::install_desktop(nullptr);
}

void BM_capture_window_bgr_shm(benchmark::State& s) {
    run_capture(s, x11::CaptureMethod::SharedMemory, true);
}
void BM_capture_window_bgr_getimage(benchmark::State& s) {
    run_capture(s, x11::CaptureMethod::GetImage, true);
}
void BM_capture_window_bgr_own_rect_shm(benchmark::State& s) {
    // The two flags are core and own_rect: the full path, with no bounds passed in.
    run_capture(s, x11::CaptureMethod::SharedMemory, true, true);
}
// What a bounds refresh per frame would add to a loop iteration: one walk of the window list.
void BM_window_list(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs scripts/with-desktop");
        return;
    }
    auto desktop = std::make_shared<CaptureDesktop>(x11::CaptureMethod::SharedMemory);
    platform::install_desktop(desktop);
    // Puts at least two mapped windows on the display, so the walk has something to find.
    Scene scene;
    for (auto _ : state) {
        auto list = list_visible_windows();
        benchmark::DoNotOptimize(list);
    }
    platform::install_desktop(nullptr);
}
void BM_window_image_shm(benchmark::State& s) {
    run_capture(s, x11::CaptureMethod::SharedMemory, false);
}
void BM_window_image_getimage(benchmark::State& s) {
    run_capture(s, x11::CaptureMethod::GetImage, false);
}

BENCHMARK(BM_capture_window_bgr_shm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_capture_window_bgr_getimage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_capture_window_bgr_own_rect_shm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_window_list)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_window_image_shm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_window_image_getimage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
