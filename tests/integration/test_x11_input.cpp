// KeySender over the X11 backend against a real X client of our own that logs what it receives. Runs under
// scripts/with-desktop; other tests may share the display, so every step that depends on focus or stacking
// sets them itself and is retried a few times before it counts as failed.

// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/desktop/key_sender.hpp"
#include "tovak_mac/platform/x11/x11_input.hpp"

namespace tovak {
namespace {

using platform::x11::X11Display;
using platform::x11::X11ErrorTrap;

// The input client as a child process: its log lines, and its end when the test is done with it.
class Client {
  public:
    Client(const std::string& title, int x, int y, int w, int h) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw RuntimeError("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const std::string args[] = {title, std::to_string(x), std::to_string(y), std::to_string(w),
                                        std::to_string(h)};
            ::execl(INPUT_CLIENT_PATH, INPUT_CLIENT_PATH, args[0].c_str(), args[1].c_str(), args[2].c_str(),
                    args[3].c_str(), args[4].c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Client() {
        if (stdin_ >= 0) ::close(stdin_);  // the client ends on end of input
        if (pid_ > 0) {
            for (int i = 0; i < 100; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (stdout_ >= 0) ::close(stdout_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    pid_t pid() const { return pid_; }
    std::size_t mark() {
        pump(0);
        return lines_.size();
    }

    // Waits until the lines logged since `from` contain `wanted` in order (other lines may come between).
    bool wait_for(std::size_t from, const std::vector<std::string>& wanted, double seconds = 3.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            std::size_t k = 0;
            for (std::size_t i = from; i < lines_.size() && k < wanted.size(); ++i)
                if (lines_[i] == wanted[k]) ++k;
            if (k == wanted.size()) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pump(static_cast<int>(left.count()));
        }
    }

    std::string since(std::size_t from) const {
        std::string text;
        for (std::size_t i = from; i < lines_.size(); ++i) text += lines_[i] + "\n";
        return text;
    }

    // The window id from the "ready" line.
    Window wait_ready() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& line : lines_)
                if (line.rfind("ready ", 0) == 0) return static_cast<Window>(std::stoul(line.substr(6)));
            pump(100);
        }
        return None;
    }

  private:
    void pump(int timeout_ms) {
        pollfd fd{stdout_, POLLIN, 0};
        if (::poll(&fd, 1, timeout_ms) <= 0) return;
        char buf[4096];
        const ssize_t n = ::read(stdout_, buf, sizeof buf);
        if (n <= 0) return;
        partial_.append(buf, static_cast<std::size_t>(n));
        for (std::size_t pos; (pos = partial_.find('\n')) != std::string::npos;) {
            lines_.push_back(partial_.substr(0, pos));
            partial_.erase(0, pos + 1);
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
};

// Only the event services are needed here; the rest of the backend has its own tests.
class EventsDesktop : public platform::Desktop {
  public:
    EventsDesktop()
        : display_(std::make_shared<X11Display>()), events_(platform::x11::make_x11_events(display_)) {}
    platform::WindowServer& windows() override { throw RuntimeError("not used"); }
    platform::Accessibility& accessibility() override { throw RuntimeError("not used"); }
    platform::ProcessTable& processes() override { throw RuntimeError("not used"); }
    platform::Events& events() override { return *events_; }
    platform::KeyTap& key_tap() override { throw RuntimeError("not used"); }

  private:
    std::shared_ptr<X11Display> display_;
    std::unique_ptr<platform::Events> events_;
};

// X key codes (evdev + 8) and the keys' macOS virtual key codes.
constexpr unsigned XK_A_CODE = 38, XK_D_CODE = 40, XK_F_CODE = 41;

class X11InputTest : public ::testing::Test {
  protected:
    static constexpr int W = 300, H = 200;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display: run inside scripts/with-desktop";
        platform::install_desktop(std::make_shared<EventsDesktop>());
        control = std::make_unique<X11Display>();
        origin_x = 100 + static_cast<int>(::getpid() % 8) * 60;
        origin_y = 120 + static_cast<int>(::getpid() % 5) * 40;
        client = std::make_unique<Client>("tovak-input-test-" + std::to_string(::getpid()), origin_x,
                                          origin_y, W, H);
        window = client->wait_ready();
        ASSERT_NE(window, static_cast<Window>(None)) << "the input client did not come up";
        decoy = XCreateSimpleWindow(control->get(), control->root(), 0, 0, 10, 10, 0, 0, 0);
        XMapWindow(control->get(), decoy);
        XSync(control->get(), False);
        sender = std::make_unique<KeySender>(KeySender::Trace{}, client->pid());
    }

    void TearDown() override {
        if (!control) return;
        // Nothing that the sender pressed may stay down: not on the keyboard, not on the pointer.
        const unsigned keys[] = {XK_A_CODE, XK_D_CODE, XK_F_CODE, 50, 133, 64, 37};
        bool clear = false;
        for (int i = 0; i < 100 && !clear; ++i) {
            char map[32] = {};
            XQueryKeymap(control->get(), map);
            clear = true;
            for (unsigned k : keys)
                if (map[k / 8] & (1 << (k % 8))) clear = false;
            Window r, c;
            int rx, ry, wx, wy;
            unsigned mask = 0;
            XQueryPointer(control->get(), control->root(), &r, &c, &rx, &ry, &wx, &wy, &mask);
            if (mask & (Button1Mask | Button3Mask)) clear = false;
            if (!clear) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        EXPECT_TRUE(clear) << "a key or button stayed pressed";
        sender.reset();
        client.reset();
        XDestroyWindow(control->get(), decoy);
        XSync(control->get(), False);
        platform::install_desktop(nullptr);
    }

    void focus(Window w) {
        std::lock_guard lock(control->mutex());
        X11ErrorTrap trap(control->get());
        XRaiseWindow(control->get(), window);
        XSetInputFocus(control->get(), w, RevertToPointerRoot, CurrentTime);
        (void)trap.failed();
    }
    void warp(int x, int y) {
        XRaiseWindow(control->get(), window);
        XWarpPointer(control->get(), None, control->root(), 0, 0, 0, 0, x, y);
        XSync(control->get(), False);
    }
    std::pair<int, int> pointer() {
        Window r, c;
        int rx = 0, ry = 0, wx, wy;
        unsigned mask = 0;
        XQueryPointer(control->get(), control->root(), &r, &c, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

    // Runs `act` (after `prepare`) until the client logs `wanted`, a few times at most.
    bool delivered(const std::function<void()>& prepare, const std::function<void()>& act,
                   const std::vector<std::string>& wanted) {
        std::string seen;
        for (int attempt = 0; attempt < 3; ++attempt) {
            prepare();
            const auto from = client->mark();
            act();
            if (client->wait_for(from, wanted)) return true;
            seen += client->since(from);
        }
        ADD_FAILURE() << "the client logged:\n" << seen;
        return false;
    }

    std::unique_ptr<X11Display> control;  // the test's own connection: focus, pointer, key state
    std::unique_ptr<Client> client;
    std::unique_ptr<KeySender> sender;
    Window window = None, decoy = None;
    int origin_x = 0, origin_y = 0;
};

std::string key_line(const char* what, unsigned code, unsigned state, int sent) {
    return std::string("key ") + what + " code=" + std::to_string(code) + " state=" + std::to_string(state) +
           " sent=" + std::to_string(sent);
}

TEST_F(X11InputTest, TapsOfADFArriveOnBothRoutesWithTheRightKeyAndNoModifiers) {
    const struct {
        int mac;
        unsigned x;
    } keys[] = {{0, XK_A_CODE}, {2, XK_D_CODE}, {3, XK_F_CODE}};
    for (const auto& key : keys) {
        SCOPED_TRACE(key.mac);
        // Per-process route, the window not focused: the event is sent to it.
        EXPECT_TRUE(delivered([&] { focus(decoy); }, [&] { sender->tap(key.mac, 0.03); },
                              {key_line("press", key.x, 0, 1), key_line("release", key.x, 0, 1)}));
        // Per-process route, the window focused: delivered like a device's key.
        EXPECT_TRUE(delivered([&] { focus(window); }, [&] { sender->tap(key.mac, 0.03); },
                              {key_line("press", key.x, 0, 0), key_line("release", key.x, 0, 0)}));
        // System-wide route to the focused window.
        EXPECT_TRUE(delivered([&] { focus(window); }, [&] { sender->tap_game(key.mac, 0.03, 1); },
                              {key_line("press", key.x, 0, 0), key_line("release", key.x, 0, 0)}));
    }
}

TEST_F(X11InputTest, AModifierTapArrivesAsTheModifiersPressAndRelease) {
    const struct {
        int mac;
        unsigned x, state;
    } modifiers[] = {{56, 50, ShiftMask}, {59, 37, ControlMask}, {58, 64, Mod1Mask}, {55, 133, Mod4Mask}};
    for (const auto& m : modifiers) {
        SCOPED_TRACE(m.mac);
        EXPECT_TRUE(delivered([&] { focus(decoy); }, [&] { sender->tap(m.mac, 0.03); },
                              {key_line("press", m.x, 0, 1), key_line("release", m.x, m.state, 1)}));
        EXPECT_TRUE(delivered([&] { focus(window); }, [&] { sender->tap(m.mac, 0.03); },
                              {key_line("press", m.x, 0, 0), key_line("release", m.x, m.state, 0)}));
    }
}

TEST_F(X11InputTest, AsyncTapsAndReleaseAllReachTheClient) {
    EXPECT_TRUE(delivered([&] { focus(decoy); },
                          [&] {
                              EXPECT_TRUE(sender->async_tap(2, 0.5));
                              std::this_thread::sleep_for(std::chrono::milliseconds(50));
                              EXPECT_TRUE(sender->async_tap(0, 0.05, {2}));
                          },
                          {key_line("press", XK_D_CODE, 0, 1), key_line("release", XK_D_CODE, 0, 1),
                           key_line("press", XK_A_CODE, 0, 1), key_line("release", XK_A_CODE, 0, 1)}));
    sender->release_all();
}

// The window has the focus at the key-down (XTest) and loses it before the key-up: the key still goes up
// on the keyboard, not only in a sent event.
TEST_F(X11InputTest, AKeyPressedWhileFocusedIsReleasedAfterTheFocusMoved) {
    focus(window);
    const auto from = client->mark();
    ASSERT_TRUE(sender->async_tap(0, 0.4));
    ASSERT_TRUE(client->wait_for(from, {key_line("press", XK_A_CODE, 0, 0)})) << client->since(from);
    focus(decoy);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    char map[32] = {};
    XQueryKeymap(control->get(), map);
    EXPECT_FALSE(map[XK_A_CODE / 8] & (1 << (XK_A_CODE % 8))) << "A stayed down after its tap ended";
}

// Battle taps from several threads over the shared connection, partly through XTest, against release_all:
// the keyboard ends with nothing down (checked in TearDown).
TEST_F(X11InputTest, ConcurrentAsyncTapsAndReleaseAllLeaveNoKeyDown) {
    focus(window);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                const int key = (t + i) % 2 == 0 ? 0 : 2;
                sender->async_tap(key, 0.002 * (i % 3), {key == 0 ? 2 : 0});
                if (i % 10 == 5) focus(i % 20 == 5 ? decoy : window);  // both ways of delivery in one run
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < 40; ++i) {
            sender->release_all();
            std::this_thread::sleep_for(std::chrono::microseconds(700));
        }
    });
    for (auto& th : threads) th.join();
    sender->release_all();
    sender.reset();  // waits for the taps still in flight
    EXPECT_TRUE(client->wait_for(0, {key_line("press", XK_A_CODE, 0, 0)})) << client->since(0);
}

TEST_F(X11InputTest, ARightClickAtTheCursorArrivesAtTheCursorsWindowPosition) {
    const int dx = 37, dy = 23;
    auto line = [](const char* what, int button, int x, int y, unsigned state, int sent) {
        return std::string("button ") + what + " button=" + std::to_string(button) +
               " x=" + std::to_string(x) + " y=" + std::to_string(y) + " state=" + std::to_string(state) +
               " sent=" + std::to_string(sent);
    };
    EXPECT_TRUE(delivered([&] { warp(origin_x + dx, origin_y + dy); },
                          [&] { sender->right_click_current(0.03); },
                          {line("press", 3, dx, dy, 0, 0), line("release", 3, dx, dy, Button3Mask, 0)}));
    EXPECT_EQ(pointer(), std::make_pair(origin_x + dx, origin_y + dy));  // the cursor was not moved

    // A click at a point away from the cursor is sent to the window at that point, the cursor left alone.
    EXPECT_TRUE(delivered([&] { warp(origin_x + 5, origin_y + 5); },
                          [&] { sender->click(origin_x + 120, origin_y + 80, 0.02); },
                          {line("press", 1, 120, 80, 0, 1), line("release", 1, 120, 80, Button1Mask, 1)}));
    EXPECT_EQ(pointer(), std::make_pair(origin_x + 5, origin_y + 5));
}

TEST_F(X11InputTest, ClickGameMovesThePointerThereAndClicks) {
    const int dx = 150, dy = 90;
    auto line = [](const char* what, int x, int y, unsigned state) {
        return std::string("button ") + what + " button=1 x=" + std::to_string(x) +
               " y=" + std::to_string(y) + " state=" + std::to_string(state) + " sent=0";
    };
    EXPECT_TRUE(delivered([&] { warp(2, 2); },
                          [&] { sender->click_game(origin_x + dx, origin_y + dy, 0.02, 1, 0.0, 0.02); },
                          {line("press", dx, dy, 0), line("release", dx, dy, Button1Mask)}));
    EXPECT_EQ(pointer(), std::make_pair(origin_x + dx, origin_y + dy));
}

TEST_F(X11InputTest, TheReferenceEventCarriesTheCursorLocation) {
    warp(origin_x + 11, origin_y + 12);
    const auto reference = platform::desktop().events().reference_event();
    ASSERT_TRUE(reference.has_value());
    EXPECT_EQ(reference->location, (platform::Point{origin_x + 11.0, origin_y + 12.0}));
    EXPECT_GT(reference->timestamp, 0u);
}

}  // namespace
}  // namespace tovak
