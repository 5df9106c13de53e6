// A window of the tests' own: `korvel_window TITLE WIDTH HEIGHT [--print-keys]`. It shows the test pattern,
// redraws it on every exposure, prints "ready <window id>" once mapped and, with --print-keys, "key <keycode>
// <state>" for every key press it receives (to show that the global listener leaves the keys to it).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pattern.hpp"

namespace {

// Shows a fixed picture in one X window and reports on standard output, in a loop without an exit
// of its own, so the process runs until something outside ends it. main sets the title, process id
// and class, selects events, maps the window and then blocks in XNextEvent. draw rebuilds the
// whole picture from window_pattern at the size given on the command line, which later resizes do
// not change.
void draw(Display* d, Window w, GC gc, int width, int height) {
    Visual* visual = DefaultVisual(d, DefaultScreen(d));
    int depth = DefaultDepth(d, DefaultScreen(d));
    // A stride of 0 lets Xlib work out bytes_per_line from the width and the 32-bit padding, so
    // the buffer can only be sized after this call.
    XImage* image = XCreateImage(d, visual, depth, ZPixmap, 0, nullptr, width, height, 32, 0);
    std::vector<char> pixels(static_cast<std::size_t>(image->bytes_per_line) * height);
    image->data = pixels.data();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto p = tovak::testing::window_pattern(x, y);
            // XPutPixel stores the value in the image's own byte order and pixel size, so neither
            // needs setting here.
            XPutPixel(image, x, y, (static_cast<unsigned long>(p.r) << 16) | (p.g << 8) | p.b);
        }
    XPutImage(d, w, gc, image, 0, 0, 0, 0, width, height);
    image->data = nullptr;  // owned by the vector
    XDestroyImage(image);
    // main prints "ready" after the first draw, so the server must have handled the picture before
    // this returns.
    XSync(d, False);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: korvel_window TITLE WIDTH HEIGHT [--print-keys]\n");
        return 2;
    }
    std::string title = argv[1];
    int width = std::atoi(argv[2]), height = std::atoi(argv[3]);
    bool print_keys = argc > 4 && std::strcmp(argv[4], "--print-keys") == 0;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "korvel_window: cannot open display\n");
        return 1;
    }
    int screen = DefaultScreen(d);
    Window w = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, width, height, 0, BlackPixel(d, screen),
                                   BlackPixel(d, screen));
    XStoreName(d, w, title.c_str());
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.c_str()), static_cast<int>(title.size()));
    // Format 32 property data is handed over as long, whatever its size.
    long pid = ::getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    // Name and class are both the title, so a search by class finds the window as well as one by
    // title.
    XClassHint hint{title.data(), title.data()};
    XSetClassHint(d, w, &hint);
    // Has to come before XMapWindow: events are sent only to clients that have selected them, and
    // the first MapNotify and Expose start the drawing.
    XSelectInput(d, w, ExposureMask | KeyPressMask | StructureNotifyMask);
    GC gc = XCreateGC(d, w, 0, nullptr);
    XMapWindow(d, w);
    bool announced = false;
    while (true) {
        XEvent e;
        XNextEvent(d, &e);
        // Whichever of the two comes first draws and announces; later ones only redraw.
        if (e.type == MapNotify || (e.type == Expose && e.xexpose.count == 0)) {
            draw(d, w, gc, width, height);
            if (!announced) {
                std::printf("ready %lu\n", static_cast<unsigned long>(w));
                std::fflush(stdout);
                announced = true;
            }
        } else if (e.type == KeyPress && print_keys) {
            // state holds the modifiers down just before the press, for instance 4 for Ctrl alone.
            std::printf("key %u %u\n", e.xkey.keycode, e.xkey.state);
            std::fflush(stdout);
        }
    }
}
