/*
 * Captures the game window, encodes it as PNG in memory and hands the bytes to the shared saver.
 * It is a thread's whole body, so standard exceptions end here as a printed line instead of
 * leaving the thread.
 */
#include "tovak_mac/hotkeys/screenshot.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/desktop/game_window.hpp"
#include "tovak_mac/hotkeys/hotkey_worker.hpp"
#include "tovak_mac/util/atomic_file.hpp"

namespace tovak {

void _screenshot_game_window_thread(const std::string& window_keyword) {
    const std::string tag = "[tovak-hotkey] Ctrl+P: ";
    try {
        const auto win = hotkey_game_window(tag, window_keyword);
        if (!win) return;
        auto image = capture_window_bgr(win->window_id, win->bounds, 1.0);
        if (!image || image->empty()) {
            hotkey_line(tag + "截取游戏窗口为空");
            return;
        }
        std::vector<std::uint8_t> png;
        // Encoded before any path is chosen, so a failure here leaves no file behind, and a retry
        // in the fallback folder reuses the same bytes.
        if (!cv::imencode(".png", *image, png)) throw RuntimeError("无法编码 PNG");
        hotkey_save_stamped_asset(tag, "bg", ".png", [&](const std::filesystem::path& out) {
            write_file_atomically(out,
                                  std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
        });
    } catch (const std::exception& e) {
        hotkey_line(tag + "截图失败 (" + error_kind(e) + ": " + e.what() + ")");
    }
}

}  // namespace tovak
