#pragma once
// The fishing command's main loop: wait -> start -> battle -> complete -> wait, until Ctrl+C.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "tovak_mac/desktop/game_window.hpp"
#include "tovak_mac/desktop/key_sender.hpp"
#include "tovak_mac/fishing/battle_bar.hpp"
#include "tovak_mac/fishing/config.hpp"
#include "tovak_mac/fishing/phase_logic.hpp"
#include "tovak_mac/fishing/screen_layout.hpp"
#include "tovak_mac/util/clock.hpp"
#include "tovak_mac/util/console_log.hpp"
#include "tovak_mac/vision/frame_scale.hpp"
#include "tovak_mac/vision/template_matcher.hpp"

namespace tovak::fishing {

inline constexpr NormRect _BATTLE_BAR_NORM_ROI{0.314, 0.084, 0.692, 0.119};

// Returns 0 after an interrupt request; any other way out is an error. `log` is the command's console.
int run_fishing_bot(const ConsoleLog& log = ConsoleLog{});

using PhaseTemplates = std::map<std::string, PreparedTemplate>;

PhaseTemplates _load_phase_templates();
double _template_score(const std::optional<cv::Mat>& frame, const cv::Mat& templ);

// What a run has learnt of how the game draws its screens: the interface scale (with the templates prepared
// at it), the form of the frame it matched in, and where the screens are. A scale a search found is read on
// every frame from then on, and fixed once a template matches at it on another frame, or a later search finds
// it again: a single frame can mislead (a window shows its old picture stretched for a frame after a
// resize), so nothing read before is acted on. Until then a search still runs at most every
// UI_SCALE_SEARCH_EVERY_SEC (at once when the first frame after a proposal does not bear it out) and may
// replace it. Kept by the runner across frames; the templates must outlive it.
class ScreenReading {
  public:
    explicit ScreenReading(const PhaseTemplates& templates) : originals_(&templates) {}

    // Whether the scale is fixed.
    bool locked() const { return scale_ && confirmed_; }
    // The scale frames are read at, fixed or not yet.
    std::optional<double> scale() const { return scale_; }
    FrameScaling form() const { return form_; }
    const PhaseTemplates& originals() const { return *originals_; }
    // The templates at the scale: the originals themselves at 1.0.
    const PhaseTemplates& templates() const { return scale_ && *scale_ != 1.0 ? scaled_ : *originals_; }
    // A search found `scale` in `form`.
    void propose(double scale, FrameScaling form);
    void confirm(double now);
    // A template did not match at the proposed scale on a later frame.
    void missed_at_scale();
    // Nothing matched for long at the fixed scale: it is read on, but no longer fixed, and searched again.
    void search_again();
    // Nothing known any more (the window changed size): searched from the next frame on.
    void unlock();
    // Something the phase waits for showed on a frame read at `now`.
    void seen(double now) { seen_at_ = now; }
    double seen_at() const { return seen_at_; }
    // Whether a frame read at `now` may be searched over every scale (never once the scale is fixed, else
    // at most every UI_SCALE_SEARCH_EVERY_SEC); noted as searched if so.
    bool take_search(double now);

    // Once the scale is fixed, a template is read first where it last matched (`fast`); the whole frame
    // is read for it on frames where it does not match there, at most every FULL_READ_EVERY_SEC. Whether a
    // read of `name` at `now` is to be whole, noted as done if so.
    bool take_full_read(const std::string& name, double now);
    // The template at the scale, at half its size, for those whole-frame reads: made on first use.
    const PreparedTemplate& half_template(const std::string& name);

    ScreenLayout layout;
    ScalingMemory scaling;  // how this window's game scales its screens to the window, once seen
    bool fast = true;       // false: every template read over the whole frame, as the fast reads must match
    std::size_t near_reads = 0;  // matches answered near where the template had matched, for the figures
    // The readers' clock: the monotonic one, or a replay's.
    std::function<double()> clock = monotonic_now;

  private:
    const PhaseTemplates* originals_;
    PhaseTemplates scaled_;
    std::optional<double> scale_;
    FrameScaling form_ = FrameScaling::Native;
    bool confirmed_ = false;
    bool checked_ = false;  // a later frame has been read at the proposed scale
    double seen_at_ = 0.0;
    std::optional<double> searched_at_;
    std::map<std::string, double> full_read_at_;
    std::map<std::string, PreparedTemplate> halves_;
};

// "[画面]" lines: the scale fixed, and the search begun again.
std::string _scale_locked_line(double scale);
std::string _scale_research_line(double scale);
// One captured frame and what was read from it, in this one place: the frame goes to gray once for every
// template, the battle bar is read from its crop, and each reading is made once however many steps ask for
// it (a window that did not change is read again from here at no cost). A frame that could not be captured
// reads 0.0 and no bar. A window of another size is read at the templates' scale, in the forms `scaling`
// leaves (all of them without one), and what matched is noted there. The templates, tracker and memory
// must outlive the reader.
// With a ScreenReading the interface scale is searched until one is fixed and read alone from then on,
// the battle bar is read where the screens' layout puts it, and what matched is noted there.
class FrameReader {
  public:
    FrameReader(std::optional<cv::Mat> frame, const PhaseTemplates& templates, const BarTracker& bar_tracker,
                ScalingMemory* scaling = nullptr);
    FrameReader(std::optional<cv::Mat> frame, ScreenReading& screen, const BarTracker& bar_tracker);
    const std::optional<cv::Mat>& frame() const { return frame_; }
    std::optional<BarState> bar();
    FrameReadings read(const FrameNeeds& needs);

  private:
    double score(const char* name, double threshold, std::optional<double>& cached);

    std::optional<cv::Mat> frame_;
    const PhaseTemplates* templates_;
    const BarTracker* bar_tracker_;
    ScalingMemory* scaling_;
    ScreenReading* screen_ = nullptr;
    std::optional<bool> may_search_;  // this turn's leave to search over every scale, once asked
    bool proposed_here_ = false;      // this turn's search proposed the scale
    std::optional<ScaledFrame> prepared_;
    std::optional<double> wait_, bite_, done_;
    std::optional<std::optional<BarState>> bar_;
};

// A one-off reader's readings.
FrameReadings _read_frame(const std::optional<cv::Mat>& frame, const FrameNeeds& needs,
                          const PhaseTemplates& templates, const BarTracker& bar_tracker,
                          ScalingMemory* scaling = nullptr);
void _battle_async_tap(KeySender& sender, double hold, int tap_key, int cancel_key);
void _tap_f(KeySender& sender, const WindowInfo& win, const ConsoleLog& log);
// Why the completion point cannot take a click: `reason` stays the same while the cause does (said once),
// `text` is the line that says it.
struct ClickRefusal {
    std::string reason;
    std::string text;
};
// A point off the screen or under another window in front of the game: a click there would land elsewhere.
std::optional<ClickRefusal> _click_point_refusal(const WindowInfo& win, double x, double y);
// What of the game window cannot be seen: a part off the screen, or under a panel, dock or menu bar (a
// window of a layer above the normal one); nothing when all of it can.
std::optional<std::string> _window_view_notice(const WindowInfo& win);
// Where a window of `length` starting at `start` goes on one axis so that its point at `point_fraction` is
// on a screen of `screen_length` from `screen_start`: the whole window on the screen where it fits, else that
// point at the screen's middle.
double _on_screen_origin(double screen_start, double screen_length, double start, double length,
                         double point_fraction);
// Clicks the result screen away; a point under another window is raised clear of it first (and said). Gives
// the refusal instead of clicking where the point still cannot take the click. `repeat_line` (tag "重试")
// is printed just before the click goes ahead.
// `point` is the button's centre in fractions of the window.
std::optional<ClickRefusal> _click_complete(KeySender& sender, WindowInfo& win, const ConsoleLog& log,
                                            const std::string& repeat_line = {},
                                            std::pair<double, double> point = {COMPLETE_CLICK_NORM_X,
                                                                               COMPLETE_CLICK_NORM_Y});
void _refresh_window_bounds(WindowInfo& win);
// Whether the window list still shows the window (false once it is closed or unmapped).
bool _window_on_screen(const WindowInfo& win);
// Raises the window, resizes it to the game's size and waits (bounded) until the bounds show the new size.
void _take_window(WindowInfo& win);
std::pair<double, double> _screen_point_from_window_norm(const WindowInfo& win, double nx, double ny);

}  // namespace tovak::fishing
