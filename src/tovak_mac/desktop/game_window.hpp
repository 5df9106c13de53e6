#pragma once
// The game's window: finding it on screen, raising and resizing it, and taking its picture. Every call asks
// the platform afresh through the desktop boundary; nothing is kept between calls.
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/vision/vision.hpp"

namespace tovak {

// A snapshot of one on-screen window; its bounds go stale when the window moves or changes size.
struct WindowInfo {
    long long window_id = 0;
    long long pid = 0;
    std::string owner;
    std::string title;
    platform::BoundsRecord bounds;
};

// The on-screen window list, in the platform's order (front to back).
std::vector<platform::WindowEntry> list_visible_windows();

// The report that no window matched; a RuntimeError like the lookup's other failures, told apart by the
// hotkeys, which print it alone as it is.
class WindowNotFoundError : public RuntimeError {
  public:
    using RuntimeError::RuntimeError;
};

// The window on `layer` of at least min_width x min_height whose owner name or title holds `keyword`: one
// whose owner name holds it before any whose title alone does (a guide or a wiki page about the game names
// it too), then the largest, then the first listed among equals; WindowNotFoundError
// "找不到包含 {keyword} 的窗口" when there is none.
WindowInfo require_window_by_keyword(const std::string& keyword, int min_width = 400, int min_height = 300,
                                     int layer = 0);

// The lookup's pick, and when more than one window held the keyword, a line that names the one chosen and
// the others, each with its owner, title, size and why it came where it did.
struct WindowChoice {
    WindowInfo window;
    std::optional<std::string> note;
};

// require_window_by_keyword with its reasons; the same pick and the same failure.
WindowChoice require_window_choice_by_keyword(const std::string& keyword, int min_width = 400,
                                              int min_height = 300, int layer = 0);

// Whether the window belongs to the program `keyword` names: its owner name holds it. A window that only
// carries it in its title is another program's.
bool _owned_by_keyword(const WindowInfo& win, const std::string& keyword);
// Why a window that is not the game's own keeps its size.
std::string _not_resized_line(const WindowInfo& win, const std::string& keyword);

// Activates the owning application and raises the window; RuntimeError on failure.
void bring_window_to_front(const WindowInfo& win);

// Sets the window's size in points; InvalidArgumentError below min_size (checked before the trust check),
// RuntimeError on other failures. `win` is left unchanged.
void resize_window(const WindowInfo& win, int width, int height, int min_size = 32);

// Moves the window's content to (x, y), screen points; RuntimeError on failure. A window manager may carry
// the move out later, or not at all: the window list tells. `win` is left unchanged.
void move_window(const WindowInfo& win, int x, int y);

// The accessibility window of the record's application that stands for it, or nothing.
std::optional<platform::AxWindow> _ax_window_element_matching_window_info(const WindowInfo& win);

// The pick among an application's accessibility windows: a lone window always; otherwise the first whose
// stripped title equals the stripped `title` (never for an empty one).
std::optional<platform::AxWindow> _pick_ax_window_from_list(const std::vector<platform::AxWindow>& windows,
                                                            const std::string& title);

// The window alone, as a fresh BGR image: over `bounds` (screen points) or the window's own rectangle; only
// the rows of the top `top_ratio` (0 < r < 1), or only `norm_roi` when it is given. Nothing when the platform
// gives no usable image.
std::optional<cv::Mat> capture_window_bgr(long long window_id,
                                          const std::optional<platform::BoundsRecord>& bounds = std::nullopt,
                                          double top_ratio = 1.0,
                                          const std::optional<NormRect>& norm_roi = std::nullopt);

// The platform image as a BGRA header over its own bytes (no copy; valid while the image lives), or nothing
// when it is empty or its bytes are short. What the fishing loop reads: its conversions to gray and HSV take
// the first three channels as they would the BGR image, so no frame is converted or copied whole first.
std::optional<cv::Mat> window_image_bgra(const platform::WindowImage& image);

// The BGR image built from one platform image (rows read at their own stride, the fourth byte dropped), or
// nothing when it is empty or its bytes are short. Shared by the capture and its tests.
std::optional<cv::Mat> window_image_to_bgr(const platform::WindowImage& image);

}  // namespace tovak
