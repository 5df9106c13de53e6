// Window lookup, raise, resize and capture rules against the fake desktop.
#include "tovak_mac/desktop/game_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/fake_desktop.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/desktop/accessibility.hpp"

namespace tovak {
namespace {

using platform::BoundsRecord;
using platform::WindowEntry;
using platform::WindowImage;
using testing::FakeDesktop;
using testing::FakeWindow;
using Strings = std::vector<std::string>;

// Puts a fake desktop in place of the platform for each test. The tests set up windows, images and
// error codes on the fake, call the free functions under test, then check the results and, in many
// cases, the log of platform calls the fake kept.
class DesktopTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::install_desktop(fake); }
    // gtest runs this after a failed assertion as well, so the fake is uninstalled whatever the
    // outcome of the test.
    void TearDown() override { platform::install_desktop(nullptr); }
    // gtest builds a new fixture object for every test and every parameter, so each starts with
    // its own fake: windows, error codes and recorded calls never carry over. The test keeps this
    // pointer after installing it, which lets it change the fake between calls.
    std::shared_ptr<FakeDesktop> fake = std::make_shared<FakeDesktop>();
};

// Builds one window list entry. The pid is ten times the number, so a mix-up of the two would
// show, and the origin is fixed at (5, 6). Passing std::nullopt for owner, title or layer leaves
// that key missing, as opposed to empty or zero.
WindowEntry entry(long long number, std::optional<std::string> owner, std::optional<std::string> title,
                  double w, double h, std::optional<long long> layer = 0) {
    WindowEntry e;
    e.number = number;
    e.owner_pid = number * 10;
    e.owner_name = std::move(owner);
    e.title = std::move(title);
    e.layer = layer;
    e.bounds = BoundsRecord{5.0, 6.0, w, h};
    return e;
}

// Runs f and turns its outcome into text, so that one EXPECT_EQ can check either a message or the
// absence of an error. Only the text is compared, not the exception's type; tests that care about
// the type use EXPECT_THROW or their own catch clauses.
template <typename F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// ---- require_window_by_keyword ----------------------------------------------------------------------

struct KeywordCase {
    // Becomes the suffix of the test's name through the generator lambda, so it must be unique
    // within the suite and hold only letters, digits and underscores.
    const char* name;
    std::vector<WindowEntry> windows;
    std::string keyword;
    // Zero can stand for "none" because the windows in these cases are numbered from 1.
    long long expected;  // window number, 0 for none
};

class KeywordTest : public DesktopTest, public ::testing::WithParamInterface<KeywordCase> {};

TEST_P(KeywordTest, PicksTheLargestCandidate) {
    fake->set_window_list(GetParam().windows);
    // An expected 0 switches the check from the chosen window to the error: a failed lookup throws
    // and never returns an empty window.
    if (GetParam().expected == 0) {
        EXPECT_THROW(require_window_by_keyword(GetParam().keyword), RuntimeError);
    } else {
        EXPECT_EQ(require_window_by_keyword(GetParam().keyword).window_id, GetParam().expected);
    }
}

// Each case pins one rule. In the first, windows 2 and 3 both cover 480000 units, so list order
// decides. In the empty keyword case every entry matches: window 3 drops out by its layer, window
// 4 by its width of 300 although its area of 900000 is larger, and window 2 (630000) then beats
// window 1 (480000).
INSTANTIATE_TEST_SUITE_P(
    Cases, KeywordTest,
    ::testing::Values(
        KeywordCase{"equal_area_first_listed",
                    {entry(1, "Other", "x", 800, 600), entry(2, "Korvel", "", 600, 800),
                     entry(3, "Korvel", "", 800, 600)},
                    "Korvel",
                    2},
        KeywordCase{"larger_wins_over_earlier",
                    {entry(1, "Korvel", "", 500, 400), entry(2, "Korvel", "", 1139, 748)},
                    "Korvel",
                    2},
        KeywordCase{
            "owner_holds_keyword_title_empty", {entry(1, "Korvel", std::nullopt, 800, 600)}, "Korvel", 1},
        KeywordCase{"title_holds_keyword_other_owner",
                    {entry(1, "wine", "Korvel - Launcher", 800, 600)},
                    "Korvel",
                    1},
        KeywordCase{"case_matters", {entry(1, "korvel", "KORVEL", 800, 600)}, "Korvel", 0},
        KeywordCase{"exactly_400x300_accepted", {entry(1, "Korvel", "", 400, 300)}, "Korvel", 1},
        KeywordCase{"399x300_refused", {entry(1, "Korvel", "", 399, 300)}, "Korvel", 0},
        KeywordCase{"400x299_refused", {entry(1, "Korvel", "", 400, 299)}, "Korvel", 0},
        KeywordCase{"layer_3_refused", {entry(1, "Korvel", "", 1000, 1000, 3)}, "Korvel", 0},
        KeywordCase{"missing_layer_reads_0", {entry(1, "Korvel", "", 800, 600, std::nullopt)}, "Korvel", 1},
        KeywordCase{"empty_keyword_largest_on_layer",
                    {entry(1, "A", "", 800, 600), entry(2, std::nullopt, std::nullopt, 900, 700),
                     entry(3, "C", "", 2000, 2000, 25), entry(4, "D", "", 300, 3000)},
                    "",
                    2},
        KeywordCase{"no_windows", {}, "Korvel", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A window of the game's own before any that only names it in its title, then the largest; the note says
// which was chosen and why, and only when there was a choice.
struct ChoiceCase {
    const char* name;
    std::vector<WindowEntry> windows;
    long long expected;
    // Compared as an optional, so a case without a value demands that no note is given at all, not
    // merely an empty one.
    std::optional<std::string> note;
};

class ChoiceTest : public DesktopTest, public ::testing::WithParamInterface<ChoiceCase> {};

// Looks the window up twice, with and without the note, because both functions must settle on the
// same window for the same list.
TEST_P(ChoiceTest, RanksTheGamesOwnWindowsFirstAndSaysWhy) {
    fake->set_window_list(GetParam().windows);
    const WindowChoice choice = require_window_choice_by_keyword("Korvel");
    EXPECT_EQ(choice.window.window_id, GetParam().expected);
    EXPECT_EQ(choice.note, GetParam().note);
    EXPECT_EQ(require_window_by_keyword("Korvel").window_id, GetParam().expected);
}

// Ownership ranks before area: in the second case the Notes window covers 1350000 units against
// 851972 for window 3, yet comes last since it matches by title alone. The notes list the losers
// in rank order, each with its reason. In the last case 0x1p64 is printed in full as
// 18446744073709551616, while the height 748.9 loses its fraction and reads 748.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChoiceTest,
    ::testing::Values(
        ChoiceCase{"owner_match_beats_larger_title_only",
                   {entry(1, "Notes", "Korvel fishing guide - Notes", 1500, 900),
                    entry(2, "Korvel", "Korvel", 1139, 748)},
                   2,
                   "有 2 个窗口包含 'Korvel'："
                   "选了 'Korvel' 的窗口 'Korvel'（1139×748，属于游戏），"
                   "没选 'Notes' 的窗口 'Korvel fishing guide - Notes'（1500×900，只有标题含关键字）"},
        ChoiceCase{"owner_matches_by_area_then_title_only",
                   {entry(1, "Korvel", "Korvel", 800, 600),
                    entry(2, "Notes", "Korvel fishing guide - Notes", 1500, 900),
                    entry(3, "Korvel", "Korvel - Map", 1139, 748)},
                   3,
                   "有 3 个窗口包含 'Korvel'："
                   "选了 'Korvel' 的窗口 'Korvel - Map'（1139×748，属于游戏，最大），"
                   "没选 'Korvel' 的窗口 'Korvel'（800×600，较小）、"
                   "'Notes' 的窗口 'Korvel fishing guide - Notes'（1500×900，只有标题含关键字）"},
        ChoiceCase{"owner_matches_of_equal_area_frontmost",
                   {entry(1, "Korvel", "A", 1139, 748), entry(2, "Korvel", "B", 1139, 748)},
                   1,
                   "有 2 个窗口包含 'Korvel'："
                   "选了 'Korvel' 的窗口 'A'（1139×748，属于游戏，最大且排在最前），"
                   "没选 'Korvel' 的窗口 'B'（1139×748，一样大，排在后面）"},
        ChoiceCase{"title_only_windows_by_area",
                   {entry(1, "Browser", "Korvel wiki", 1200, 800),
                    entry(2, "Notes", "Korvel fishing guide - Notes", 1500, 900)},
                   2,
                   "有 2 个窗口包含 'Korvel'："
                   "选了 'Notes' 的窗口 'Korvel fishing guide - Notes'（1500×900，只有标题含关键字，最大），"
                   "没选 'Browser' 的窗口 'Korvel wiki'（1200×800，较小）"},
        ChoiceCase{"lone_title_only_window_no_note",
                   {entry(1, "Notes", "Korvel fishing guide - Notes", 1500, 900),
                    entry(2, "Editor", "todo", 1600, 900)},
                   1,
                   std::nullopt},
        // A window below the minimum size is no candidate, so it makes no choice.
        ChoiceCase{"lone_candidate_beside_a_small_one_no_note",
                   {entry(1, "Notes", "Korvel tips", 300, 200), entry(2, "Korvel", "Korvel", 1139, 748)},
                   2,
                   std::nullopt},
        // Sizes beyond any integer type are named in the note as they are, not cast.
        ChoiceCase{"sizes_beyond_integers_are_printed",
                   {entry(1, "Korvel", "A", 0x1p64, 748.9), entry(2, "Korvel", "B", 800, 600)},
                   1,
                   "有 2 个窗口包含 'Korvel'："
                   "选了 'Korvel' 的窗口 'A'（18446744073709551616×748，属于游戏，最大），"
                   "没选 'Korvel' 的窗口 'B'（800×600，较小）"}),
    [](const auto& info) { return std::string(info.param.name); });

// The keyword may be any part of the owner name, as in "Korvel Launcher", but the case must agree.
// The last line has a title that matches exactly and an owner differing only in case, and is still
// refused.
TEST_F(DesktopTest, OwnedByKeywordReadsTheOwnerNameAlone) {
    EXPECT_TRUE(_owned_by_keyword(WindowInfo{1, 10, "Korvel", "", {}}, "Korvel"));
    EXPECT_TRUE(_owned_by_keyword(WindowInfo{1, 10, "Korvel Launcher", "Notes", {}}, "Korvel"));
    EXPECT_FALSE(_owned_by_keyword(WindowInfo{1, 10, "Notes", "Korvel fishing guide - Notes", {}}, "Korvel"));
    EXPECT_FALSE(_owned_by_keyword(WindowInfo{1, 10, "korvel", "Korvel", {}}, "Korvel"));
}

// Missing bounds and a missing height are different gaps, so both are covered. They count as size
// zero, which fails the default minimum; with the minimum lowered to 0 by 0 the same entries
// become valid candidates, which shows that the size alone had ruled them out.
TEST_F(DesktopTest, MissingBoundsKeysReadAsZeroAndFail) {
    WindowEntry no_bounds = entry(1, "Korvel", "", 0, 0);
    no_bounds.bounds.reset();
    WindowEntry no_height = entry(2, "Korvel", "", 800, 0);
    no_height.bounds->height.reset();
    fake->set_window_list({no_bounds, no_height});
    EXPECT_EQ(message_of([] { require_window_by_keyword("Korvel"); }), "找不到包含 'Korvel' 的窗口");
    EXPECT_EQ(message_of([] { require_window_by_keyword("Korvel", 0, 0); }), "(no error)");
}

// The pid is set apart from the usual ten times the number to show that it is copied from the
// entry. A missing owner arrives as an empty string, and the call log proves that one lookup reads
// the window list exactly once.
TEST_F(DesktopTest, CandidateCarriesTheEntryAsRead) {
    WindowEntry e = entry(77, std::nullopt, "Korvel", 1139, 748);
    e.owner_pid = 4242;
    fake->set_window_list({e});
    const WindowInfo info = require_window_by_keyword("Korvel");
    EXPECT_EQ(info.window_id, 77);
    EXPECT_EQ(info.pid, 4242);
    EXPECT_EQ(info.owner, "");
    EXPECT_EQ(info.title, "Korvel");
    EXPECT_EQ(info.bounds, (BoundsRecord{5.0, 6.0, 1139.0, 748.0}));
    EXPECT_EQ(fake->calls_snapshot(), Strings{"copy_window_list"});
}

TEST_F(DesktopTest, NotFoundMessagesQuoteTheKeyword) {
    EXPECT_EQ(message_of([] { require_window_by_keyword("Korvel"); }), "找不到包含 'Korvel' 的窗口");
    // A keyword holding a single quote is wrapped in double quotes, so the quoted text stays
    // readable without escapes.
    EXPECT_EQ(message_of([] { require_window_by_keyword("it's"); }), "找不到包含 \"it's\" 的窗口");
}

// The entries are 1 by 1 and out of numeric order: the plain listing neither applies the minimum
// size of the keyword lookup nor sorts.
TEST_F(DesktopTest, ListVisibleWindowsKeepsThePlatformOrder) {
    fake->set_window_list({entry(3, "c", "", 1, 1), entry(1, "a", "", 1, 1), entry(2, "b", "", 1, 1)});
    auto list = list_visible_windows();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].number, 3);
    EXPECT_EQ(list[2].number, 2);
}

// ---- trust check ---------------------------------------------------------------------------------------

TEST_F(DesktopTest, TrustCheckPromptsAndFails) {
    EXPECT_NO_THROW(require_accessibility_trusted());
    fake->trusted = false;
    EXPECT_EQ(message_of([] { require_accessibility_trusted(); }), "辅助功能权限缺失");
    EXPECT_EQ(fake->calls_snapshot(), (Strings{"is_trusted prompt", "is_trusted prompt"}));
}

// ---- matching accessibility windows ----------------------------------------------------------------------

const WindowInfo kGame{7, 42, "Korvel", "Korvel", BoundsRecord{0.0, 0.0, 1139.0, 748.0}};

// A window of the game's process (pid 42) that accessibility sees, off the window list.
FakeWindow ax(platform::AxWindow handle, std::optional<std::string> title,
              int title_error = platform::AX_SUCCESS) {
    FakeWindow w;
    // The handle doubles as the window number, so a case needs a single value to identify a
    // window.
    w.entry.number = static_cast<long long>(handle);
    w.entry.owner_pid = 42;
    w.entry.title = std::move(title);
    w.on_screen = false;
    w.handle = handle;
    w.title_error = title_error;
    return w;
}

struct PickCase {
    const char* name;
    std::vector<FakeWindow> windows;
    std::string title;
    // The handle expected from both ways of picking, or no value when the titles leave the choice
    // open.
    std::optional<platform::AxWindow> expected;
};

class PickTest : public DesktopTest, public ::testing::WithParamInterface<PickCase> {};

// Checks the title matching twice: on a list of handles given directly, then from a WindowInfo,
// where the handles must first be fetched for its pid. Both must agree, so the pid of kGame has to
// be the 42 that ax() gives its windows.
TEST_P(PickTest, Picks) {
    fake->window_table = GetParam().windows;
    std::vector<platform::AxWindow> handles;
    for (const auto& w : GetParam().windows) handles.push_back(w.handle);
    EXPECT_EQ(_pick_ax_window_from_list(handles, GetParam().title), GetParam().expected);
    WindowInfo win = kGame;
    win.title = GetParam().title;
    EXPECT_EQ(_ax_window_element_matching_window_info(win), GetParam().expected);
}

// A lone window is taken whatever its title, even when the title can't be read. With several, both
// sides are stripped of white space, the ideographic space U+3000 included, and the first equal
// title wins. A blank needle then picks nothing, although window 6 has an empty title that would
// equal it.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickTest,
    ::testing::Values(
        PickCase{"lone_window_other_title", {ax(5, "Launcher")}, "Korvel", 5},
        PickCase{"lone_window_empty_needle", {ax(5, "Korvel")}, "", 5},
        PickCase{
            "lone_window_unreadable_title", {ax(5, std::nullopt, testing::AX_ERROR_FAILURE)}, "Korvel", 5},
        PickCase{"stripped_needle_first_equal", {ax(5, "Korvel"), ax(6, "")}, " Korvel ", 5},
        PickCase{"stripped_titles_unicode_space",
                 {ax(5, "Other"), ax(6, "\u3000Korvel\t"), ax(7, "Korvel")},
                 "Korvel\n",
                 6},
        PickCase{"empty_needle_two_windows", {ax(5, "Korvel"), ax(6, "")}, "  ", std::nullopt},
        PickCase{"failed_title_read_skipped",
                 {ax(5, "Korvel", testing::AX_ERROR_CANNOT_COMPLETE), ax(6, "Korvel")},
                 "Korvel",
                 6},
        PickCase{"null_title_is_empty", {ax(5, std::nullopt), ax(6, "x")}, "Korvel", std::nullopt},
        PickCase{"no_windows", {}, "Korvel", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DesktopTest, MatchingGivesNothingWhenTheWindowListFails) {
    fake->window_table = {ax(5, "Korvel")};
    // The error is keyed by pid, so the listing fails although a window with the right title is in
    // the table. The matcher answers with no value here and does not throw.
    fake->ax_windows_error[42] = testing::AX_ERROR_API_DISABLED;
    EXPECT_EQ(_ax_window_element_matching_window_info(kGame), std::nullopt);
}

// ---- bring_window_to_front
// ---------------------------------------------------------------------------------

TEST_F(DesktopTest, BringToFrontTrustsActivatesMatchesRaises) {
    fake->window_table = {ax(5, "Launcher"), ax(6, "Korvel")};
    fake->running_apps = {42};
    bring_window_to_front(kGame);
    // The order matters: permission comes first, then the application is activated, and only then
    // are the titles read and the matching window raised. Window 6 is raised, not the first one
    // listed.
    EXPECT_EQ(fake->calls_snapshot(),
              (Strings{"is_trusted prompt", "activate_application 42", "copy_windows 42", "copy_title 5",
                       "copy_title 6", "raise 6"}));
}

// No application is registered as running, so the activation has nothing to act on. That must not
// stop the raise.
TEST_F(DesktopTest, BringToFrontGoesOnWithoutARunningApplication) {
    fake->window_table = {ax(5, "Korvel")};
    EXPECT_NO_THROW(bring_window_to_front(kGame));
    EXPECT_EQ(fake->calls_snapshot().back(), "raise 5");
}

TEST_F(DesktopTest, BringToFrontFailures) {
    fake->trusted = false;
    EXPECT_EQ(message_of([] { bring_window_to_front(kGame); }), "辅助功能权限缺失");
    // A refused permission ends the call before the application is activated or any window is
    // touched.
    EXPECT_EQ(fake->calls_snapshot(), Strings{"is_trusted prompt"});

    fake->trusted = true;
    // Two windows are needed here, because a single one would be accepted whatever its title and
    // the lookup could not fail.
    fake->window_table = {ax(5, "Korvel"), ax(6, "")};
    WindowInfo untitled = kGame;
    untitled.title = "";
    EXPECT_EQ(message_of([&] { bring_window_to_front(untitled); }),
              "无法定位 pid=42 的 AX 窗口以置前（标题 ''）");
    WindowInfo quoted = kGame;
    // The match strips the title, but the message quotes it with its spaces, as the caller passed
    // it.
    quoted.title = " it's ";
    EXPECT_EQ(message_of([&] { bring_window_to_front(quoted); }),
              "无法定位 pid=42 的 AX 窗口以置前（标题 \" it's \"）");

    fake->ax_windows_error[42] = testing::AX_ERROR_CANNOT_COMPLETE;
    EXPECT_EQ(message_of([] { bring_window_to_front(kGame); }),
              "无法定位 pid=42 的 AX 窗口以置前（标题 'Korvel'）");

    // The listing error has to be cleared first, or the call would stop at finding the window and
    // never reach the failing raise.
    fake->ax_windows_error.clear();
    fake->window_table = {ax(5, "Korvel")};
    fake->window_table[0].raise_error = testing::AX_ERROR_FAILURE;
    EXPECT_EQ(message_of([] { bring_window_to_front(kGame); }), "将窗口置于前台失败 (AX error -25200)");
}

// ---- resize_window
// --------------------------------------------------------------------------------------------

TEST_F(DesktopTest, ResizeChecksTheSizeBeforeTheTrust) {
    fake->trusted = false;
    // Marks which exception type arrived: a size error gives its bare text, a runtime error gets a
    // prefix. The comparisons below thus check type and message together.
    auto caught = [&](int w, int h) {
        try {
            resize_window(kGame, w, h);
        } catch (const InvalidArgumentError& e) {
            return std::string(e.what());
        } catch (const RuntimeError& e) {
            return std::string("runtime: ") + e.what();
        }
        return std::string("(no error)");
    };
    EXPECT_EQ(caught(31, 748), "宽高须 ≥ 32，现为 31×748");
    EXPECT_EQ(caught(1139, -5), "宽高须 ≥ 32，现为 1139×-5");
    // Neither refused size has reached the desktop, so a wrong size never triggers the permission
    // prompt.
    EXPECT_TRUE(fake->calls_snapshot().empty());
    // 32 by 32 is the smallest size accepted, so the call gets past the size check and fails on
    // the permission instead.
    EXPECT_EQ(caught(32, 32), "runtime: 辅助功能权限缺失");
    EXPECT_EQ(message_of([] { resize_window(kGame, 99, 99, 100); }), "宽高须 ≥ 100，现为 99×99");
}

TEST_F(DesktopTest, ResizeSetsTheSizeOfTheMatchedWindowOnly) {
    fake->window_table = {ax(5, "Launcher"), ax(6, "Korvel")};
    WindowInfo win = kGame;
    resize_window(win, 1139, 748);
    EXPECT_EQ(fake->calls_snapshot(), (Strings{"is_trusted prompt", "copy_windows 42", "copy_title 5",
                                               "copy_title 6", "set_size 6 1139x748"}));
    EXPECT_EQ(fake->window_table[1].entry.bounds->width, 1139);
    EXPECT_EQ(win.bounds, kGame.bounds);  // the snapshot is not updated
}

TEST_F(DesktopTest, AResizeShowsInTheWindowListAndARaiseBringsTheWindowToTheFront) {
    FakeWindow game{entry(7, "Korvel", "Korvel", 1280, 800)};
    // entry() would give pid 70; the window must belong to pid 42 to be found through kGame.
    game.entry.owner_pid = 42;
    game.handle = 5;
    fake->window_table = {FakeWindow{entry(3, "Other", "Other", 800, 600)}, game};
    fake->running_apps = {42};
    resize_window(kGame, 1139, 748);
    bring_window_to_front(kGame);
    const auto list = list_visible_windows();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].number, 7);
    // Only the size changes: the origin stays at the (5, 6) that entry() set.
    EXPECT_EQ(list[0].bounds, (BoundsRecord{5.0, 6.0, 1139.0, 748.0}));
    EXPECT_EQ(list[1].number, 3);
    fake->move_window(7, 100, 50);
    EXPECT_EQ(require_window_by_keyword("Korvel").bounds, (BoundsRecord{100.0, 50.0, 1139.0, 748.0}));
}

// Resizing tells its failures apart where raising gives one message: a failed listing reports its
// error code, an empty one reports code 0, and an unmatched title lists the titles seen. Null and
// unreadable titles both appear there as ''.
TEST_F(DesktopTest, ResizeFailures) {
    fake->ax_windows_error[42] = testing::AX_ERROR_API_DISABLED;
    EXPECT_EQ(message_of([] { resize_window(kGame, 1139, 748); }),
              "无法枚举 pid=42 的 AX 窗口 (AX error -25211); 权限或应用状态?");
    fake->ax_windows_error.clear();
    fake->window_table = {};
    EXPECT_EQ(message_of([] { resize_window(kGame, 1139, 748); }),
              "无法枚举 pid=42 的 AX 窗口 (AX error 0); 权限或应用状态?");

    fake->window_table = {ax(5, "Korvel"), ax(6, std::nullopt),
                          ax(7, "Lost", testing::AX_ERROR_CANNOT_COMPLETE)};
    WindowInfo untitled = kGame;
    untitled.title = "";
    EXPECT_EQ(message_of([&] { resize_window(untitled, 1139, 748); }),
              "pid=42 下未找到标题 '' 对应的 AX 窗口；当前 AX 标题列表: ['Korvel', '', '']");

    fake->window_table = {ax(5, "Korvel")};
    fake->window_table[0].size_error = testing::AX_ERROR_FAILURE;
    EXPECT_EQ(message_of([] { resize_window(kGame, 1139, 748); }), "设置窗口尺寸失败 (AX error -25200)");
}

// ---- capture_window_bgr
// ----------------------------------------------------------------------------------------

// Pixel (r, c) holds B = r, G = c % 256, R = 7; the fourth byte and the padding hold 0xEE.
WindowImage pattern(std::size_t w, std::size_t h, std::size_t padding = 0) {
    // The stride is the width in bytes plus the padding, so pattern(3, 4, 8) has rows of 20 bytes
    // of which 12 are pixels.
    WindowImage img{w, h, w * 4 + padding, {}};
    img.bytes.assign(img.bytes_per_row * h, 0xEE);
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < w; ++c) {
            auto* p = &img.bytes[r * img.bytes_per_row + 4 * c];
            // The row number wraps at 256 just as the column does, so row 374 is stored as 118.
            // Checks on tall images must reduce the expected row the same way.
            p[0] = static_cast<std::uint8_t>(r), p[1] = static_cast<std::uint8_t>(c % 256), p[2] = 7;
        }
    return img;
}

TEST_F(DesktopTest, CaptureReadsEachRowAtItsStride) {
    // With 8 bytes of padding, row 1 starts at byte 20. A reader that took the rows as packed
    // would look at byte 12 and find the 0xEE filler.
    fake->images[9] = pattern(3, 4, 8);
    auto bgr = capture_window_bgr(9);
    ASSERT_TRUE(bgr);
    ASSERT_EQ(bgr->type(), CV_8UC3);
    ASSERT_EQ(bgr->cols, 3);
    ASSERT_EQ(bgr->rows, 4);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(bgr->at<cv::Vec3b>(r, c), cv::Vec3b(r, c, 7)) << r << "," << c;
}

TEST_F(DesktopTest, CaptureGivesNothingForUnusableImages) {
    EXPECT_EQ(capture_window_bgr(9), std::nullopt);  // the platform gives none
    WindowImage short_by_one = pattern(3, 4, 8);
    // 79 bytes where 4 rows of 20 need 80: a single missing byte makes the whole image unusable.
    short_by_one.bytes.pop_back();
    fake->images[1] = short_by_one;
    fake->images[2] = WindowImage{0, 4, 16, std::vector<std::uint8_t>(64)};
    fake->images[3] = WindowImage{4, 0, 16, {}};
    fake->images[4] = WindowImage{4, 2, 8, std::vector<std::uint8_t>(64)};  // stride shorter than a row
    for (long long id : {1, 2, 3, 4}) EXPECT_EQ(capture_window_bgr(id), std::nullopt) << id;
    WindowImage longer = pattern(3, 4, 8);
    // Surplus bytes after the last row do no harm; only too few are refused.
    longer.bytes.resize(longer.bytes.size() + 5);
    fake->images[5] = longer;
    EXPECT_TRUE(capture_window_bgr(5));
}

TEST_F(DesktopTest, CapturePassesTheBoundsAsTheRectangle) {
    std::vector<std::optional<platform::Rect>> asked;
    // Stands in for the stored images and records the rectangle of each request, so the test sees
    // what reaches the platform.
    fake->image_source = [&](long long, std::optional<platform::Rect> rect) {
        asked.push_back(rect);
        return std::optional<WindowImage>(pattern(2, 2));
    };
    capture_window_bgr(9, BoundsRecord{10.5, 20.0, 1139.0, 748.0});
    capture_window_bgr(9);
    ASSERT_EQ(asked.size(), 2u);
    ASSERT_TRUE(asked[0]);
    EXPECT_EQ(asked[0]->x, 10.5);
    EXPECT_EQ(asked[0]->y, 20.0);
    EXPECT_EQ(asked[0]->width, 1139.0);
    EXPECT_EQ(asked[0]->height, 748.0);
    EXPECT_FALSE(asked[1]);
    // Unlike the window lookup, which reads a missing size as zero, a capture refuses bounds with
    // a missing width.
    EXPECT_THROW(capture_window_bgr(9, BoundsRecord{1.0, 2.0, std::nullopt, 4.0}), InvalidArgumentError);
}

struct RoiCase {
    // Two corners as fractions of the frame, x and y of one and then of the other, in either order
    // and possibly outside 0 to 1.
    NormRect roi;
    int left, top, width, height;
};

class RoiTest : public DesktopTest, public ::testing::WithParamInterface<RoiCase> {};

TEST_P(RoiTest, CropsTheWorkedRectangles) {
    fake->images[9] = pattern(1139, 748);
    const auto& p = GetParam();
    auto bgr =
        capture_window_bgr(9, std::nullopt, 0.5, p.roi);  // the top ratio has no effect with a rectangle
    ASSERT_TRUE(bgr);
    EXPECT_EQ(bgr->cols, p.width);
    EXPECT_EQ(bgr->rows, p.height);
    // A crop of zero width or height still comes back as an image, but it has no first pixel to
    // read.
    if (bgr->cols > 0 && bgr->rows > 0) {
        EXPECT_EQ(bgr->at<cv::Vec3b>(0, 0), cv::Vec3b(p.top % 256, p.left % 256, 7));
        EXPECT_TRUE(bgr->isContinuous());  // an own copy, not a view into the whole frame
    }
}

// Corners are sorted and clamped, the low edge rounded down and the high edge up. For {0.8, 0.2,
// 0.3, 0.1}, x runs from 341.7 to 911.2, so from 341 to 912, 571 wide; y runs from 74.8 to 149.6,
// so from 74 to 150, 76 high. An empty span grows to one pixel, as in the fourth case, unless it
// starts at the far edge, where nothing is left.
INSTANTIATE_TEST_SUITE_P(Worked, RoiTest,
                         ::testing::Values(RoiCase{{0.0, 0.0, 1.0, 1.0}, 0, 0, 1139, 748},
                                           RoiCase{{0.1, 0.25, 0.2, 0.5}, 113, 187, 115, 187},
                                           RoiCase{{0.8, 0.2, 0.3, 0.1}, 341, 74, 571, 76},
                                           RoiCase{{0.5, 0.5, 0.5, 0.5}, 569, 374, 1, 1},
                                           RoiCase{{-0.5, -0.5, -0.1, -0.1}, 0, 0, 1, 1},
                                           RoiCase{{1.0, 0.0, 1.0, 1.0}, 1139, 0, 0, 748},
                                           RoiCase{{0.0, 1.0, 1.0, 1.0}, 0, 748, 1139, 0}));

struct RatioCase {
    int height;
    double ratio;
    int rows;
};

class RatioTest : public DesktopTest, public ::testing::WithParamInterface<RatioCase> {};

TEST_P(RatioTest, KeepsTheTopRows) {
    fake->images[9] = pattern(4, static_cast<std::size_t>(GetParam().height));
    auto bgr = capture_window_bgr(9, std::nullopt, GetParam().ratio);
    ASSERT_TRUE(bgr);
    EXPECT_EQ(bgr->rows, GetParam().rows);
    EXPECT_EQ(bgr->cols, 4);
    // Green 1 and blue 0 identify row 0, column 1 of the source: the rows kept are those at the
    // top.
    EXPECT_EQ(bgr->at<cv::Vec3b>(0, 1), cv::Vec3b(0, 1, 7));
}

// Halves round to the even number: 5 rows at 0.5 give 2.5 and keep 2, 7 rows give 3.5 and keep 4.
// At least one row stays, so 3 rows at 0.1 keep 1. A ratio of 1 or more, zero, a negative one or
// NaN leaves the full height.
INSTANTIATE_TEST_SUITE_P(Worked, RatioTest,
                         ::testing::Values(RatioCase{748, 0.5, 374}, RatioCase{748, 0.3, 224},
                                           RatioCase{5, 0.5, 2}, RatioCase{7, 0.5, 4}, RatioCase{3, 0.1, 1},
                                           RatioCase{748, 1.0, 748}, RatioCase{748, 0.0, 748},
                                           RatioCase{748, -0.5, 748}, RatioCase{748, 2.0, 748},
                                           RatioCase{748, std::numeric_limits<double>::quiet_NaN(), 748}));

}  // namespace
}  // namespace tovak
