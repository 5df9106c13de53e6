/*
 * Gives the hotkey workers one way to print and one way to save. Output goes through a
 * process-wide sink guarded by a mutex, or to standard output while no sink is set. Lookup
 * failures that a worker can expect become a printed line and an empty result, and other
 * exceptions pass through to the caller. Saving tries the project's asset folder first, then the
 * user's data directory.
 */
#include "tovak_mac/hotkeys/hotkey_worker.hpp"

#include <chrono>
#include <iostream>
#include <mutex>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/clock.hpp"
#include "tovak_mac/util/console_log.hpp"
#include "tovak_mac/util/paths.hpp"

namespace tovak {

namespace fs = std::filesystem;

namespace {

std::mutex g_sink_lock;
std::function<void(const std::string&)> g_sink;

}  // namespace

void hotkey_line(const std::string& line) {
    std::function<void(const std::string&)> sink;
    {
        // Only the copy is made under the lock. The sink runs after it is released, so a sink that
        // itself calls hotkey_line does not deadlock.
        std::lock_guard guard(g_sink_lock);
        sink = g_sink;
    }
    if (sink) {
        sink(line);
    } else {
        write_whole(std::cout, line + "\n");
    }
}

std::optional<WindowInfo> hotkey_game_window(const std::string& tag, const std::string& window_keyword) {
    try {
        return require_window_by_keyword(window_keyword);
    } catch (const WindowNotFoundError& e) {  // any other failure is the worker's to report
        hotkey_line(tag + e.what());
        return std::nullopt;
    }
}

std::optional<fs::path> hotkey_stamped_asset_path(const std::string& tag, const std::string& leaf,
                                                  const char* extension) {
    fs::path dir;
    try {
        dir = _resolve_asset_dir(leaf);
    } catch (const FileNotFoundError& e) {
        hotkey_line(tag + e.what());
        return std::nullopt;
    }
    return fs::absolute(dir / (std::to_string(wall_millis()) + extension));
}

void hotkey_save_stamped_asset(const std::string& tag, const std::string& leaf, const char* extension,
                               const std::function<void(const fs::path&)>& write) {
    // Named once, before either attempt, so the file keeps the same stamp wherever it lands: 1234
    // ms with ".wav" gives "1234.wav".
    const std::string name = std::to_string(wall_millis()) + extension;
    std::string usual_failure;
    try {
        const fs::path out = fs::absolute(_resolve_asset_dir(leaf) / name);
        write(out);
        hotkey_line(tag + "已保存 " + out.string());
        return;
    } catch (const std::exception& e) {
        // Copied because the exception is gone once this handler ends, while both later messages
        // still quote it.
        usual_failure = e.what();
    }
    // Nothing recorded is thrown away because the project's folder is unusable.
    try {
        const fs::path out = user_data_asset_dir(leaf) / name;
        // The second call of `write` for the same data, so the callback must be repeatable and
        // must not use up what it captured.
        write(out);
        hotkey_line(tag + "assets/" + leaf + " 不可用（" + usual_failure + "），改存到用户数据目录");
        hotkey_line(tag + "已保存 " + out.string());
    } catch (const std::exception& e) {
        hotkey_line(tag + "写入失败 (" + usual_failure + "; " + e.what() + ")");
    }
}

void _set_hotkey_line_sink_for_tests(std::function<void(const std::string&)> sink) {
    std::lock_guard guard(g_sink_lock);
    g_sink = std::move(sink);
}

}  // namespace tovak
