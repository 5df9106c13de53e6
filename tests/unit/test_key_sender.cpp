// KeySender against the fake desktop: the events it records, their routes, flags, order and the trace lines.
#include "tovak_mac/desktop/key_sender.hpp"

#include "tovak_mac/platform/keys.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "support/fake_desktop.hpp"
#include "tovak_mac/util/input_gate.hpp"

namespace tovak {
namespace {

using platform::EventType;
using testing::FakeDesktop;
using testing::PostedEvent;
using testing::Route;

// Installs a new fake desktop for each test and takes it out afterwards. A test drives a KeySender
// and then reads the fake's record of posted events. Senders are made inside the test bodies, so
// they are gone before the fixture's members; that order matters, as a sender's taps may still
// post and trace while it is being destroyed.
class KeySenderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fake = std::make_shared<FakeDesktop>();
        platform::install_desktop(fake);
    }
    void TearDown() override { platform::install_desktop(nullptr); }

    // A sender whose trace lines are kept in order.
    std::unique_ptr<KeySender> traced(bool sync = true) {
        return std::make_unique<KeySender>(
            [this](const std::string& line) {
                // Trace lines can come from several threads at once, as in the concurrent test
                // below, so the append needs the lock.
                std::lock_guard g(trace_lock);
                lines.push_back(line);
            },
            4242, sync);
    }
    std::vector<std::string> trace_snapshot() {
        std::lock_guard g(trace_lock);
        return lines;
    }

    // Polls the record until `pred` holds or a generous time-out passes.
    bool wait_for(const std::function<bool(const std::vector<PostedEvent>&)>& pred, double seconds = 5.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (pred(fake->posted_snapshot())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // One last look after the deadline, so that a condition met during the final sleep still
        // counts.
        return pred(fake->posted_snapshot());
    }

    // Resets the reference event count along with the record, so both cover the same stretch of a
    // test. The cursor and the focus set on the fake stay as they are.
    void clear_record() {
        std::lock_guard g(fake->lock);
        fake->posted.clear();
        fake->reference_event_count = 0;
    }
    int reference_events() {
        std::lock_guard g(fake->lock);
        return fake->reference_event_count;
    }

    // A negative key, the default, counts the type whatever its key. Zero could not serve for
    // that, as it is a real key code, used all through these tests.
    static int count(const std::vector<PostedEvent>& posted, EventType type, int key = -1) {
        int n = 0;
        for (const auto& p : posted)
            if (p.event.type == type && (key < 0 || p.event.key_code == key)) ++n;
        return n;
    }

    std::shared_ptr<FakeDesktop> fake;
    // Guards lines only; the fake's record has a lock of its own.
    std::mutex trace_lock;
    std::vector<std::string> lines;
};

// The whole flag word expected on the press and on the release of one modifier position.
struct ModifierRow {
    int code;
    std::uint64_t press, release;
};

TEST_F(KeySenderTest, EveryModifierTapIsTwoFlagsChangedEventsWithTheTableFlags) {
    // The press value differs for every position, even where two are close: 56 gives 0x20102 and
    // 60 gives 0x20104. The release value is 0x100 throughout.
    const ModifierRow rows[] = {
        {55, 0x100108, 0x100}, {54, 0x100110, 0x100}, {56, 0x20102, 0x100}, {60, 0x20104, 0x100},
        {58, 0x80120, 0x100},  {61, 0x80140, 0x100},  {59, 0x40101, 0x100}, {62, 0x42100, 0x100},
        {57, 0x10100, 0x100},  {63, 0x800100, 0x100},
    };
    std::size_t modifiers = 0;  // every modifier position has its row
    for (int code = 0; code < 128; ++code) modifiers += platform::keys::modifier_flag(code) != 0;
    // A modifier added to the key table without a row here stops the test; the loop below would
    // otherwise pass over it unnoticed.
    ASSERT_EQ(modifiers, std::size(rows));
    KeySender sender({}, 4242);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        clear_record();
        sender.tap(row.code, 0.0, "x");  // a modifier never carries text
        const auto posted = fake->posted_snapshot();
        ASSERT_EQ(posted.size(), 2u);
        for (const auto& p : posted) {
            EXPECT_EQ(p.route, Route::ToPid);
            EXPECT_EQ(p.pid, 4242);
            EXPECT_EQ(p.event.type, EventType::FlagsChanged);
            EXPECT_EQ(p.event.key_code, row.code);
            EXPECT_TRUE(p.event.unicode_text.empty());
        }
        EXPECT_EQ(posted[0].event.flags, row.press);
        EXPECT_EQ(posted[1].event.flags, row.release);
    }
}

// Unlike tap, which turns code 56 into two FlagsChanged events with flags, tap_game treats it as
// any other key and leaves the flags at 0.
TEST_F(KeySenderTest, TapGameOfAModifierIsAPlainKeyDownAndUpOnTheSystemRoute) {
    KeySender sender({}, 4242);
    sender.tap_game(56, 0.0);
    const auto posted = fake->posted_snapshot();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].event.type, EventType::KeyDown);
    EXPECT_EQ(posted[1].event.type, EventType::KeyUp);
    for (const auto& p : posted) {
        EXPECT_EQ(p.route, Route::System);
        EXPECT_EQ(p.event.key_code, 56);
        EXPECT_EQ(p.event.flags, 0u);
        EXPECT_EQ(p.event.autorepeat, 0);
    }
}

TEST_F(KeySenderTest, UnicodeTextGoesOnTheKeyDownOnlyCountedInUtf16Units) {
    const struct {
        const char* text;
        std::u16string units;
    } cases[] = {{"a", u"a"}, {"é", u"é"}, {"鱼", u"鱼"}, {"\xF0\x9F\x90\x9F", u"\U0001F41F"}, {"", u""}};
    KeySender sender({}, 4242);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        clear_record();
        // The key code stays 0 in every case, so the text is all that varies. With an empty text
        // the key-down carries none, and the tap still makes its two events.
        sender.tap(0, 0.0, c.text);
        const auto posted = fake->posted_snapshot();
        ASSERT_EQ(posted.size(), 2u);
        EXPECT_EQ(posted[0].event.type, EventType::KeyDown);
        EXPECT_EQ(posted[0].event.unicode_text, c.units);
        EXPECT_EQ(posted[0].event.flags, 0u);
        EXPECT_EQ(posted[1].event.type, EventType::KeyUp);
        EXPECT_TRUE(posted[1].event.unicode_text.empty());
    }
    // Shows that the last fish really tests the counting: it is one code point and four bytes of
    // UTF-8, but a surrogate pair of two units in UTF-16.
    EXPECT_EQ(std::u16string(u"\U0001F41F").size(), 2u);
}

TEST_F(KeySenderTest, RetriesAreTruncatedWithAtLeastOnePress) {
    // The count is a double and is cut, not rounded: 2.9 gives 2 presses. Zero, -3 and NaN all end
    // at the minimum of 1. NaN has to be caught before any conversion, because casting it to an
    // integer is undefined behaviour.
    const struct {
        double retries;
        int presses;
    } cases[] = {{0, 1}, {-3, 1}, {2.9, 2}, {1, 1}, {std::nan(""), 1}};
    KeySender sender({}, 4242);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retries);
        clear_record();
        sender.tap_game(3, 0.0, c.retries, 0.0);
        auto posted = fake->posted_snapshot();
        EXPECT_EQ(count(posted, EventType::KeyDown, 3), c.presses);
        EXPECT_EQ(count(posted, EventType::KeyUp, 3), c.presses);

        clear_record();
        // A retry of click_game repeats the whole cycle of move, press and release, so the moves
        // are counted as well.
        sender.click_game(10, 20, 0.0, c.retries, 0.0, 0.0);
        posted = fake->posted_snapshot();
        EXPECT_EQ(count(posted, EventType::MouseMoved), c.presses);
        EXPECT_EQ(count(posted, EventType::LeftMouseDown), c.presses);
        EXPECT_EQ(count(posted, EventType::LeftMouseUp), c.presses);
    }
}

TEST_F(KeySenderTest, WaitsMatchTheHoldsAndGaps) {
    KeySender sender({}, 4242);
    auto start = std::chrono::steady_clock::now();
    sender.tap_game(3, 0.03, 2, 0.04);  // 2 x 0.03 + 0.04
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only lower bounds are checked here and below. A busy machine can stretch a wait, so an upper
    // bound would fail now and then.
    EXPECT_GE(took, 0.1);
    const auto posted = fake->posted_snapshot();
    ASSERT_EQ(posted.size(), 4u);
    // The record runs down, up, down, up: events 0 and 1 enclose the first hold, events 1 and 2
    // the gap before the second press.
    EXPECT_GE(posted[1].time - posted[0].time, 0.03);
    EXPECT_GE(posted[2].time - posted[1].time, 0.04);
}

TEST_F(KeySenderTest, TraceLinesAreByteForByte) {
    fake->cursor = {300, 200};
    auto sender = traced();
    sender->tap(56, 0.0);
    sender->tap(0, 0.0);
    sender->right_click_current();
    sender->click_game(5, 6, 0.0, 1, 0.0, 0.0);
    sender->tap_game(3, 0.0);  // the HID key path traces nothing
    // Four traced actions give eight lines, one for each press and each release; the move that
    // click_game makes has none. The right click was given no hold, so its 0.050s is the default.
    // The strings are compared whole, which fixes the hexadecimal form and the three decimals too.
    const std::vector<std::string> expected = {
        "修饰键状态变化 键码=0x38 按下=True 标记=0x20102（实际=0x20102）",
        "修饰键状态变化 键码=0x38 按下=False 标记=0x100（实际=0x100）",
        "键盘键位 键码=0x00 按下=True 标记=0x0（实际=0x0）",
        "键盘键位 键码=0x00 按下=False 标记=0x0（实际=0x0）",
        "鼠标右键·按下 按住=0.050s 投递=PostToPid",
        "鼠标右键·松开",
        "鼠标左键·按下 按住=0.000s 投递=HID+光标",
        "鼠标左键·松开",
    };
    EXPECT_EQ(trace_snapshot(), expected);
}

TEST_F(KeySenderTest, ClickCurrentUsesTheCursorAndNeverMovesIt) {
    fake->cursor = {321.5, 123.25};
    KeySender sender({}, 4242);
    sender.click_current(0.0);
    sender.right_click_current(0.0);
    sender.click(50, 60, 0.0);
    const auto posted = fake->posted_snapshot();
    ASSERT_EQ(posted.size(), 6u);
    const EventType types[] = {EventType::LeftMouseDown, EventType::LeftMouseUp,   EventType::RightMouseDown,
                               EventType::RightMouseUp,  EventType::LeftMouseDown, EventType::LeftMouseUp};
    // Events 0 to 3 are the two clicks at the cursor. Events 4 and 5 are the click at (50, 60),
    // whose point travels in the event while the cursor stays where it was.
    for (std::size_t i = 0; i < posted.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(posted[i].route, Route::ToPid);
        EXPECT_EQ(posted[i].event.type, types[i]);
        EXPECT_EQ(posted[i].event.location,
                  (i < 4 ? platform::Point{321.5, 123.25} : platform::Point{50, 60}));
        EXPECT_EQ(posted[i].event.button,
                  i == 2 || i == 3 ? platform::MouseButton::Right : platform::MouseButton::Left);
        EXPECT_EQ(posted[i].event.click_state, 1);
        EXPECT_EQ(posted[i].event.subtype, 0);
        // Presses stand at even places and releases at odd ones, so the pressure alternates
        // between 1 and 0.
        EXPECT_EQ(posted[i].event.pressure, i % 2 == 0 ? 1.0 : 0.0);
    }
    // The final cursor position alone would miss a warp to the point and back, so the list of
    // calls is searched as well.
    for (const auto& call : fake->calls_snapshot()) EXPECT_NE(call, "warp_cursor");
    EXPECT_EQ(fake->cursor, (platform::Point{321.5, 123.25}));
}

TEST_F(KeySenderTest, ClickGameWarpsAndLeavesTheCursorAtThePoint) {
    fake->cursor = {1, 1};
    KeySender sender({}, 4242);
    sender.click_game(700, 400, 0.0, 2, 0.0, 0.0);
    EXPECT_EQ(fake->cursor, (platform::Point{700, 400}));
    int warps = 0;
    // Two tries must give two warps: the cursor is placed again for each cycle, not once for the
    // whole call.
    for (const auto& call : fake->calls_snapshot()) warps += call == "warp_cursor";
    EXPECT_EQ(warps, 2);
    const auto posted = fake->posted_snapshot();
    ASSERT_EQ(posted.size(), 6u);
    const EventType cycle[] = {EventType::MouseMoved, EventType::LeftMouseDown, EventType::LeftMouseUp};
    for (std::size_t i = 0; i < posted.size(); ++i) {
        EXPECT_EQ(posted[i].route, Route::System);
        EXPECT_EQ(posted[i].event.location, (platform::Point{700, 400}));
        EXPECT_EQ(posted[i].event.type, cycle[i % 3]);
    }
}

TEST_F(KeySenderTest, TimestampsComeFromAReferenceEventPerPostOrNotAtAll) {
    {
        KeySender sender({}, 4242, true);
        sender.tap(0, 0.0);
        sender.tap_game(2, 0.0);
        const auto posted = fake->posted_snapshot();
        ASSERT_EQ(posted.size(), 4u);
        EXPECT_EQ(reference_events(), 4);
        // Each post needs a reference event of its own. The first event must carry 1,001,000 and
        // the fourth 1,004,000; one reference shared by a press and its release would repeat a
        // value.
        for (std::size_t i = 0; i < posted.size(); ++i)
            EXPECT_EQ(posted[i].event.timestamp, 1'000'000u + 1000u * (i + 1));
    }
    clear_record();

    // The third argument is now false, which must turn reference events off on every path, the tap
    // worker's included.
    KeySender sender({}, 4242, false);
    sender.tap(0, 0.0);
    sender.tap_game(2, 0.0);
    sender.click(1, 2, 0.0);
    sender.click_game(1, 2, 0.0, 1, 0.0, 0.0);
    ASSERT_TRUE(sender.async_tap(0, 0.0));
    // tap, tap_game, click and async_tap make two events each and click_game makes three with its
    // move: 4 x 2 + 3 = 11.
    ASSERT_TRUE(wait_for([](const auto& p) { return p.size() == 11; }));
    EXPECT_EQ(reference_events(), 0);
    for (const auto& p : fake->posted_snapshot()) EXPECT_GT(p.event.timestamp, 0u);  // made-at time kept
}

TEST_F(KeySenderTest, WithoutAReferenceEventTimestampsStayAndNoCursorClickIsGuessed) {
    // A key tap needs the reference event only for its time and can do without. click_current has
    // no point to click at without one, so it posts nothing.
    fake->reference_events_available = false;
    KeySender sender({}, 4242);
    sender.tap(0, 0.0);
    sender.click_current(0.0);
    const auto posted = fake->posted_snapshot();
    ASSERT_EQ(posted.size(), 2u);  // the key only
    EXPECT_GT(posted[0].event.timestamp, 0u);
}

// The focus goes elsewhere during a hold (a minimise, Alt+Tab): the release is followed by one on the game's
// own route, and once the game has the focus back, before the next press, by another, said once.
TEST_F(KeySenderTest, AReleaseTheGameMissedUnfocusedIsSentAgainOnceItHasTheFocusBack) {
    for (const bool hid : {false, true}) {
        SCOPED_TRACE(hid ? "system route" : "per-process route");
        clear_record();
        auto sender = traced();
        std::vector<std::vector<int>> said;
        sender->set_released_again_notice([&](const std::vector<int>& keys) { said.push_back(keys); });
        // The hold is 200 ms and the focus moves after about 50 ms, so the press goes out before
        // the change and the release after it.
        std::thread away([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard g(fake->lock);
            fake->focused_pid = 77;
        });
        if (hid)
            sender->tap_game(3, 0.2);  // F
        else
            sender->tap(0, 0.2);  // A
        away.join();
        const int key = hid ? 3 : 0;
        auto posted = fake->posted_snapshot();
        ASSERT_EQ(posted.size(), 3u);
        EXPECT_EQ(posted[1].event.type, EventType::KeyUp);
        EXPECT_EQ(posted[1].route, hid ? Route::System : Route::ToPid);
        EXPECT_EQ(posted[2].event.type, EventType::KeyUp);
        EXPECT_EQ(posted[2].route, Route::ToPid);
        EXPECT_EQ(posted[2].event.key_code, key);

        // Pressed and released while another program has the focus, key 2 joins the first key
        // among those owed a release. The notice later lists {3, 2} or {0, 2}, depending on the
        // route.
        sender->tap(2, 0.0);  // still unfocused: owed, not yet sent again
        EXPECT_TRUE(said.empty());
        {
            // The guard ends with this block because clear_record, called next, takes the same
            // lock.
            std::lock_guard g(fake->lock);
            fake->focused_pid = 4242;
        }
        clear_record();
        sender->tap(2, 0.0);
        posted = fake->posted_snapshot();
        ASSERT_EQ(posted.size(), 4u);  // both owed releases, then the tap
        for (int i : {0, 1}) EXPECT_EQ(posted[i].event.type, EventType::KeyUp);
        EXPECT_EQ(posted[0].event.key_code, key);
        EXPECT_EQ(posted[1].event.key_code, 2);
        EXPECT_EQ(posted[2].event.type, EventType::KeyDown);
        // One notice covers both keys, in the order in which their releases came to be owed.
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0], (std::vector<int>{key, 2}));
        clear_record();
        sender->tap(2, 0.0);  // settled: nothing more
        EXPECT_EQ(fake->posted_snapshot().size(), 2u);
        EXPECT_EQ(said.size(), 1u);
        // Declared after the sender, this guard is let go before the sender's destructor runs. The
        // focus is unset again because the same fake serves the next pass of the loop.
        std::lock_guard g(fake->lock);
        fake->focused_pid.reset();
    }
}

// A raise the desktop refused leaves another program with the keyboard: the game's presses must not go
// there, so they go to the game's own window.
TEST_F(KeySenderTest, InputForTheGameWhileItLacksTheFocusGoesToTheGameAlone) {
    KeySender sender({}, 4242);
    {
        std::lock_guard g(fake->lock);
        fake->focused_pid = 77;
    }
    // The result tells whether the input went out with the game in focus. It is false here
    // although the presses were still sent, to process 4242 alone; with the focus back, the same
    // call returns true.
    EXPECT_FALSE(sender.tap_game(3, 0.0, 2, 0.0));
    auto posted = fake->posted_snapshot();
    // Two taps make four events. The bound is a minimum because a release made without the focus
    // may be followed by another.
    ASSERT_GE(posted.size(), 4u);
    for (const auto& p : posted) EXPECT_EQ(p.route, Route::ToPid);
    EXPECT_EQ(posted[0].event.type, EventType::KeyDown);
    clear_record();
    EXPECT_FALSE(sender.click_game(700, 400, 0.0, 1, 0.0, 0.0));
    posted = fake->posted_snapshot();
    // Only the button events are held to the game's own route; the check leaves the move open.
    for (const auto& p : posted) {
        if (p.event.type == EventType::LeftMouseDown || p.event.type == EventType::LeftMouseUp) {
            EXPECT_EQ(p.route, Route::ToPid);
        }
    }
    {
        std::lock_guard g(fake->lock);
        fake->focused_pid = 4242;
    }
    clear_record();
    EXPECT_TRUE(sender.tap_game(3, 0.0));
    // Releases still owed from the unfocused part may come ahead of this tap, so the route is
    // checked on presses alone.
    for (const auto& p : fake->posted_snapshot()) {
        if (p.event.type == EventType::KeyDown) {
            EXPECT_EQ(p.route, Route::System);
        }
    }
}

TEST_F(KeySenderTest, AsyncTapIsRefusedWhileHeldButCancelsStillHappen) {
    auto sender = traced();
    ASSERT_TRUE(sender->async_tap(2, 0.5));  // D, held
    ASSERT_TRUE(sender->async_tap(0, 0.5));  // A, held
    // Both presses must be on record before the cancel, or the index used for D's release below
    // would not be certain.
    ASSERT_TRUE(wait_for([](const auto& p) { return p.size() == 2; }));
    // A is still down, so the tap is refused, yet the cancel list is carried out all the same. A
    // caller must not read false as nothing having been posted.
    EXPECT_FALSE(sender->async_tap(0, 0.05, {2}));
    const auto posted = fake->posted_snapshot();
    ASSERT_EQ(posted.size(), 3u);  // D's cancel only, nothing for A
    EXPECT_EQ(posted[2].event.type, EventType::KeyUp);
    EXPECT_EQ(posted[2].event.key_code, 2);
    // The table has an entry per key, in the order the keys first entered it, with the time until
    // which each is busy. D's cancel has set its time to 0.0, while A keeps the end of its running
    // hold.
    const auto table = sender->busy_until_snapshot();
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0], std::make_pair(2, 0.0));
    EXPECT_GT(table[1].second, 0.0);
    sender->release_all();
    EXPECT_EQ(count(fake->posted_snapshot(), EventType::KeyUp, 0), 1);
}

TEST_F(KeySenderTest, ACancelIsPostedBeforeTheNewKeyDown) {
    KeySender sender({}, 4242);
    ASSERT_TRUE(sender.async_tap(2, 0.5));
    ASSERT_TRUE(wait_for([](const auto& p) { return p.size() == 1; }));
    ASSERT_TRUE(sender.async_tap(0, 0.01, {2}));
    ASSERT_TRUE(wait_for([](const auto& p) { return p.size() == 4; }));
    const auto posted = fake->posted_snapshot();
    // D's own release was not due until its 0.5 s hold ended, so one arriving ahead of A's press
    // comes from the cancel.
    EXPECT_EQ(posted[1].event.type, EventType::KeyUp);
    EXPECT_EQ(posted[1].event.key_code, 2);
    EXPECT_EQ(posted[2].event.type, EventType::KeyDown);
    EXPECT_EQ(posted[2].event.key_code, 0);
    EXPECT_EQ(sender.busy_until_snapshot()[0].second, 0.0);
}

TEST_F(KeySenderTest, TheTappedKeyInItsOwnCancelListIsReleasedAndTappedAgain) {
    KeySender sender({}, 4242);
    ASSERT_TRUE(sender.async_tap(0, 0.5));
    ASSERT_TRUE(wait_for([](const auto& p) { return p.size() == 1; }));
    // A is still inside its 0.5 s hold, so a plain second tap would be refused. Naming A in its
    // own cancel list ends that hold first, which frees the key for the new tap.
    ASSERT_TRUE(sender.async_tap(0, 0.01, {0}));
    ASSERT_TRUE(wait_for([](const auto& p) { return p.size() == 4; }));
    const auto posted = fake->posted_snapshot();
    EXPECT_EQ(posted[1].event.type, EventType::KeyUp);
    EXPECT_EQ(posted[2].event.type, EventType::KeyDown);
    EXPECT_EQ(posted[3].event.type, EventType::KeyUp);
}

TEST_F(KeySenderTest, ReleaseAllReachesExpiredTapsOnceAndLeavesPlainTapsAlone) {
    KeySender sender({}, 4242);
    sender.tap(3, 0.0);
    ASSERT_TRUE(sender.async_tap(2, 0.01));
    ASSERT_TRUE(sender.async_tap(0, 0.01));
    ASSERT_TRUE(wait_for([](const auto& p) { return p.size() == 6; }));
    // The holds were 10 ms, so after another 30 ms both bookings have surely run out.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(sender.async_tap(2, 0.01));  // expired: booked again, not refused
    ASSERT_TRUE(wait_for([](const auto& p) { return p.size() == 8; }));

    clear_record();
    // Both keys are already up by now. The sweep goes by the table and not by what is down, so
    // each gets one more release.
    sender.release_all();
    auto posted = fake->posted_snapshot();
    ASSERT_EQ(posted.size(), 2u);  // D then A, in the order they first entered the table; F never did
    EXPECT_EQ(posted[0].event.key_code, 2);
    EXPECT_EQ(posted[1].event.key_code, 0);
    for (const auto& p : posted) EXPECT_EQ(p.event.type, EventType::KeyUp);

    clear_record();
    // The first sweep used the entries up, so a second has nothing to post.
    sender.release_all();
    EXPECT_TRUE(fake->posted_snapshot().empty());
}

TEST_F(KeySenderTest, DestroyingTheSenderLetsItsTapsFinish) {
    {
        KeySender sender({}, 4242);
        ASSERT_TRUE(sender.async_tap(0, 0.05));
    }
    // No wait is needed before reading the record: the destructor returns only after the 50 ms
    // hold has ended and its release is posted.
    const auto posted = fake->posted_snapshot();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1].event.type, EventType::KeyUp);
}

TEST_F(KeySenderTest, AsyncTapsRunOnOneWorkerThreadAndStillOverlap) {
    {
        KeySender sender({}, 4242);
        ASSERT_TRUE(sender.async_tap(0, 1.0));  // A, held long
        ASSERT_TRUE(sender.async_tap(2, 0.0));  // D, while A is down
        // The three events are A's press and D's press and release; A's own release is still most
        // of a second away.
        ASSERT_TRUE(wait_for([](const auto& p) { return p.size() == 3; }));
        // A hold of zero leaves no busy time behind, so the same key is accepted again at once, a
        // hundred times in a row.
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(sender.async_tap(3, 0.0));
    }
    const auto posted = fake->posted_snapshot();
    // Two events for A, two for D and 100 x 2 for key 3 make 204, all posted by the time the
    // destructor returns.
    ASSERT_EQ(posted.size(), 204u);
    // D is pressed and released while A is held: one worker does not queue a tap behind another's hold.
    EXPECT_EQ(posted[0].event.type, EventType::KeyDown);
    EXPECT_EQ(posted[0].event.key_code, 0);
    EXPECT_EQ(posted[1].event.type, EventType::KeyDown);
    EXPECT_EQ(posted[1].event.key_code, 2);
    EXPECT_EQ(posted[2].event.type, EventType::KeyUp);
    EXPECT_EQ(posted[2].event.key_code, 2);
    // A's release comes last because the hundred taps take far less than its 1 s hold.
    EXPECT_EQ(posted.back().event.type, EventType::KeyUp);
    EXPECT_EQ(posted.back().event.key_code, 0);
    for (const auto& p : posted) {
        EXPECT_EQ(p.thread, "tovak-tap");
        // The name alone would not prove a single worker, since several threads could bear it; the
        // id does.
        EXPECT_EQ(p.thread_id, posted[0].thread_id);
    }
    EXPECT_EQ(fake->held_snapshot(), std::set<std::string>{});
}

// Battle taps from several threads against release_all sweeps: the table stays consistent (run under TSan)
// and, once every tap has ended, no key is left down.
TEST_F(KeySenderTest, ConcurrentAsyncTapsAndReleaseAllLeaveNothingDown) {
    {
        auto sender = traced();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    const int key = (t + i) % 2 == 0 ? 0 : 2;
                    // The holds run through 0, 1, 2 and 3 ms, and each tap cancels the other key,
                    // so the threads keep cutting into one another's holds. The result is ignored,
                    // as a refusal is normal when another thread has the key down.
                    sender->async_tap(key, 0.001 * (i % 4), {key == 0 ? 2 : 0});
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            });
        threads.emplace_back([&] {
            for (int i = 0; i < 60; ++i) {
                sender->release_all();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        for (auto& th : threads) th.join();
        sender->release_all();
    }
    std::set<int> down;
    int downs = 0;
    // Replays the record in order. A release posted ahead of its press would leave that key in the
    // set, so this checks the order as well as the number of releases.
    for (const auto& p : fake->posted_snapshot()) {
        if (p.event.type == EventType::KeyDown) down.insert(p.event.key_code), ++downs;
        if (p.event.type == EventType::KeyUp) down.erase(p.event.key_code);
    }
    EXPECT_GT(downs, 0);
    EXPECT_TRUE(down.empty());
    // One trace line for each posted event, with none lost between threads. The sizes can be
    // compared because this test posts only key events; a mouse move would add an event without a
    // line.
    EXPECT_EQ(trace_snapshot().size(), fake->posted_snapshot().size());
}

// What a stop (Ctrl+Z) does to the senders: everything held comes up by the route it went down by, an
// action it cut off presses nothing more, and one that had not pressed yet waits and goes on.
class KeySenderStopTest : public KeySenderTest {
  protected:
    void TearDown() override {
        // The gate is shared by the whole process. A test that stops early with it closed would
        // otherwise leave the senders of later tests waiting.
        input_gate::open();
        KeySenderTest::TearDown();
    }
    // A stop as the relay makes it: the gate closes, then every sender lets go.
    static void stop() {
        // The gate must close first. In the other order, a press could slip in after the releases
        // and stay down through the stop.
        input_gate::close();
        KeySender::release_held_by_all();
    }
    bool held_becomes(const std::set<std::string>& held) {
        // At most 2500 turns of 2 ms, about 5 s. The whole set must match, so a key too many fails
        // as surely as one missing.
        for (int i = 0; i < 2500 && fake->held_snapshot() != held; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return fake->held_snapshot() == held;
    }
};

TEST_F(KeySenderStopTest, EverythingHeldComesUpWhicheverRouteAndThread) {
    // Two senders with different processes, so that the stop has to reach beyond a single object.
    KeySender fishing({}, 4242), combat({}, 4343);
    std::vector<std::thread> actions;
    actions.emplace_back([&] { fishing.tap_game(3, 2.0, 1); });                 // F, system route
    actions.emplace_back([&] { combat.right_click_current(2.0); });             // to the process
    actions.emplace_back([&] { fishing.click_game(700, 400, 2.0, 1, 0, 0); });  // system route
    ASSERT_TRUE(fishing.async_tap(0, 2.0));                                     // A, on the tap worker
    // The three blocking calls need threads of their own to be held at the same time. The 2 s
    // holds leave room to see all four down before the stop.
    ASSERT_TRUE(held_becomes({"system key 3", "to-pid button right", "system button left", "to-pid key 0"}));

    stop();
    EXPECT_EQ(fake->held_snapshot(), std::set<std::string>{});
    // Taken right after the stop; its size marks where the events of the run-out holds begin.
    const auto ups = fake->posted_snapshot();
    // Each release went by the route of its press, and the right button at the point it went down.
    std::optional<platform::Point> right_down;
    for (const auto& p : ups) {
        if (p.event.type == EventType::RightMouseDown) right_down = p.event.location;
        if (p.event.type == EventType::RightMouseUp) {
            EXPECT_EQ(p.route, Route::ToPid);
            EXPECT_EQ(std::optional(p.event.location), right_down);
        }
        if (p.event.type == EventType::LeftMouseUp) {
            EXPECT_EQ(p.route, Route::System);
        }
    }
    input_gate::open();
    fishing.release_all();
    // The holds still run out in their own time; nothing goes down again when they do.
    for (auto& a : actions) a.join();
    const auto after = fake->posted_snapshot();
    // Looks only at what came after that snapshot. Extra releases are allowed, but a press or a
    // move fails the test.
    for (std::size_t i = ups.size(); i < after.size(); ++i) {
        const EventType type = after[i].event.type;
        EXPECT_TRUE(type == EventType::KeyUp || type == EventType::LeftMouseUp ||
                    type == EventType::RightMouseUp)
            << static_cast<int>(type);
    }
    EXPECT_EQ(fake->held_snapshot(), std::set<std::string>{});
}

TEST_F(KeySenderStopTest, AnActionCutOffIsNotResumedAndOneNotYetBegunGoesOn) {
    KeySender sender({}, 4242);
    // Cut off in its first hold: the second press of F never comes.
    std::thread cast([&] { sender.tap_game(3, 0.3, 2, 0.05); });
    // F must really be down before the stop. A cast that had pressed nothing yet would only wait
    // for the gate and then run in full.
    ASSERT_TRUE(held_becomes({"system key 3"}));
    stop();
    // Opened again long before the 0.3 s hold ends, so a closed gate cannot be what keeps the
    // second press away; the cast itself has to remember that it was cut off.
    input_gate::open();
    cast.join();
    EXPECT_EQ(count(fake->posted_snapshot(), EventType::KeyDown, 3), 1);

    // A battle tap asked for while the stop was under way belongs to the time before it.
    input_gate::close();
    // The call still returns true with the gate closed, but the tap is dropped, not kept for
    // later: no press of A follows once the gate opens.
    ASSERT_TRUE(sender.async_tap(0, 0.01));
    input_gate::open();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count(fake->posted_snapshot(), EventType::KeyDown, 0), 0);

    // A tap that had pressed nothing yet waits out the stop, then presses as asked.
    input_gate::close();
    std::thread later([&] { sender.tap(2, 0.0); });
    // Gives the thread time to reach the closed gate, so that the zero count below means waiting
    // and not a late start.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count(fake->posted_snapshot(), EventType::KeyDown, 2), 0);
    input_gate::open();
    later.join();
    EXPECT_EQ(count(fake->posted_snapshot(), EventType::KeyDown, 2), 1);
    EXPECT_EQ(fake->held_snapshot(), std::set<std::string>{});
}

}  // namespace
}  // namespace tovak
