// The X11 window services under a real X server: list, keyword lookup, raise, resize, capture of an
// overlapped window, a vanished window, and the process lookup of a client installed inside an application
// bundle.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/fake_desktop.hpp"
#include "support/process.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/desktop/accessibility.hpp"
#include "tovak_mac/desktop/app_process.hpp"
#include "tovak_mac/desktop/game_window.hpp"
#include "tovak_mac/vision/vision.hpp"
// Xlib's macros (None, Bool, Status) must come after GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "tovak_mac/platform/proc/proc_process_table.hpp"
#include "tovak_mac/platform/x11/x11_windows.hpp"

namespace tovak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The window services of the real backend; the rest of the aggregate stays the recording fake, which these
// tests do not use.
class X11WindowDesktop : public testing::FakeDesktop {
  public:
    X11WindowDesktop()
        : display_(std::make_shared<platform::x11::X11Display>()),
          windows_(platform::x11::make_x11_window_server(display_)),
          accessibility_(platform::x11::make_x11_accessibility(display_)),
          processes_(platform::proc::make_proc_process_table()) {}
    platform::WindowServer& windows() override { return *windows_; }
    platform::Accessibility& accessibility() override { return *accessibility_; }
    platform::ProcessTable& processes() override { return *processes_; }

  private:
    std::shared_ptr<platform::x11::X11Display> display_;
    std::unique_ptr<platform::WindowServer> windows_;
    std::unique_ptr<platform::Accessibility> accessibility_;
    std::unique_ptr<platform::ProcessTable> processes_;
};

// One running window_client; ended (SIGTERM, then reaped) with the object.
class Client {
  public:
    Client(const std::string& program, const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Client() { stop(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    long long pid() const { return pid_; }

    // The next line the client printed, or "" after the time-out.
    std::string read_line(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || stdout_ < 0) return "";
            pollfd fd{stdout_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Waits for "ready <id>" and gives the id.
    long long wait_ready() {
        const std::string line = read_line();
        if (line.rfind("ready ", 0) != 0) return 0;
        return std::stoll(line.substr(6));
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        ::close(stdin_);
        ::close(stdout_);
        stdout_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    std::string buffer_;
};

// What window_client paints at (x, y), as B, G, R.
cv::Vec3b pattern_bgr(int x, int y) {
    return cv::Vec3b(static_cast<uchar>((x * 3 + y) & 0xFF), static_cast<uchar>((x ^ y) & 0xFF),
                     static_cast<uchar>(((x >> 8) * 16 + (y >> 8) * 4 + 0x40) & 0xFF));
}

// Pixels that differ from the pattern shifted by (dx, dy).
int pattern_mismatches(const cv::Mat& bgr, int dx, int dy) {
    int bad = 0;
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x) bad += bgr.at<cv::Vec3b>(y, x) != pattern_bgr(x + dx, y + dy);
    return bad;
}

std::optional<platform::WindowEntry> find_entry(long long id, int* index = nullptr) {
    auto list = list_visible_windows();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].number == id) {
            if (index) *index = static_cast<int>(i);
            return list[i];
        }
    return std::nullopt;
}

template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

class X11WindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs scripts/with-desktop";
        platform::install_desktop(std::make_shared<X11WindowDesktop>());
    }
    void TearDown() override { platform::install_desktop(nullptr); }

    // Names no other client on the shared display uses.
    std::string unique(const std::string& what) const {
        return "tovak-wc-" + std::to_string(::getpid()) + "-" + what;
    }
    std::unique_ptr<Client> start(const std::string& title, int x, int y, int w, int h,
                                  const char* solid = nullptr, const std::string& program = WINDOW_CLIENT) {
        std::vector<std::string> args{"--title",  title,
                                      "--class",  "TovakWC",
                                      "--x",      std::to_string(x),
                                      "--y",      std::to_string(y),
                                      "--width",  std::to_string(w),
                                      "--height", std::to_string(h)};
        if (solid) args.insert(args.end(), {"--solid", solid});
        return std::make_unique<Client>(program, args);
    }
};

TEST_F(X11WindowsTest, ListsTheClientWithPidOwnerTitleAndBounds) {
    const std::string title = unique("list 窗口");
    auto a = start(title, 50, 60, 640, 400);
    const long long id = a->wait_ready();
    ASSERT_NE(id, 0);
    auto e = find_entry(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->owner_pid, a->pid());
    EXPECT_EQ(e->owner_name, "TovakWC");
    EXPECT_EQ(e->title, title);
    EXPECT_EQ(e->layer, 0);
    EXPECT_EQ(e->bounds, (platform::BoundsRecord{50.0, 60.0, 640.0, 400.0}));

    const WindowInfo info = require_window_by_keyword(unique("list"));
    EXPECT_EQ(info.window_id, id);
    EXPECT_EQ(info.pid, a->pid());
    EXPECT_EQ(info.title, title);
    EXPECT_THROW(require_window_by_keyword(unique("list"), 641, 300), RuntimeError);

    // Without _NET_WM_PID the server still knows the client's pid.
    auto quiet = std::make_unique<Client>(
        WINDOW_CLIENT, std::vector<std::string>{"--title", unique("no-pid"), "--net-wm-pid", "0"});
    const long long quiet_id = quiet->wait_ready();
    auto q = find_entry(quiet_id);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->owner_pid, quiet->pid());
    EXPECT_EQ(q->owner_name, "WindowClient");

    a->stop();  // gone from the list once it has ended
    EXPECT_TRUE(eventually([&] { return !find_entry(id); }));
}

TEST_F(X11WindowsTest, RaiseBringsTheWindowAboveAnOverlappingOne) {
    auto a = start(unique("raise-a"), 100, 100, 500, 400);
    const long long id_a = a->wait_ready();
    auto b = start(unique("raise-b"), 200, 150, 500, 400, "FF0000");
    const long long id_b = b->wait_ready();
    ASSERT_TRUE(id_a && id_b);
    int ia = -1, ib = -1;
    ASSERT_TRUE(find_entry(id_a, &ia) && find_entry(id_b, &ib));
    EXPECT_LT(ib, ia);  // front to back: the later window is on top

    // Focus seen as an event on our own connection: other clients may move the focus on afterwards.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XSelectInput(d, static_cast<Window>(id_a), FocusChangeMask);
    XSync(d, False);

    require_accessibility_trusted();
    bring_window_to_front(require_window_by_keyword(unique("raise-a")));
    ASSERT_TRUE(find_entry(id_a, &ia) && find_entry(id_b, &ib));
    EXPECT_LT(ia, ib);

    XEvent event;
    const bool focused = eventually(
        [&] { return XCheckTypedWindowEvent(d, static_cast<Window>(id_a), FocusIn, &event) == True; });
    XCloseDisplay(d);
    EXPECT_TRUE(focused);
}

TEST_F(X11WindowsTest, ResizeReachesTheClient) {
    auto a = start(unique("resize"), 30, 40, 640, 480);
    const long long id = a->wait_ready();
    ASSERT_NE(id, 0);
    const WindowInfo info = require_window_by_keyword(unique("resize"));
    auto before = capture_window_bgr(id);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->cols, 640);
    resize_window(info, 1139, 748);
    EXPECT_EQ(a->read_line(), "size 1139x748");
    std::optional<cv::Mat> after;
    EXPECT_TRUE(eventually([&] {
        after = capture_window_bgr(id);
        return after && after->cols == 1139 && after->rows == 748 && pattern_mismatches(*after, 0, 0) == 0;
    }));
    auto e = find_entry(id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->bounds, (platform::BoundsRecord{30.0, 40.0, 1139.0, 748.0}));
    EXPECT_EQ(info.bounds.width, 640.0);  // the snapshot stays as it was
    EXPECT_THROW(resize_window(info, 31, 748), InvalidArgumentError);
}

TEST_F(X11WindowsTest, AMovePutsTheContentWhereAsked) {
    auto a = start(unique("move"), 30, 40, 640, 480);
    const long long id = a->wait_ready();
    ASSERT_NE(id, 0);
    const WindowInfo info = require_window_by_keyword(unique("move"));
    move_window(info, 700, 250);
    EXPECT_TRUE(eventually([&] {
        auto e = find_entry(id);
        return e && e->bounds == platform::BoundsRecord{700.0, 250.0, 640.0, 480.0};
    }));
    a->stop();
    EXPECT_TRUE(eventually([&] { return !find_entry(id); }));
    EXPECT_THROW(move_window(info, 0, 0), RuntimeError);
}

TEST_F(X11WindowsTest, CapturesItsOwnPixelsWhileOverlapped) {
    auto a = start(unique("capture"), 40, 30, 600, 420);
    const long long id = a->wait_ready();
    auto cover = start(unique("cover"), 140, 100, 300, 200, "00FF00");
    ASSERT_NE(cover->wait_ready(), 0);
    ASSERT_NE(id, 0);
    const WindowInfo info = require_window_by_keyword(unique("capture"));

    std::optional<cv::Mat> frame;
    ASSERT_TRUE(eventually([&] {
        frame = capture_window_bgr(info.window_id, info.bounds);
        return frame && frame->cols == 600 && frame->rows == 420 && pattern_mismatches(*frame, 0, 0) == 0;
    })) << (frame ? pattern_mismatches(*frame, 0, 0) : -1)
        << " pixels differ";

    // A rectangle inside the window, in screen points: the same pixels at their offset.
    auto part =
        capture_window_bgr(info.window_id, platform::BoundsRecord{40.0 + 150, 30.0 + 90, 200.0, 120.0});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->cols, 200);
    EXPECT_EQ(part->rows, 120);
    EXPECT_EQ(pattern_mismatches(*part, 150, 90), 0);

    // A rectangle reaching past the window is cut to it; one outside gives nothing.
    auto clipped = capture_window_bgr(info.window_id, platform::BoundsRecord{0.0, 0.0, 100.0, 100.0});
    ASSERT_TRUE(clipped);
    EXPECT_EQ(clipped->cols, 60);
    EXPECT_EQ(clipped->rows, 70);
    EXPECT_EQ(pattern_mismatches(*clipped, 0, 0), 0);
    EXPECT_FALSE(capture_window_bgr(info.window_id, platform::BoundsRecord{1000.0, 1000.0, 50.0, 50.0}));

    auto top = capture_window_bgr(info.window_id, info.bounds, 0.5, NormRect{0.5, 0.5, 1.0, 1.0});
    ASSERT_TRUE(top);
    EXPECT_EQ(top->cols, 300);
    EXPECT_EQ(top->rows, 210);
    EXPECT_EQ(pattern_mismatches(*top, 300, 210), 0);
}

TEST_F(X11WindowsTest, AFourKSquareWindowIsCapturedWholeAndMatched) {
    // Far larger than the screen: the window's own pixmap still holds all of it.
    auto big = start(unique("4k"), 0, 0, 4096, 4096);
    ASSERT_NE(big->wait_ready(), 0);
    const WindowInfo info = require_window_by_keyword(unique("4k"));
    std::optional<cv::Mat> frame;
    ASSERT_TRUE(eventually([&] {
        frame = capture_window_bgr(info.window_id, info.bounds);
        return frame && frame->cols == 4096 && frame->rows == 4096 && pattern_mismatches(*frame, 0, 0) == 0;
    })) << (frame ? std::to_string(frame->cols) + "x" + std::to_string(frame->rows) : "no image");

    // A piece from the far corner, made from the pattern alone, is found where the pattern has it.
    cv::Mat piece(120, 200, CV_8UC3);
    for (int y = 0; y < piece.rows; ++y)
        for (int x = 0; x < piece.cols; ++x) piece.at<cv::Vec3b>(y, x) = pattern_bgr(3850 + x, 3940 + y);
    MatchResult m = match_template(*frame, _as_gray(piece));
    ASSERT_TRUE(m.location);
    EXPECT_GT(m.score, 0.99);
    // The pattern repeats, so the place is checked by its pixels rather than by its coordinates.
    EXPECT_EQ(cv::norm((*frame)(*m.location), piece, cv::NORM_INF), 0.0) << *m.location;
}

TEST_F(X11WindowsTest, SharedMemoryAndGetImageGiveTheSamePixels) {
    // Partly off the 1920 x 1080 screen: the hidden part is still the window's own.
    auto a = start(unique("methods"), 1700, 900, 400, 300);
    const long long id = a->wait_ready();
    ASSERT_NE(id, 0);
    auto display = std::make_shared<platform::x11::X11Display>();
    auto shm = platform::x11::make_x11_window_server(display, platform::x11::CaptureMethod::SharedMemory);
    auto plain = platform::x11::make_x11_window_server(display, platform::x11::CaptureMethod::GetImage);
    for (const auto& rect :
         {std::optional<platform::Rect>(), std::optional(platform::Rect{1710, 905, 50, 40})}) {
        auto a_img = shm->create_window_image(id, rect);
        auto b_img = plain->create_window_image(id, rect);
        ASSERT_TRUE(a_img && b_img);
        EXPECT_EQ(a_img->width, b_img->width);
        EXPECT_EQ(a_img->height, b_img->height);
        auto a_bgr = window_image_to_bgr(*a_img);
        auto b_bgr = window_image_to_bgr(*b_img);
        ASSERT_TRUE(a_bgr && b_bgr);
        EXPECT_EQ(cv::norm(*a_bgr, *b_bgr, cv::NORM_INF), 0.0);
        EXPECT_EQ(pattern_mismatches(*a_bgr, rect ? 10 : 0, rect ? 5 : 0), 0);
    }
}

TEST_F(X11WindowsTest, AVanishedWindowGivesNoImage) {
    auto a = start(unique("vanish"), 10, 10, 420, 320);
    const long long id = a->wait_ready();
    ASSERT_NE(id, 0);
    const WindowInfo info = require_window_by_keyword(unique("vanish"));
    a->stop();
    EXPECT_TRUE(eventually([&] { return !capture_window_bgr(info.window_id, info.bounds); }));
    EXPECT_FALSE(capture_window_bgr(0x1FFFFFFE));
    EXPECT_THROW(bring_window_to_front(info), RuntimeError);
    EXPECT_THROW(resize_window(info, 500, 500), RuntimeError);
}

TEST_F(X11WindowsTest, AWaitForChangeSeesDrawingAndAWindowThatWent) {
    auto a = start(unique("damage"), 20, 20, 400, 300);
    const long long id = a->wait_ready();
    ASSERT_NE(id, 0);
    auto& windows = platform::desktop().windows();
    using platform::WindowChange;
    // The first wait for a window: nothing of it has been read yet.
    EXPECT_EQ(windows.wait_for_change(id, 5.0), WindowChange::Changed);
    // Left alone, it is not drawn into (a stray expose may still come once).
    bool unchanged = false;
    for (int i = 0; i < 3 && !unchanged; ++i)
        unchanged = windows.wait_for_change(id, 0.3) == WindowChange::Unchanged;
    EXPECT_TRUE(unchanged);
    // A resize makes the client paint again.
    resize_window(require_window_by_keyword(unique("damage")), 500, 350);
    EXPECT_EQ(a->read_line(), "size 500x350");
    EXPECT_EQ(windows.wait_for_change(id, 10.0), WindowChange::Changed);
    // Gone: the waits say Changed, so that the caller looks and finds no window.
    a->stop();
    EXPECT_TRUE(eventually([&] { return windows.wait_for_change(id, 0.2) == WindowChange::Changed; }));
}

// Minimised is not gone: an unmapped window, and one still mapped that a manager marks iconic, say Hidden
// while it lasts and are not in the list; back on screen, the next wait says Changed.
TEST_F(X11WindowsTest, AnUnmappedOrIconicWindowIsHiddenUntilItIsBack) {
    auto a = start(unique("hidden"), 20, 20, 400, 300);
    const long long id = a->wait_ready();
    ASSERT_NE(id, 0);
    auto& windows = platform::desktop().windows();
    using platform::WindowChange;
    EXPECT_EQ(windows.wait_for_change(id, 5.0), WindowChange::Changed);
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window w = static_cast<Window>(id);
    XUnmapWindow(d, w);
    XSync(d, False);
    EXPECT_EQ(windows.wait_for_change(id, 5.0), WindowChange::Hidden);
    EXPECT_EQ(windows.wait_for_change(id, 0.1), WindowChange::Hidden) << "said while it lasts";
    XMapWindow(d, w);
    XSync(d, False);
    EXPECT_EQ(windows.wait_for_change(id, 5.0), WindowChange::Changed);
    EXPECT_TRUE(find_entry(id).has_value());

    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    long iconic[2] = {IconicState, None};
    XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(iconic),
                    2);
    XSync(d, False);
    EXPECT_EQ(windows.wait_for_change(id, 5.0), WindowChange::Hidden);
    EXPECT_FALSE(find_entry(id).has_value());
    long normal[2] = {NormalState, None};
    XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(normal),
                    2);
    XSync(d, False);
    EXPECT_EQ(windows.wait_for_change(id, 5.0), WindowChange::Changed);
    EXPECT_TRUE(find_entry(id).has_value());
    XCloseDisplay(d);
}

// A window drawn into without pause by whole images, as a game does: the server is busy drawing when a wait
// resets the damage, and every wait must still see the drawing that came after the last one.
TEST_F(X11WindowsTest, AWindowDrawnIntoWithoutPauseIsSeenChangedOnEveryWait) {
    constexpr int W = 1139, H = 748;
    auto a = start(unique("drawn"), 20, 20, W, H);
    const long long id = a->wait_ready();
    ASSERT_NE(id, 0);
    auto& windows = platform::desktop().windows();
    using platform::WindowChange;
    EXPECT_EQ(windows.wait_for_change(id, 5.0), WindowChange::Changed);
    std::atomic<bool> stop = false;
    std::thread painter([&] {
        Display* d = XOpenDisplay(nullptr);
        ASSERT_NE(d, nullptr);
        const Window w = static_cast<Window>(id);
        const GC gc = XCreateGC(d, w, 0, nullptr);
        XWindowAttributes attrs;
        XGetWindowAttributes(d, w, &attrs);
        std::vector<char> pixels(static_cast<std::size_t>(W) * H * 4);
        XImage* image = XCreateImage(d, attrs.visual, static_cast<unsigned>(attrs.depth), ZPixmap, 0,
                                     pixels.data(), W, H, 32, 0);
        for (char n = 0; !stop; ++n) {
            std::fill(pixels.begin(), pixels.end(), n);
            XPutImage(d, w, gc, image, 0, 0, 0, 0, W, H);
            XSync(d, False);
        }
        image->data = nullptr;  // the vector owns the pixels
        XDestroyImage(image);
        XFreeGC(d, gc);
        XCloseDisplay(d);
    });
    int changed = 0;
    for (int i = 0; i < 100 && windows.wait_for_change(id, 5.0) == WindowChange::Changed; ++i) {
        ++changed;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the reader's own work
    }
    stop = true;
    painter.join();
    EXPECT_EQ(changed, 100);
}

TEST_F(X11WindowsTest, ScreenBoundsAreTheRootWindowsSize) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
    XCloseDisplay(d);
    const platform::Rect screen = platform::desktop().windows().screen_bounds();
    EXPECT_EQ(screen.x, 0.0);
    EXPECT_EQ(screen.y, 0.0);
    EXPECT_EQ(screen.width, w);
    EXPECT_EQ(screen.height, h);
}

TEST_F(X11WindowsTest, ListAndCaptureFromTwoThreads) {
    auto a = start(unique("threads"), 0, 0, 400, 300);
    const long long id = a->wait_ready();
    ASSERT_NE(id, 0);
    std::atomic<int> frames{0}, lists{0};
    std::thread capturer([&] {
        for (int i = 0; i < 30; ++i)
            if (auto f = capture_window_bgr(id); f && f->cols == 400) ++frames;
    });
    for (int i = 0; i < 30; ++i)
        if (find_entry(id)) ++lists;
    capturer.join();
    EXPECT_EQ(frames.load(), 30);
    EXPECT_EQ(lists.load(), 30);
}

TEST_F(X11WindowsTest, FindsAClientInstalledInsideAnApplicationBundle) {
    testing::TempDir tmp;
    const std::string app = "TovakWC" + std::to_string(::getpid());
    const fs::path korvel = tmp.path / "Applications/Korvel.app/Contents/MacOS/window_client";
    const fs::path own = tmp.path / ("Applications/" + app + ".app/Contents/MacOS/window_client");
    for (const auto& p : {korvel, own}) {
        fs::create_directories(p.parent_path());
        fs::copy_file(WINDOW_CLIENT, p);  // a copy: /proc resolves links to the real file
    }
    auto in_korvel = start(unique("bundle-korvel"), 0, 0, 100, 100, nullptr, korvel.string());
    auto in_own = start(unique("bundle-own"), 0, 0, 100, 100, nullptr, own.string());
    ASSERT_NE(in_korvel->wait_ready(), 0);
    ASSERT_NE(in_own->wait_ready(), 0);

    EXPECT_EQ(require_pid_for_app(app), in_own->pid());
    // Other suites may run the practice game from such a bundle at the same time: any process in the bundle
    // may be the first listed.
    const long long pid = require_pid_for_app("Korvel");
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
    EXPECT_NE(exe.find("/Applications/Korvel.app/"), std::string::npos) << exe;
    EXPECT_THROW(require_pid_for_app(app + "-none"), RuntimeError);
}

TEST(X11Display, ADisplayThatCannotBeOpenedIsARuntimeError) {
    try {
        platform::x11::X11Display display(":60999");
        FAIL() << "opened";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("x11: ", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(":60999"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace tovak
