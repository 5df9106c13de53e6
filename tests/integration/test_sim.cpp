// The practice game on the real servers of scripts/with-desktop, driven like a player would and like the
// assistant does: device input through XTest and sent events through XSendEvent; its event file is read
// back. Other tests may share the display, so focus and stacking are set before every device action.

// GoogleTest and OpenCV before Xlib, whose macros (None, Bool, Status) clash with their names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "../../sim/ui_layout.hpp"
#include "support/process.hpp"
#include "tovak_mac/vision/vision.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using tovak::testing::TempDir;

double mono_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// One event line, with the few lookups the tests need.
struct Event {
    std::string line;
    std::string ev() const { return str("ev"); }
    std::string str(const std::string& key) const {
        auto p = line.find("\"" + key + "\":\"");
        if (p == std::string::npos) return "";
        p += key.size() + 4;
        return line.substr(p, line.find('"', p) - p);
    }
    double num(const std::string& key) const {
        auto p = line.find("\"" + key + "\":");
        if (p == std::string::npos) return NAN;
        return std::strtod(line.c_str() + p + key.size() + 3, nullptr);
    }
    bool has(const std::string& text) const { return line.find(text) != std::string::npos; }
};

// The game as a child process, ended with SIGTERM when the test is done with it.
class Game {
  public:
    Game(const std::vector<std::string>& args, const TempDir& dir)
        : events_((dir.path / "events.jsonl").string()) {
        std::vector<std::string> argv = {KORVEL_BIN, "--events", events_};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            int devnull = ::open("/dev/null", O_RDWR);
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(s.data());
            a.push_back(nullptr);
            ::execv(a[0], a.data());
            ::_exit(127);
        }
    }
    ~Game() { stop(); }
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    // SIGTERM and wait; the exit status.
    int stop() {
        if (pid_ <= 0) return status_;
        ::kill(pid_, SIGTERM);
        int st = 0;
        for (int i = 0; i < 200 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(25ms);
        if (::waitpid(pid_, &st, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
        }
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }
    pid_t pid() const { return pid_; }

    std::vector<Event> events() const {
        std::vector<Event> out;
        std::ifstream in(events_);
        for (std::string line; std::getline(in, line);) out.push_back({line});
        return out;
    }
    size_t mark() const { return events().size(); }
    // The first event from index `from` on that satisfies `pred`, waiting up to `timeout` seconds.
    std::optional<Event> wait_for(size_t from, const std::function<bool(const Event&)>& pred,
                                  double timeout) const {
        const double end = mono_now() + timeout;
        do {
            auto evs = events();
            for (size_t i = from; i < evs.size(); ++i)
                if (pred(evs[i])) return evs[i];
            std::this_thread::sleep_for(20ms);
        } while (mono_now() < end);
        return std::nullopt;
    }
    std::optional<Event> wait_ev(size_t from, const std::string& ev, double timeout) const {
        return wait_for(
            from, [&](const Event& e) { return e.ev() == ev; }, timeout);
    }
    std::vector<Event> all(const std::string& ev) const {
        std::vector<Event> out;
        for (auto& e : events())
            if (e.ev() == ev) out.push_back(e);
        return out;
    }

  private:
    std::string events_;
    pid_t pid_ = -1;
    int status_ = -1;
};

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display: run inside scripts/with-desktop";
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override {
        if (!display_) return;
        // Nothing this test pressed may stay pressed on the shared display.
        for (KeyCode k : {38, 40, 41}) XTestFakeKeyEvent(display_, k, False, CurrentTime);
        XSync(display_, False);
        XCloseDisplay(display_);
    }

    // Starts the game and waits for its window.
    std::unique_ptr<Game> start(std::vector<std::string> args) { return start_in(std::move(args), dir_); }
    std::unique_ptr<Game> start_in(std::vector<std::string> args, const TempDir& dir) {
        auto g = std::make_unique<Game>(args, dir);
        auto ready = g->wait_ev(0, "ready", 30);
        EXPECT_TRUE(ready.has_value()) << "the game did not map its window";
        if (ready) window_ = static_cast<Window>(ready->num("window"));
        return g;
    }

    void focus() {
        XRaiseWindow(display_, window_);
        XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
    }
    void device_key(KeyCode code, bool down) {
        if (down) focus();
        XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    void sent_key(KeyCode code, bool down) {
        XEvent ev{};
        ev.xkey.type = down ? KeyPress : KeyRelease;
        ev.xkey.display = display_;
        ev.xkey.window = window_;
        ev.xkey.root = DefaultRootWindow(display_);
        ev.xkey.time = CurrentTime;
        ev.xkey.keycode = code;
        ev.xkey.same_screen = True;
        XSendEvent(display_, window_, True, down ? KeyPressMask : KeyReleaseMask, &ev);
        XSync(display_, False);
    }
    // A click at window coordinates; the device route moves the pointer there first.
    void device_click(unsigned button, int x, int y) {
        focus();
        int rx = 0, ry = 0;
        Window child;
        XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), x, y, &rx, &ry, &child);
        XTestFakeMotionEvent(display_, -1, rx, ry, CurrentTime);
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, 30);
        XSync(display_, False);
    }
    void sent_click(unsigned button, int x, int y) {
        for (bool down : {true, false}) {
            XEvent ev{};
            ev.xbutton.type = down ? ButtonPress : ButtonRelease;
            ev.xbutton.display = display_;
            ev.xbutton.window = window_;
            ev.xbutton.root = DefaultRootWindow(display_);
            ev.xbutton.x = x;
            ev.xbutton.y = y;
            ev.xbutton.button = button;
            ev.xbutton.same_screen = True;
            XSendEvent(display_, window_, True, down ? ButtonPressMask : ButtonReleaseMask, &ev);
        }
        XSync(display_, False);
    }
    // Presses a game key over one route until the game logs it, a few times at most (focus may be stolen).
    bool press(Game& g, KeyCode code, bool device, double hold = 0.05) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            size_t from = g.mark();
            device ? device_key(code, true) : sent_key(code, true);
            std::this_thread::sleep_for(std::chrono::duration<double>(hold));
            device ? device_key(code, false) : sent_key(code, false);
            const std::string route = device ? "\"route\":\"device\"" : "\"route\":\"sent\"";
            if (g.wait_for(
                    from,
                    [&](const Event& e) {
                        return e.ev() == "key" && e.num("keycode") == code && e.has("\"down\":false") &&
                               e.has(route);
                    },
                    3))
                return true;
        }
        return false;
    }
    cv::Size window_size() {
        XWindowAttributes a{};
        XGetWindowAttributes(display_, window_, &a);
        return {a.width, a.height};
    }
    // The window's pixels as BGR.
    cv::Mat grab() {
        cv::Size s = window_size();
        XImage* img = XGetImage(display_, window_, 0, 0, static_cast<unsigned>(s.width),
                                static_cast<unsigned>(s.height), AllPlanes, ZPixmap);
        if (!img) return {};
        cv::Mat bgra(s, CV_8UC4, img->data, static_cast<size_t>(img->bytes_per_line)), bgr(s, CV_8UC3);
        int from_to[] = {0, 0, 1, 1, 2, 2};
        cv::mixChannels(&bgra, 1, &bgr, 1, from_to, 3);
        XDestroyImage(img);
        return bgr;
    }
    // Marker position from the battle events logged after index `from`.
    double marker_after(Game& g, size_t from) {
        auto e = g.wait_ev(from, "battle", 3);
        return e ? e->num("marker") : NAN;
    }

    TempDir dir_;
    Display* display_ = nullptr;
    Window window_ = 0;
};

constexpr KeyCode KC_A = 38, KC_D = 40, KC_F = 41;

TEST_F(SimTest, DeviceInputPlaysAWholeFishingRound) {
    const std::string shots = (dir_.path / "shots").string();
    auto g = start({"--seed", "5", "--position", "40", "30", "--snapshots", shots});
    ASSERT_TRUE(press(*g, KC_F, true));
    ASSERT_TRUE(g->wait_ev(0, "cast", 3)) << "F casts";
    auto bite = g->wait_ev(0, "bite", 10);
    ASSERT_TRUE(bite);
    ASSERT_TRUE(press(*g, KC_F, true));
    auto strike = g->wait_ev(0, "strike", 3);
    ASSERT_TRUE(strike) << "a strike in time starts the battle";
    EXPECT_TRUE(g->wait_ev(0, "battle_start", 1));

    // Held D pushes the marker right, held A left, by about the push speed times the hold.
    double before = marker_after(*g, g->mark());
    ASSERT_TRUE(press(*g, KC_D, true, 0.3));
    double after_d = marker_after(*g, g->mark());
    ASSERT_TRUE(press(*g, KC_A, true, 0.3));
    double after_a = marker_after(*g, g->mark());
    size_t from = 0;
    EXPECT_GT(after_d - before, 0.08) << before << " -> " << after_d;
    EXPECT_LT(after_a - after_d, -0.08) << after_d << " -> " << after_a;
    // D pushed the marker out to the right; A is the first key that corrects it, timed from the frame the
    // marker left the dead zone.
    auto a_down = g->wait_for(
        0,
        [](const Event& e) { return e.ev() == "key" && e.num("keycode") == KC_A && e.has("\"down\":true"); },
        1);
    ASSERT_TRUE(a_down);
    auto reaction = g->wait_for(
        0, [&](const Event& e) { return e.ev() == "reaction" && e.num("t") == a_down->num("t"); }, 1);
    ASSERT_TRUE(reaction) << "no reaction logged for the A press";
    EXPECT_EQ(reaction->num("side"), 1);
    EXPECT_GT(reaction->num("delay_ms"), 50.0);
    EXPECT_LT(reaction->num("delay_ms"), 5000.0);

    // The result screen comes (caught or escaped); a click elsewhere leaves it, one on the button ends it.
    ASSERT_TRUE(g->wait_ev(0, "result", 60));
    const cv::Size s = window_size();
    from = g->mark();
    device_click(1, s.width / 5, s.height / 5);
    EXPECT_TRUE(g->wait_ev(from, "click_ignored", 3));
    EXPECT_FALSE(g->wait_ev(from, "dismiss", 0.3));
    from = g->mark();
    device_click(1, static_cast<int>(std::lround(s.width * 700.0 / 1139)),
                 static_cast<int>(std::lround(s.height * 400.0 / 748)));
    EXPECT_TRUE(g->wait_ev(from, "dismiss", 3)) << "the click at (700, 400) of 1139 x 748, scaled";

    // One snapshot of each moment, the whole window as 8-bit BGR.
    for (const char* name : {"bite", "battle", "result"}) {
        auto shot = g->wait_for(
            0, [&](const Event& e) { return e.ev() == "snapshot" && e.str("name") == name; }, 5);
        ASSERT_TRUE(shot) << name;
        cv::Mat img = cv::imread(shot->str("path"), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(img.type(), CV_8UC3) << name;
        EXPECT_EQ(img.size(), s) << name;
    }

    // The frame clock kept going at a steady rate.
    auto frames = g->all("frames");
    EXPECT_EQ(g->stop(), 0);
    EXPECT_EQ(g->all("snapshot").size(), 3u) << "each moment once";
    auto exits = g->all("exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_GE(exits[0].num("reactions"), 1) << exits[0].line;
    EXPECT_GT(exits[0].num("reaction_median_ms"), 0.0) << exits[0].line;
    ASSERT_GE(frames.size(), 3u);
    double n = 0;
    for (size_t i = 1; i < frames.size(); ++i) n += frames[i].num("n");
    EXPECT_GE(n / static_cast<double>(frames.size() - 1), 30.0);
}

TEST_F(SimTest, SentEventsAreTakenAndALateStrikeLosesTheFish) {
    auto g = start({"--seed", "9", "--bite-window", "1.0", "--position", "80", "60"});
    ASSERT_TRUE(press(*g, KC_F, false));
    ASSERT_TRUE(g->wait_ev(0, "cast", 3));
    auto bite = g->wait_ev(0, "bite", 10);
    ASSERT_TRUE(bite);
    auto escape = g->wait_ev(0, "escape", 5);
    ASSERT_TRUE(escape);
    EXPECT_EQ(escape->str("reason"), "late");
    ASSERT_TRUE(press(*g, KC_F, false));
    EXPECT_FALSE(g->wait_ev(0, "strike", 0.5)) << "too late to strike";
    // Back on the wait screen, a sent F casts again, and a sent click is logged with its route.
    std::this_thread::sleep_for(1200ms);
    size_t from = g->mark();
    ASSERT_TRUE(press(*g, KC_F, false));
    EXPECT_TRUE(g->wait_ev(from, "cast", 3));
    from = g->mark();
    sent_click(1, 10, 10);
    auto button = g->wait_ev(from, "button", 3);
    ASSERT_TRUE(button);
    EXPECT_EQ(button->str("route"), "sent");
}

TEST_F(SimTest, FollowsAResizeAndDrawsItsScreenAtTheNewSize) {
    auto g = start({"--seed", "2", "--position", "120", "90"});
    size_t from = g->mark();
    XResizeWindow(display_, window_, 1139, 748);
    XSync(display_, False);
    auto resize = g->wait_ev(from, "resize", 5);
    ASSERT_TRUE(resize);
    EXPECT_EQ(resize->num("w"), 1139);
    EXPECT_EQ(resize->num("h"), 748);
    // The first frames at a new size wait for the scene layers to be rebuilt: give them time under load.
    cv::Mat templ = tovak::load_template_gray(std::string(TOVAK_SOURCE_DIR) + "/assets/templates/wait.png");
    double score = 0.0;
    cv::Mat shot;
    for (double end = mono_now() + 10; mono_now() < end && score < 0.65;) {
        std::this_thread::sleep_for(100ms);
        shot = grab();
        if (shot.size() == cv::Size(1139, 748)) score = tovak::match_template(shot, templ).score;
    }
    ASSERT_EQ(shot.size(), cv::Size(1139, 748));
    EXPECT_GE(score, 0.65) << "the live wait screen matches its template";
}

// Bounding box of the pixels of exactly `bgr` inside `roi`; empty when there are none.
cv::Rect colour_box(const cv::Mat& img, const cv::Scalar& bgr, cv::Rect roi) {
    roi &= cv::Rect(0, 0, img.cols, img.rows);
    if (roi.empty()) return {};
    cv::Mat mask;
    cv::inRange(img(roi), bgr, bgr, mask);
    if (cv::countNonZero(mask) == 0) return {};
    return cv::boundingRect(mask) + roi.tl();
}

// Another scale and layout: the bar's columns the game reports are those it draws, and the completion click
// hits the button where it is drawn, not where it stood at scale 1.
TEST_F(SimTest, ScaledInterfaceIsReportedAndClickedWhereItIsDrawn) {
    struct Case {
        const char* scale;
        const char* layout;
        cv::Size size;
        bool chat;
    };
    const Case cases[] = {{"1.5", "stretch", {1280, 800}, false},
                          {"0.75", "centre", {1600, 1000}, true},
                          {"0.5", "keep", {1600, 1000}, false}};
    const cv::Scalar ZONE(210, 240, 120), MARKER(60, 215, 250), TRACK(45, 32, 25), BORDER(30, 70, 25);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scale) + " " + c.layout);
        const korvel::UiOptions ui{std::stod(c.scale), *korvel::layout_from_name(c.layout), c.chat};
        TempDir dir;
        const std::string w = std::to_string(c.size.width), h = std::to_string(c.size.height);
        std::vector<std::string> args = {"--seed", "3", "--position", "0", "0", "--size", w, h};
        args.insert(args.end(), {"--bite-window", "10", "--ui-scale", c.scale, "--layout", c.layout});
        args.insert(args.end(), {"--snapshots", (dir.path / "shots").string()});
        if (c.chat) args.push_back("--chat-box");
        auto g = start_in(args, dir);
        auto ready = g->wait_ev(0, "ready", 1);
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->num("ui_scale"), ui.scale) << ready->line;
        EXPECT_EQ(ready->str("layout"), c.layout) << ready->line;
        EXPECT_EQ(ready->has("\"chat_box\":true"), c.chat) << ready->line;

        // D held from the strike on keeps the marker out of the zone: the fish gets away, the result shows.
        ASSERT_TRUE(press(*g, KC_F, false));
        ASSERT_TRUE(g->wait_ev(0, "bite", 10));
        ASSERT_TRUE(press(*g, KC_F, false));
        ASSERT_TRUE(g->wait_ev(0, "battle_start", 3));
        sent_key(KC_D, true);
        auto snapshot = [&](const char* shot) {
            return g->wait_for(
                0, [&](const Event& e) { return e.ev() == "snapshot" && e.str("name") == shot; }, 10);
        };
        auto battle = snapshot("battle");
        ASSERT_TRUE(battle);
        const cv::Mat bar = cv::imread(battle->str("path"));
        ASSERT_EQ(bar.size(), c.size);
        const cv::Rect all(0, 0, bar.cols, bar.rows);
        const cv::Rect zone = colour_box(bar, ZONE, all), marker = colour_box(bar, MARKER, all);
        ASSERT_FALSE(zone.empty());
        ASSERT_FALSE(marker.empty());
        EXPECT_EQ(zone.x, battle->num("zone_left")) << battle->line;
        EXPECT_EQ(zone.br().x - 1, battle->num("zone_right")) << battle->line;
        EXPECT_EQ((marker.x + marker.br().x) / 2, battle->num("marker_x")) << battle->line;
        // The track where the layout puts it, scaled about the bar region's centre.
        const korvel::UiMap m = korvel::ui_map(korvel::UiGroup::Battle, c.size, ui);
        const cv::Rect track = colour_box(bar, TRACK, {0, zone.y, bar.cols, zone.height});
        const int track_x0 = korvel::px(m.x(korvel::TRACK_X0)), track_x1 = korvel::px(m.x(korvel::TRACK_X1));
        EXPECT_EQ(track.x, track_x0 - 2);
        EXPECT_EQ(track.br().x - 1, track_x1 + 1);
        EXPECT_GE(zone.y, m.y(korvel::BAR_REGION_Y0));
        EXPECT_LE(zone.br().y, m.y(korvel::BAR_REGION_Y1));
        EXPECT_NEAR(zone.width, 0.26 * (track_x1 - track_x0), 2.0);
        // The battle events use the same columns.
        for (const Event& e : g->all("battle")) {
            EXPECT_NEAR(e.num("zone_right") - e.num("zone_left"), zone.width - 1, 1.0) << e.line;
            EXPECT_GE(e.num("marker_x"), track_x0) << e.line;
            EXPECT_LE(e.num("marker_x"), track_x1) << e.line;
        }

        ASSERT_TRUE(g->wait_ev(0, "result", 60));
        sent_key(KC_D, false);
        auto result = snapshot("result");
        ASSERT_TRUE(result);
        // Where the button stood at scale 1 in stretch: no longer on it.
        size_t from = g->mark();
        const cv::Point old(static_cast<int>(std::lround(c.size.width * 700.0 / 1139)),
                            static_cast<int>(std::lround(c.size.height * 400.0 / 748)));
        sent_click(1, old.x, old.y);
        auto ignored = g->wait_ev(from, "click_ignored", 3);
        ASSERT_TRUE(ignored);
        EXPECT_EQ(ignored->num("x"), old.x);
        EXPECT_EQ(ignored->num("y"), old.y);
        const cv::Rect button(
            static_cast<int>(ignored->num("button_x")), static_cast<int>(ignored->num("button_y")),
            static_cast<int>(ignored->num("button_w")), static_cast<int>(ignored->num("button_h")));
        EXPECT_EQ(button, korvel::continue_button_rect(c.size, ui)) << ignored->line;
        EXPECT_FALSE(button.contains(old));
        // The button's border as drawn in the result frame, and a click at its centre.
        const cv::Mat shown = cv::imread(result->str("path"));
        const int margin = 12;
        const cv::Rect border = colour_box(
            shown, BORDER,
            {button.x - margin, button.y - margin, button.width + 2 * margin, button.height + 2 * margin});
        ASSERT_FALSE(border.empty());
        const cv::Point centre((border.x + border.br().x) / 2, (border.y + border.br().y) / 2);
        EXPECT_NEAR(centre.x, button.x + button.width / 2.0, 2.0);
        EXPECT_NEAR(centre.y, button.y + button.height / 2.0, 2.0);
        from = g->mark();
        sent_click(1, centre.x, centre.y);
        EXPECT_TRUE(g->wait_ev(from, "dismiss", 3)) << "a click at " << centre;
        EXPECT_EQ(g->stop(), 0);
    }
}

TEST_F(SimTest, SigtermReportsWhatIsStillHeld) {
    auto g = start({"--seed", "4", "--position", "160", "120"});
    size_t from = g->mark();
    sent_key(KC_D, true);
    ASSERT_TRUE(g->wait_for(
        from, [](const Event& e) { return e.ev() == "key" && e.has("\"down\":true"); }, 3));
    EXPECT_EQ(g->stop(), 0);
    auto exits = g->all("exit");
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(exits[0].str("reason"), "SIGTERM");
    EXPECT_TRUE(exits[0].has("\"held_keys\":[\"d\"]")) << exits[0].line;
}

TEST_F(SimTest, ARightClickAfterAWarningIsADodge) {
    auto g = start({"--mode", "combat", "--seed", "6", "--position", "200", "150"});
    ASSERT_TRUE(g->wait_ev(0, "audio_ready", 10));
    size_t from = g->mark();
    sent_click(3, 300, 300);
    EXPECT_TRUE(g->wait_ev(from, "false_dodge", 3)) << "no warning yet";
    auto warn = g->wait_ev(0, "warning", 15);
    ASSERT_TRUE(warn);
    EXPECT_FALSE(std::isnan(warn->num("onset")));
    while (mono_now() < warn->num("onset") + 0.1) std::this_thread::sleep_for(5ms);
    from = g->mark();
    sent_click(3, 300, 300);
    auto dodge = g->wait_ev(from, "dodge", 3);
    ASSERT_TRUE(dodge);
    EXPECT_EQ(dodge->num("id"), warn->num("id"));
    EXPECT_GE(dodge->num("delay"), 0.09);
    EXPECT_LT(dodge->num("delay"), 0.8);
    from = g->mark();
    device_click(1, 300, 300);
    EXPECT_TRUE(g->wait_ev(from, "attack", 3));
    // The next warning, left alone, is a miss.
    auto next = g->wait_for(
        0, [&](const Event& e) { return e.ev() == "warning" && e.num("id") > warn->num("id"); }, 15);
    ASSERT_TRUE(next);
    auto miss = g->wait_ev(0, "miss", 5);
    ASSERT_TRUE(miss);
    EXPECT_EQ(miss->num("id"), next->num("id"));
}

// A capture of the game's own stream hears a warning before the onset the game reckons from its latency; a
// click the moment the warning is out still dodges it.
TEST_F(SimTest, ARightClickAsSoonAsAWarningIsOutIsADodge) {
    auto g = start({"--mode", "combat", "--seed", "6", "--position", "200", "150"});
    ASSERT_TRUE(g->wait_ev(0, "audio_ready", 10));
    auto warn = g->wait_ev(0, "warning", 15);
    ASSERT_TRUE(warn);
    const size_t from = g->mark();
    sent_click(3, 300, 300);
    auto judged = g->wait_for(
        from, [](const Event& e) { return e.ev() == "dodge" || e.ev() == "false_dodge"; }, 3);
    ASSERT_TRUE(judged);
    EXPECT_EQ(judged->ev(), "dodge") << judged->line << "\n" << warn->line;
    EXPECT_EQ(judged->num("id"), warn->num("id"));
}

// Where the warning really lies in the game's recorded stream, against the onsets it reports.
TEST_F(SimTest, WarningOnsetsMatchTheirPositionInTheRecordedStream) {
    auto g = start({"--mode", "combat", "--seed", "8", "--position", "240", "180"});
    ASSERT_TRUE(g->wait_ev(0, "audio_ready", 10));
    // The game's own stream, found by its process id, recorded through the sink monitor.
    std::string index;
    for (int i = 0; i < 50 && index.empty(); ++i) {
        auto r = tovak::testing::run_program({"pactl", "list", "sink-inputs"});
        std::istringstream in(r.out);
        std::string line, current;
        while (std::getline(in, line)) {
            if (line.rfind("Sink Input #", 0) == 0) current = line.substr(12);
            if (line.find("application.process.id = \"" + std::to_string(g->pid()) + "\"") !=
                std::string::npos)
                index = current;
        }
        if (index.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(index.empty()) << "no sink input of the game";
    const std::string raw = (dir_.path / "stream.f32").string();
    tovak::testing::RunOptions ro;
    ro.timeout = 30;
    auto rec = tovak::testing::run_program(
        {"sh", "-c",
         "exec timeout -s INT 11 parec --monitor-stream=" + index +
             " --format=float32le --rate=48000 --channels=1 --latency-msec=10 --raw > " + raw},
        ro);
    (void)rec;
    auto warnings = g->all("warning");
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> rec_samples(bytes.size() / 4);
    std::memcpy(rec_samples.data(), bytes.data(), rec_samples.size() * 4);
    ASSERT_GT(rec_samples.size(), 48000u * 5);
    // The warning is the game's own sound: find it with a normalised correlation over the recording.
    SF_INFO info{};
    SNDFILE* wav =
        sf_open((std::string(TOVAK_SOURCE_DIR) + "/assets/sounds/dodge.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(wav, nullptr);
    std::vector<float> dodge(static_cast<size_t>(info.frames));
    sf_readf_float(wav, dodge.data(), info.frames);
    sf_close(wav);
    cv::Mat hay(1, static_cast<int>(rec_samples.size()), CV_32F, rec_samples.data());
    cv::Mat needle(1, static_cast<int>(dodge.size()), CV_32F, dodge.data());
    cv::Mat corr;
    cv::matchTemplate(hay, needle, corr, cv::TM_CCOEFF_NORMED);
    std::vector<int> found;
    for (int i = 0; i < corr.cols; ++i) {
        if (corr.at<float>(0, i) < 0.8f) continue;
        int best = i;
        for (int j = i; j < std::min(corr.cols, i + 24000); ++j)
            if (corr.at<float>(0, j) > corr.at<float>(0, best)) best = j;
        found.push_back(best);
        i = best + 24000;
    }
    ASSERT_GE(found.size(), 2u) << "the recording should hold at least two warnings";
    warnings = g->all("warning");
    ASSERT_GE(warnings.size(), found.size());
    // Pair each found warning with a reported one by spacing: the first found one fixes the offset. On a
    // quiet machine they agree within a millisecond. A stall after the game reported a warning and before the
    // sound played (its buffer holds 25 ms) delays that sound by the stall, which no report can foresee:
    // under a parallel build's load that reached 62 ms. The onset judges a dodge within 0.8 s, so a quarter
    // of that is the bound; the error is printed for the record.
    std::vector<double> onsets;
    for (auto& w : warnings) onsets.push_back(w.num("onset"));
    double best_worst = 1e9;
    for (size_t k = 0; k + found.size() <= onsets.size(); ++k) {
        double worst = 0;
        for (size_t i = 1; i < found.size(); ++i) {
            double real = (found[i] - found[0]) / 48000.0;
            double told = onsets[k + i] - onsets[k];
            worst = std::max(worst, std::abs(real - told));
        }
        best_worst = std::min(best_worst, worst);
    }
    std::printf("onset spacing error %.1f ms over %zu warnings\n", best_worst * 1000.0, found.size());
    EXPECT_LE(best_worst, 0.2) << "reported onsets stay with the warnings' positions in the stream";
}

// ---- the interface layout, no display needed

using korvel::Layout;
using korvel::UiGroup;
using korvel::UiOptions;

const UiGroup GROUPS[] = {UiGroup::Wait, UiGroup::Bite, UiGroup::Battle, UiGroup::Result};

// Scale 1 in stretch is the layout the shipped templates were cut from: every point at its fraction of the
// window to the last bit.
TEST(UiLayout, StretchAtScaleOneIsTheFractionOfTheWindow) {
    for (cv::Size size :
         {cv::Size(1139, 748), cv::Size(1280, 800), cv::Size(1281, 777), cv::Size(2278, 1496)})
        for (UiGroup g : GROUPS) {
            const korvel::UiMap m = korvel::ui_map(g, size, {});
            for (double f : {0.0, 0.084, 0.314, 0.5, 700.0 / 1139, 0.89, 1.0}) {
                EXPECT_EQ(m.x(f), f * size.width) << size << " " << f;
                EXPECT_EQ(m.y(f), f * size.height) << size << " " << f;
            }
            EXPECT_EQ(m.u(), size.height / 748.0);
        }
}

// Each group grows about its anchor, which stays where scale 1 puts it. The button's centre is worked out by
// hand: the result panel's centre is (569.5, 287.98) of the reference layout, the button 130.5 px right of it
// and 112.02 px below.
TEST(UiLayout, GroupsScaleAboutTheirAnchorsInEachLayout) {
    struct Case {
        Layout layout;
        double scale;
        cv::Size size;
        cv::Point2d button;
    };
    const Case cases[] = {
        {Layout::Stretch, 1.0, {1139, 748}, {700, 400}},
        {Layout::Keep, 1.0, {1139, 748}, {700, 400}},
        {Layout::Centre, 1.0, {1139, 748}, {700, 400}},
        {Layout::Stretch, 1.0, {1280, 800}, {700.0 * 1280 / 1139, 400.0 * 800 / 748}},
        {Layout::Stretch,
         1.5,
         {1280, 800},
         {640 + 1.5 * 130.5 * 1280 / 1139, 308 + 1.5 * 112.02 * 800 / 748}},
        {Layout::Keep, 0.5, {1600, 1000}, {800 + 0.5 * 130.5, 385 + 0.5 * 112.02}},
        {Layout::Keep, 2.0, {1000, 700}, {500 + 2.0 * 130.5, 269.5 + 2.0 * 112.02}},
        {Layout::Centre, 1.0, {1600, 1000}, {700 + 230.5, 400 + 126}},
        {Layout::Centre, 0.75, {1600, 1000}, {800 + 0.75 * 130.5, 287.98 + 126 + 0.75 * 112.02}},
        {Layout::Centre, 1.0, {900, 600}, {700 - 119.5, 400 - 74}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(korvel::layout_name(c.layout)) + " " + std::to_string(c.scale) + " " +
                     std::to_string(c.size.width) + "x" + std::to_string(c.size.height));
        const UiOptions ui{c.scale, c.layout};
        const korvel::UiMap m = korvel::ui_map(UiGroup::Result, c.size, ui);
        EXPECT_NEAR(m.x(korvel::CONTINUE_X), c.button.x, 1e-6);
        EXPECT_NEAR(m.y(korvel::CONTINUE_Y), c.button.y, 1e-6);
        // The button is drawn and hit at S times its reference size; in stretch it follows the window too.
        const bool stretch = c.layout == Layout::Stretch;
        const cv::Rect r = korvel::continue_button_rect(c.size, ui);
        EXPECT_NEAR(r.width, 2 * korvel::CONTINUE_HALF_W * c.scale * (stretch ? c.size.width : 1139), 1.0);
        EXPECT_NEAR(r.height, 2 * korvel::CONTINUE_HALF_H * c.scale * (stretch ? c.size.height : 748), 1.0);
        EXPECT_NEAR(r.x + r.width / 2.0, c.button.x, 1.0);
        EXPECT_NEAR(r.y + r.height / 2.0, c.button.y, 1.0);
        for (UiGroup g : GROUPS) {
            const cv::Point2d a = korvel::ui_anchor(g);
            const korvel::UiMap one = korvel::ui_map(g, c.size, {1.0, c.layout}),
                                at = korvel::ui_map(g, c.size, ui);
            EXPECT_NEAR(at.x(a.x), one.x(a.x), 1e-9);
            EXPECT_NEAR(at.y(a.y), one.y(a.y), 1e-9);
        }
    }
}

// At scale 1 in stretch the chat overlay covers none of what the player reads or clicks.
TEST(UiLayout, TheChatBoxLeavesTheInterfaceClear) {
    for (cv::Size size :
         {cv::Size(1139, 748), cv::Size(1280, 800), cv::Size(900, 600), cv::Size(2560, 1440)}) {
        const UiOptions ui;
        const cv::Rect chat = korvel::chat_box_rect(size);
        const cv::Rect covered[] = {korvel::ui_map(UiGroup::Wait, size, ui).rect(korvel::WAIT_PANEL),
                                    korvel::ui_map(UiGroup::Bite, size, ui).rect(korvel::BITE_PANEL),
                                    korvel::ui_map(UiGroup::Battle, size, ui)
                                        .rect({korvel::BAR_REGION_X0, korvel::BAR_REGION_Y0,
                                               korvel::BAR_REGION_X1, korvel::BAR_REGION_Y1}),
                                    korvel::continue_button_rect(size, ui)};
        for (const cv::Rect& r : covered) EXPECT_TRUE((chat & r).empty()) << size << " " << r;
    }
}

}  // namespace
