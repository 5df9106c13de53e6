#pragma once
// The fishing command's main loop: wait -> start -> battle -> complete -> wait, until Ctrl+C.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "tovak_mac/desktop/game_window.hpp"
#include "tovak_mac/desktop/key_sender.hpp"
#include "tovak_mac/fishing/battle_bar.hpp"
#include "tovak_mac/fishing/phase_logic.hpp"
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
// One captured frame and what was read from it, in this one place: the frame goes to gray once for every
// template, the battle bar is read from its crop, and each reading is made once however many steps ask for
// it (a window that did not change is read again from here at no cost). A frame that could not be captured
// reads 0.0 and no bar. A window of another size is read at the templates' scale, in the forms `scaling`
// leaves (all of them without one), and what matched is noted there. The templates, tracker and memory
// must outlive the reader.
class FrameReader {
  public:
    FrameReader(std::optional<cv::Mat> frame, const PhaseTemplates& templates, const BarTracker& bar_tracker,
                ScalingMemory* scaling = nullptr);
    const std::optional<cv::Mat>& frame() const { return frame_; }
    std::optional<BarState> bar();
    FrameReadings read(const FrameNeeds& needs);

  private:
    double score(const char* name, double threshold, std::optional<double>& cached);

    std::optional<cv::Mat> frame_;
    const PhaseTemplates* templates_;
    const BarTracker* bar_tracker_;
    ScalingMemory* scaling_;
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
// Where a window of `length` starting at `start` goes on one axis so that its point at `point_fraction` is
// on a screen of `screen_length` from `screen_start`: the whole window on the screen where it fits, else that
// point at the screen's middle.
double _on_screen_origin(double screen_start, double screen_length, double start, double length,
                         double point_fraction);
// Clicks the result screen away; a point under another window is raised clear of it first (and said). Gives
// the refusal instead of clicking where the point still cannot take the click. `repeat_line` (tag "重试")
// is printed just before the click goes ahead.
std::optional<ClickRefusal> _click_complete(KeySender& sender, WindowInfo& win, const ConsoleLog& log,
                                            const std::string& repeat_line = {});
void _refresh_window_bounds(WindowInfo& win);
// Whether the window list still shows the window (false once it is closed or unmapped).
bool _window_on_screen(const WindowInfo& win);
// Raises the window, resizes it to the game's size and waits (bounded) until the bounds show the new size.
void _take_window(WindowInfo& win);
std::pair<double, double> _screen_point_from_window_norm(const WindowInfo& win, double nx, double ny);

}  // namespace tovak::fishing
