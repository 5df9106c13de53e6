// A plain X client for the input tests: one window with the title and geometry it is given, _NET_WM_PID set,
// logging every key, button and focus event it receives as one line on standard output. It prints
// "ready <window id>" once the window is viewable and ends when its standard input closes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Opens one managed window, then loops over two descriptors: the X connection, whose events become
// lines of text, and standard input, whose end stops the program. A test is expected to wait for
// the "ready" line before sending input, then compare the lines that follow. Wrong arguments give
// status 2, an unreachable display 1, and a normal end 0.
int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: input_client TITLE X Y WIDTH HEIGHT\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "input_client: cannot open display\n");
        return 1;
    }
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    const unsigned w = static_cast<unsigned>(std::atoi(argv[4])),
                   h = static_cast<unsigned>(std::atoi(argv[5]));
    XSetWindowAttributes attrs{};
    // Leaves the window to the window manager, which may then place it, decorate it and give it
    // focus.
    attrs.override_redirect = False;
    attrs.background_pixel = WhitePixel(d, DefaultScreen(d));
    // StructureNotifyMask is what delivers MapNotify; without it the "ready" line would never be
    // printed.
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | FocusChangeMask |
                       StructureNotifyMask;
    Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel | CWEventMask | CWOverrideRedirect, &attrs);
    XStoreName(d, win, argv[1]);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(argv[1]), static_cast<int>(std::strlen(argv[1])));
    // Xlib reads format 32 data as an array of long, 8 bytes each on 64-bit Linux, so a pid_t
    // passed directly would be read past its end.
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSizeHints hints{};
    // The US flags mark position and size as the user's choice, which window managers generally
    // honour over their own placement.
    hints.flags = USPosition | USSize;
    hints.x = x, hints.y = y, hints.width = static_cast<int>(w), hints.height = static_cast<int>(h);
    XSetWMNormalHints(d, win, &hints);
    XMapRaised(d, win);
    XFlush(d);

    // Writes straight to the descriptor, so a reader on a pipe gets each line at once and not when
    // a stdio buffer fills.
    auto say = [](const std::string& line) {
        std::string text = line + "\n";
        (void)!::write(1, text.data(), text.size());
    };

    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        // Xlib may already hold events it has read from the socket, and poll would not report
        // those, so the queue is emptied before each wait. XPending also flushes pending requests.
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            switch (e.type) {
                case MapNotify:
                    say("ready " + std::to_string(win));
                    break;
                case KeyPress:
                case KeyRelease:
                    // `state` holds the modifiers as they were just before the event: pressing
                    // Control alone gives state=0, releasing it state=4. `sent` is 1 for
                    // XSendEvent and 0 for events the server generates, XTEST input included.
                    say(std::string("key ") + (e.type == KeyPress ? "press" : "release") +
                        " code=" + std::to_string(e.xkey.keycode) + " state=" + std::to_string(e.xkey.state) +
                        " sent=" + std::to_string(e.xkey.send_event ? 1 : 0));
                    break;
                case ButtonPress:
                case ButtonRelease:
                    // x and y count from the window's own corner, not the screen's: a click at
                    // 130,70 on a window whose corner is at 100,50 gives x=30 y=20.
                    say(std::string("button ") + (e.type == ButtonPress ? "press" : "release") +
                        " button=" + std::to_string(e.xbutton.button) + " x=" + std::to_string(e.xbutton.x) +
                        " y=" + std::to_string(e.xbutton.y) + " state=" + std::to_string(e.xbutton.state) +
                        " sent=" + std::to_string(e.xbutton.send_event ? 1 : 0));
                    break;
                case FocusIn:
                case FocusOut:
                    say(e.type == FocusIn ? "focus in" : "focus out");
                    break;
                default:
                    break;
            }
        }
        // A signal can interrupt poll; the loop then starts over without looking at revents.
        if (::poll(fds, 2, -1) < 0) continue;
        // A closed pipe may raise POLLHUP without POLLIN, so both lead to the read.
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[64];
            // Input is read and dropped; end of file or an error leaves the outer loop.
            if (::read(0, buf, sizeof buf) <= 0) break;
        }
    }
    XDestroyWindow(d, win);
    XCloseDisplay(d);
    return 0;
}
