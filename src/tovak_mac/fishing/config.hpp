#pragma once
// Fishing settings, fixed at build time. Header-only and free of OpenCV.
#include <array>
#include <cstdint>

#include "tovak_mac/game.hpp"
#include "tovak_mac/platform/keys.hpp"

namespace tovak::fishing {

inline constexpr int KEY_A = platform::keys::KEY_A;
inline constexpr int KEY_D = platform::keys::KEY_D;
inline constexpr int KEY_F = platform::keys::KEY_F;

inline constexpr double HOLD_MIN_SEC = 0.04;
inline constexpr double HOLD_MAX_SEC = 0.12;

// HSV triples, 8-bit convention (H 0-179), bounds inclusive.
inline constexpr std::array<std::uint8_t, 3> CYAN_LOW{70, 90, 160};
inline constexpr std::array<std::uint8_t, 3> CYAN_HIGH{88, 255, 255};
inline constexpr std::array<std::uint8_t, 3> YELLOW_LOW{14, 65, 165};
inline constexpr std::array<std::uint8_t, 3> YELLOW_HIGH{34, 255, 255};

// File names under assets/templates.
inline constexpr char WAIT_TEMPLATE_FILENAME[] = "wait.png";
inline constexpr char BITE_TEMPLATE_FILENAME[] = "bite.png";
inline constexpr char DONE_TEMPLATE_FILENAME[] = "done.png";

// Where each template lies on its screen, in pixels of the 1139 x 748 reference frame: x, y, width, height.
// A template's match says where its screen is drawn, and how large. The bite panel bobs by up to 4 pixels:
// bite.png where the panel rests (it was cut mid-bob, 4 pixels higher).
inline constexpr std::array<double, 4> WAIT_TEMPLATE_CUT{394, 565, 351, 104};
inline constexpr std::array<double, 4> BITE_TEMPLATE_CUT{587, 255, 148, 82};
inline constexpr std::array<double, 4> DONE_TEMPLATE_CUT{570, 355, 242, 104};

inline constexpr double WAIT_MATCH_THRESHOLD = 0.5;
inline constexpr double BITE_MATCH_THRESHOLD = 0.75;
inline constexpr double DONE_MATCH_THRESHOLD = 0.55;
inline constexpr double WAIT_STILL_VISIBLE_SCORE = 0.5;
inline constexpr double BITE_MIN_LEAD_OVER_WAIT = 0.12;
inline constexpr int BITE_CONFIRM_FRAMES = 3;

inline constexpr double PHASE_DWELL_AFTER_F_SEC = 0.75;
inline constexpr double F_FOCUS_SETTLE_SEC = 0.1;
inline constexpr double F_TAP_HOLD_SEC = 0.12;
// Total presses in one F action, not repeats after a first one.
inline constexpr int F_TAP_RETRIES = 2;
inline constexpr double F_TAP_GAP_SEC = 0.08;

// 700 / 1139 and 400 / 748: the point (700, 400) of the 1139 x 748 window, kept with every digit so that the
// products come back exactly.
inline constexpr double COMPLETE_CLICK_NORM_X = 0.6145741878841089;
inline constexpr double COMPLETE_CLICK_NORM_Y = 0.5347593582887701;
inline constexpr double COMPLETE_CLICK_HOLD_SEC = 0.12;
inline constexpr int COMPLETE_CLICK_RETRIES = 2;
inline constexpr double COMPLETE_CLICK_GAP_SEC = 0.1;

// The ways back when the game did not take an input, chosen from the game's own timings. A result screen
// fades in for up to 2 s and ignores clicks meanwhile: a click still not taken is tried again 2.5 s after the
// last one ended, past the fade and within 3 s of a click the game really missed.
inline constexpr double CLICK_REPEAT_AFTER_SEC = 2.5;
// The cast screen goes with the frame after the game takes F: still up this long after the press, the cast
// did not take (the same 2.5 s, so that a cast screen that fades in as the result screen does gets no burst).
inline constexpr double CAST_REPEAT_AFTER_SEC = 2.5;
// A strike the game took shows the battle bar on its next frame; the bite screen still up this long after the
// press means the game ignored it (a game may ignore a reaction that comes too fast), and F goes again while
// the bite lasts (3 s in our game). Short, since an F press itself takes 0.55 s: a game deaf for the bite's
// first 2 s gets its third strike 2.4 s into the bite, with time to spare on a busy machine.
inline constexpr double STRIKE_REPEAT_AFTER_SEC = 0.375;
// Each further try waits this many times longer than the last (2.5, 3.75, 5.6 s), until the slow rate, which
// is kept from then on and said once.
inline constexpr double REPEAT_BACKOFF = 1.5;
inline constexpr double REPEAT_SLOW_SEC = 8.0;
// A battle shows its bar from the strike on; a strike that came too late sees the cast screen back within
// 4 s (3 s to strike, 1 s of the cast screen). No bar and no result screen for this long: the game is
// elsewhere.
inline constexpr double BATTLE_NOWHERE_SEC = 6.0;
// A phase in which nothing it waits for has shown says so this often, with its scores.
inline constexpr double STATUS_EVERY_SEC = 30.0;

// A template that scores this at some interface scale proposes the scale. At their true scales the
// practice game's templates score 0.74 (wait.png at 70 %, where its text is drawn with fewer pixels) or
// more.
inline constexpr double UI_SCALE_LOCK_SCORE = 0.7;
// Nothing the phase waits for has matched at the fixed scale for this long (the player may have changed the
// setting): the scales are searched again.
inline constexpr double UI_SCALE_RESEARCH_SEC = 15.0;
// While no scale is fixed, a frame is searched over every scale at most this often (a search costs about a
// quarter of a second of one core).
inline constexpr double UI_SCALE_SEARCH_EVERY_SEC = 1.0;

// Once the interface scale is fixed, a template that matched is read again where it matched, within this
// many pixels (panels bob, a screen fades in), which costs a millisecond instead of a read of the whole
// frame; where it does not match there, the whole frame is read for it at most this often, so a screen drawn
// elsewhere is found within that time.
inline constexpr int NEAR_READ_REACH_PX = 12;
inline constexpr double FULL_READ_EVERY_SEC = 0.5;

// Frames come when the game draws into its window. A picture that stays as it is this long counts as one
// more frame of it, so that a still screen is read and every deadline above still comes.
inline constexpr double FRAME_WAIT_SEC = 0.1;
// Where the window server does not say when a window was drawn into: a capture this often instead.
inline constexpr double FALLBACK_FRAME_SEC = 1.0 / 120.0;
// A read with the templates costs about 13 ms, nearly all of it the frame's own preparation, so a phase
// whose decision can come a little later reads the templates at most this often (the cast and the battle's
// end up to 0.1 s later; the battle bar is read on every frame, the bite on every frame it can be).
inline constexpr double WAIT_READ_EVERY_SEC = 0.1;
inline constexpr double DONE_READ_EVERY_SEC = 0.1;

// A game window that is gone is looked for again this often, so a waiting bot costs next to nothing.
inline constexpr double LOST_WINDOW_RETRY_SEC = 0.5;
// How long the window manager gets to carry out the resize before the start-up block shows the size.
inline constexpr double RESIZE_SETTLE_TIMEOUT_SEC = 1.0;

}  // namespace tovak::fishing
