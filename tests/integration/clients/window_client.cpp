// A small X client for the window tests: one top-level window with a given title, class, place and size,
// painted with a pattern that depends only on the pixel's position (or one solid colour). It reports on
// standard output: "ready <window id>" once painted, "size <w>x<h>" after each change of size. It ends when
// its standard input closes or on SIGTERM. Every key pressed in it is reported as "key <keycode>".
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Paints one X window from an in-memory image whenever it is exposed or resized, and prints a line
// for each event a test may wait on. main fills Options from the arguments, sets the window's
// properties before mapping it, then alternates between draining X events and polling the
// connection and standard input. The current size lives in main's width and height: a
// ConfigureNotify updates them and paint reads them. The "ready" and "size" lines follow an XSync,
// so the server has handled the picture by the time they appear.
struct Options {
    std::string title = "window-client";
    std::string klass = "WindowClient";
    int x = 0, y = 0, width = 320, height = 240;
    // Any negative value selects the pattern, since 0 is a colour too (black). The option is read
    // as hexadecimal, so "ff0000" gives red.
    long solid = -1;  // 0xRRGGBB, or the pattern
    bool net_wm_pid = true;
};

// The pattern the tests recompute: blue, green and red from the position alone.
std::uint32_t pattern_pixel(int x, int y) {
    // At (300, 10): blue is 910 & 0xFF = 142, green is 294 & 0xFF = 38, red is 16 + 0 + 64 = 80,
    // so the pixel is 0x50268E. Blue and green repeat as the position grows; red changes from one
    // 256-pixel block to the next.
    const std::uint32_t b = static_cast<std::uint32_t>(x * 3 + y) & 0xFF;
    const std::uint32_t g = static_cast<std::uint32_t>(x ^ y) & 0xFF;
    const std::uint32_t r = static_cast<std::uint32_t>((x >> 8) * 16 + (y >> 8) * 4 + 0x40) & 0xFF;
    return (r << 16) | (g << 8) | b;
}

void paint(Display* d, Window w, GC gc, const Options& o, int width, int height) {
    Visual* visual = DefaultVisual(d, DefaultScreen(d));
    // Rows follow each other without padding, which is what the stride of width * 4 given to
    // XCreateImage promises.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[static_cast<std::size_t>(y) * width + x] =
                o.solid >= 0 ? static_cast<std::uint32_t>(o.solid) : pattern_pixel(x, y);
    XImage* image = XCreateImage(d, visual, static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))), ZPixmap,
                                 0, reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 32, width * 4);
    // XCreateImage assumes the server's byte order, while these pixels are native 32-bit words.
    // Naming the order lets Xlib swap the bytes if the server's differs.
    image->byte_order = LSBFirst;
    XPutImage(d, w, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // XDestroyImage frees the data pointer along with the structure, so it must be null by then.
    image->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Arguments are taken in pairs: a last option without a value is ignored, and an unknown one
    // is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--title")
            o.title = v;
        else if (k == "--class")
            o.klass = v;
        else if (k == "--x")
            o.x = std::atoi(v.c_str());
        else if (k == "--y")
            o.y = std::atoi(v.c_str());
        else if (k == "--width")
            o.width = std::atoi(v.c_str());
        else if (k == "--height")
            o.height = std::atoi(v.c_str());
        else if (k == "--solid")
            o.solid = std::strtol(v.c_str(), nullptr, 16);
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "window_client: cannot open display\n");
        return 1;
    }
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attrs{};
    // With no background the server does not clear exposed areas first, so no other colour shows
    // before paint fills them.
    attrs.background_pixmap = None;
    attrs.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask;
    Window w = XCreateWindow(d, RootWindow(d, screen), o.x, o.y, static_cast<unsigned>(o.width),
                             static_cast<unsigned>(o.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixmap | CWEventMask, &attrs);
    XClassHint hint{};
    std::string name = "window_client";
    hint.res_name = name.data();
    hint.res_class = o.klass.data();
    XSetClassHint(d, w, &hint);
    XStoreName(d, w, o.title.c_str());
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(o.title.data()),
                    static_cast<int>(o.title.size()));
    // Xlib takes format 32 property data as an array of long, even where long has 64 bits, so a
    // pid_t would not do here.
    const long pid = getpid();
    if (o.net_wm_pid)
        XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
    GC gc = XCreateGC(d, w, 0, nullptr);
    XMapWindow(d, w);

    // The last known size. A ConfigureNotify that only moves the window matches it and reports
    // nothing.
    int width = o.width, height = o.height;
    bool ready = false;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        // The queue has to be empty before poll: events Xlib has already read no longer make the
        // socket readable. XPending also flushes the requests sent so far.
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            // A count of 0 marks the last of a run of exposures. One full repaint then covers them
            // all.
            if (e.type == Expose && e.xexpose.count == 0) {
                paint(d, w, gc, o, width, height);
                XSync(d, False);
                if (!ready) {
                    ready = true;
                    std::printf("ready %lu\n", static_cast<unsigned long>(w));
                    std::fflush(stdout);
                }
            } else if (e.type == KeyPress) {
                std::printf("key %u\n", e.xkey.keycode);
                std::fflush(stdout);
            } else if (e.type == ConfigureNotify &&
                       (e.xconfigure.width != width || e.xconfigure.height != height)) {
                width = e.xconfigure.width;
                height = e.xconfigure.height;
                paint(d, w, gc, o, width, height);
                XSync(d, False);
                std::printf("size %dx%d\n", width, height);
                std::fflush(stdout);
            }
        }
        if (poll(fds, 2, -1) < 0) continue;
        // What arrives on standard input is thrown away; only its end, a read of 0, or a failed
        // read leaves the loop.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[64];
            if (read(0, buf, sizeof buf) <= 0) break;
        }
    }
    XFreeGC(d, gc);
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return 0;
}
