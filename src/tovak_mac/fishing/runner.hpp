#pragma once
// The fishing command's main loop: wait -> start -> battle -> complete -> wait, until Ctrl+C.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "tovak_mac/core/console_log.hpp"
#include "tovak_mac/core/key_sender.hpp"
#include "tovak_mac/core/mac_window.hpp"
#include "tovak_mac/fishing/battle_bar.hpp"

namespace tovak::fishing {

enum class FishingPhase { WAIT, START, BATTLE, COMPLETE };

// The window size the completion point is defined against.
inline constexpr int FISHING_WINDOW_WIDTH = 1139;
inline constexpr int FISHING_WINDOW_HEIGHT = 748;

inline constexpr NormRect _BATTLE_BAR_NORM_ROI{0.314, 0.084, 0.692, 0.119};

// Returns 0 after an interrupt request; any other way out is an error. `log` is the command's console.
int run_fishing_bot(const ConsoleLog& log = ConsoleLog{});

std::map<std::string, cv::Mat> _load_phase_templates();
double _template_score(const std::optional<cv::Mat>& frame, const cv::Mat& templ);
std::pair<bool, double> _phase_match(const std::optional<cv::Mat>& frame, const cv::Mat& templ,
                                     const std::string& tpl_name, const ConsoleLog& log, double threshold);
void _drive_battle_bar(const std::optional<cv::Mat>& frame, BarTracker& bar_tracker, KeySender& sender);
void _battle_async_tap(KeySender& sender, double hold, int tap_key, int cancel_key);
void _tap_f(KeySender& sender, const WindowInfo& win, const ConsoleLog& log);
void _click_complete(KeySender& sender, WindowInfo& win, const ConsoleLog& log);
void _refresh_window_bounds(WindowInfo& win);
std::pair<double, double> _screen_point_from_window_norm(const WindowInfo& win, double nx, double ny);

}  // namespace tovak::fishing
