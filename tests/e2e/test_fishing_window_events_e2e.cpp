// tovak-mac fishing while the player's desktop does what desktops do, under a reparenting window manager
// (openbox) on a display of the test's own: the game window resized again and again, minimised, or losing
// the focus to another window while the bot holds a key. The X server must live, the bot must keep
// catching, and the practice game's own exit event must list no key still held.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e.hpp"
#include "support/fishing_programs.hpp"
#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovak::testing;
using namespace std::chrono_literals;

// The events a growing log gained since the last look, read from where the last look ended.
class EventTail {
  public:
    explicit EventTail(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)), file_(file) {}
    ~EventTail() {
        if (fd_ >= 0) ::close(fd_);
    }
    EventTail(const EventTail&) = delete;
    EventTail& operator=(const EventTail&) = delete;

    std::vector<Event> poll() {
        if (fd_ < 0) fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        char buf[65536];
        for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0;) partial_.append(buf, n);
        std::vector<Event> out;
        for (auto end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
            if (auto e = parse_event(partial_.substr(0, end))) out.push_back(std::move(*e));
            partial_.erase(0, end + 1);
        }
        return out;
    }

  private:
    int fd_;
    fs::path file_;
    std::string partial_;
};

bool has(const Event& e, const std::string& field) {
    return e.line.find(field) != std::string::npos;
}

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// What a pager asks of the window manager: this window active (openbox restores a minimised one for it).
void activate(Display* d, Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(d);
}

// A game and a bot on a display of the test's own, with openbox managing its windows.
struct Scene {
    TempDir t;
    NestedDesktop desktop{t.path, {"/usr/bin/env", "TOVAK_DESKTOP=openbox"}};
    fs::path events = t.path / "events.jsonl";
    std::unique_ptr<Background> game, bot;
    DisplayPtr display;
    Window window = None;

    bool start(int seed) {
        if (!desktop.up()) return false;
        game = std::make_unique<Background>(
            std::vector<std::string>{GAME, "--mode", "fishing", "--seed", std::to_string(seed), "--events",
                                     events.string()},
            t.path, t.path / "game.log", t.path / "game.err", desktop.env());
        if (!wait_for([&] { return count_events(events, "ready") > 0; }, 30)) return false;
        for (const Event& e : read_events(events))
            if (e.ev == "ready") window = static_cast<Window>(e.num("window"));
        display.reset(XOpenDisplay(desktop.display().c_str()));
        bot = std::make_unique<Background>(std::vector<std::string>{TOVAK, "fishing"}, TOVAK_SOURCE_DIR,
                                           t.path / "bot.log", t.path / "bot.err", desktop.env());
        return display && window != None &&
               wait_for([&] { return bot->out().find("[INFO] 已找到游戏窗口") != std::string::npos; }, 30);
    }

    // Ctrl+C for the bot, then the game ends; both statuses and the game's exit event.
    void stop(std::optional<int>& bot_status, std::optional<int>& game_status) {
        bot->signal(SIGINT);
        bot_status = bot->wait(30);
        game->signal(SIGTERM);
        game_status = game->wait(30);
    }

    std::string exit_event() const {
        const std::string ev = slurp(events);
        const auto at = ev.find("\"ev\":\"exit\"");
        return at == std::string::npos ? std::string() : ev.substr(at);
    }
};

}  // namespace

TEST(FishingWindowEventsE2E, ResizeStormKeepsTheServerAliveAndTheBotCatching) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs scripts/with-desktop";
    Scene s;
    ASSERT_TRUE(s.start(35)) << slurp(s.t.path / "desktop.err") << slurp(s.t.path / "bot.log");
    const std::vector<pid_t> server = s.desktop.x_server();
    ASSERT_EQ(server.size(), 1u);
    // 300 sizes, 50-200 ms apart: the sizes players drag to and the few the game is often seen at.
    std::mt19937 rng(35);
    std::uniform_int_distribution<int> gap_ms(50, 200), width(800, 1500), height(560, 950);
    const std::pair<int, int> usual[] = {{900, 600}, {1400, 900}, {1139, 748}};
    int sent = 0;
    for (; sent < 300 && !s.bot->wait(0); ++sent) {
        const auto [w, h] = sent % 4 < 3 ? usual[sent % 4] : std::pair{width(rng), height(rng)};
        XResizeWindow(s.display.get(), s.window, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XFlush(s.display.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms(rng)));
    }
    EXPECT_EQ(sent, 300) << "the bot ended during the storm\n" << s.bot->out() << s.bot->err();
    const std::size_t during = count_events(s.events, "catch"), casts = count_events(s.events, "cast");
    XResizeWindow(s.display.get(), s.window, 1139, 748);
    XFlush(s.display.get());
    // The bot keeps catching once the storm has passed.
    EXPECT_TRUE(wait_for([&] { return count_events(s.events, "catch") >= during + 2; }, 90))
        << s.bot->out() << s.bot->err();
    EXPECT_EQ(::kill(server.front(), 0), 0) << "the X server died";
    EXPECT_TRUE(DisplayPtr(XOpenDisplay(s.desktop.display().c_str()))) << "the X server does not answer";
    EXPECT_FALSE(s.bot->wait(0)) << s.bot->out() << s.bot->err();

    std::optional<int> bot_status, game_status;
    s.stop(bot_status, game_status);
    const std::string log = s.bot->out() + s.bot->err();
    EXPECT_EQ(bot_status, std::optional<int>(0)) << log;
    EXPECT_EQ(game_status, std::optional<int>(0));
    EXPECT_EQ(log.find("出错"), std::string::npos) << log;
    std::printf("resize storm: %d resizes, %zu casts and %zu catches during it, %zu catches in all\n", sent,
                casts, during, count_events(s.events, "catch"));
    const std::string exit = s.exit_event();
    EXPECT_NE(exit.find("\"held_keys\":[]"), std::string::npos) << exit;
}

TEST(FishingWindowEventsE2E, FocusLostOrWindowMinimisedMidTapLeavesNothingHeldAndIsNoticed) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs scripts/with-desktop";
    Scene s;
    ASSERT_TRUE(s.start(36)) << slurp(s.t.path / "desktop.err") << slurp(s.t.path / "bot.log");
    Display* d = s.display.get();
    // What Alt+Tab goes to: a plain window of another program.
    const Window other =
        XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, WhitePixel(d, DefaultScreen(d)));
    XStoreName(d, other, "Notes");
    XMapWindow(d, other);
    XFlush(d);

    // Right after the game takes a device key press of the battle (A or D), in turn: the focus goes to the
    // other window, or the game window is minimised and restored after a while.
    EventTail tail(s.events);
    int switches = 0, minimises = 0;
    bool key_down = false;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while ((switches < 3 || minimises < 3) && std::chrono::steady_clock::now() < deadline &&
           !s.bot->wait(0)) {
        bool act = false;
        for (const Event& e : tail.poll())
            if (e.ev == "key" && has(e, "\"down\":true") && has(e, "\"route\":\"device\"") &&
                (has(e, "\"key\":\"a\"") || has(e, "\"key\":\"d\"")))
                act = true;
        if (!act) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        key_down = true;
        if (switches <= minimises) {
            XRaiseWindow(d, other);
            XSetInputFocus(d, other, RevertToParent, CurrentTime);
            XFlush(d);
            ++switches;
            std::this_thread::sleep_for(1500ms);  // the bot raises the game again for its next cast
        } else {
            XIconifyWindow(d, s.window, DefaultScreen(d));
            XFlush(d);
            ++minimises;
            std::this_thread::sleep_for(3s);
            activate(d, s.window);
            EXPECT_TRUE(wait_for(
                [&] { return count_of(s.bot->out(), "[窗口] 已重新找到游戏窗口") >= std::size_t(minimises); },
                30))
                << s.bot->out();
        }
        tail.poll();  // what came meanwhile is not a new press
    }
    ASSERT_TRUE(key_down) << s.bot->out();
    activate(d, s.window);
    // Still playing afterwards.
    const std::size_t catches = count_events(s.events, "catch");
    EXPECT_TRUE(wait_for([&] { return count_events(s.events, "catch") > catches; }, 90)) << s.bot->out();

    std::optional<int> bot_status, game_status;
    s.stop(bot_status, game_status);
    const std::string log = s.bot->out() + s.bot->err();
    EXPECT_EQ(bot_status, std::optional<int>(0)) << log;
    EXPECT_EQ(game_status, std::optional<int>(0));
    EXPECT_EQ(switches, 3) << log;
    EXPECT_EQ(minimises, 3) << log;

    // How many times the focus went while the game held a key the bot had pressed: the cases that matter.
    int lost_mid_tap = 0;
    std::set<std::string> down;
    for (const Event& e : read_events(s.events)) {
        if (e.ev == "key") {
            const auto at = e.line.find("\"key\":\"") + 7;
            const std::string key = e.line.substr(at, e.line.find('"', at) - at);
            if (has(e, "\"down\":true"))
                down.insert(key);
            else
                down.erase(key);
        } else if (e.ev == "focus" && has(e, "\"in\":false") && !down.empty()) {
            ++lost_mid_tap;
        }
    }
    std::printf("focus lost with a key held: %d of %d changes\n", lost_mid_tap, switches + minimises);
    EXPECT_GE(lost_mid_tap, 2) << "the changes came too late to catch a tap in flight";
    EXPECT_TRUE(down.empty()) << log;
    const std::string exit = s.exit_event();
    EXPECT_NE(exit.find("\"held_keys\":[]"), std::string::npos) << exit;
    EXPECT_NE(exit.find("\"held_buttons\":[]"), std::string::npos) << exit;
    // Every minimise said once and waited out, and a release owed to the game said when sent again.
    EXPECT_EQ(count_of(log, "[窗口] 游戏窗口已最小化或隐藏"), std::size_t(minimises)) << log;
    EXPECT_EQ(count_of(log, "[窗口] 已重新找到游戏窗口"), std::size_t(minimises)) << log;
    EXPECT_GE(count_of(log, "重新获得焦点后再次松开"), 1u) << log;
}
