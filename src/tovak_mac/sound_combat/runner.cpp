#include "tovak_mac/sound_combat/runner.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/desktop/accessibility.hpp"
#include "tovak_mac/desktop/app_process.hpp"
#include "tovak_mac/desktop/game_window.hpp"
#include "tovak_mac/desktop/key_sender.hpp"
#include "tovak_mac/sound_combat/config.hpp"
#include "tovak_mac/sound_combat/left_burst_clicker.hpp"
#include "tovak_mac/sound_combat/process_tap_listener.hpp"
#include "tovak_mac/sound_combat/trigger.hpp"
#include "tovak_mac/util/console_log.hpp"
#include "tovak_mac/util/format.hpp"
#include "tovak_mac/util/interrupt.hpp"
#include "tovak_mac/util/paths.hpp"

namespace tovak::sound_combat {

namespace {

// Longest a dodge that is still clicking may delay the exit: its hold, its pause and the burst request.
constexpr double DODGE_DRAIN_TIMEOUT = 0.5;

std::string burst_detail() {
    std::string line = std::string("left_burst        = ") + format_bool(LEFT_BURST_ENABLED);
    if (LEFT_BURST_ENABLED)
        line += "  (" + format_fixed(LEFT_BURST_DURATION * 1000, 0) + " ms @ " +
                format_fixed(LEFT_BURST_INTERVAL * 1000, 0) + " ms 间隔)";
    return line;
}

// With several game processes (another session's, one on another display) the one to listen to is the one
// the player sees: the first that owns a normal window on this display holding the game's name. With one,
// it is that one, as before.
long long choose_game_pid(const ConsoleLog& log) {
    const std::string name(game::NAME);
    const auto pids = pids_for_app(name);
    if (pids.size() <= 1) return require_pid_for_app(name);
    std::optional<long long> chosen;
    for (const auto& entry : list_visible_windows()) {
        if (entry.layer.value_or(0) != 0) continue;
        if (std::find(pids.begin(), pids.end(), entry.owner_pid) == pids.end()) continue;
        if (entry.owner_name.value_or("").find(name) == std::string::npos &&
            entry.title.value_or("").find(name) == std::string::npos)
            continue;
        chosen = entry.owner_pid;
        break;
    }
    std::string listed;
    for (long long pid : pids) listed += (listed.empty() ? "" : ", ") + std::to_string(pid);
    const long long pid = chosen.value_or(pids.front());
    log.info("找到 " + std::to_string(pids.size()) + " 个 " + quote(name) + " 进程 (pid " + listed +
             ")，选用 pid=" + std::to_string(pid) +
             (chosen ? "（本显示器上有它的窗口）" : "（本显示器上没有它们的窗口，取第一个）"));
    return pid;
}

}  // namespace

int run_sound_combat() {
    const ConsoleLog log;
    // A request during the set-up ends the program before the next step starts.
    require_accessibility_trusted();
    interrupt::check();
    const long long pid = choose_game_pid(log);
    interrupt::check();
    log.info("已解析进程 PID = " + std::to_string(pid) + "（" + quote(game::NAME) + "）");
    const std::string dodge_path = require_asset_path(std::string(DEFAULT_DODGE_SAMPLE)).string();
    interrupt::check();

    // Shared with the dodge and burst threads, which may still run when this function returns.
    auto sender =
        std::make_shared<KeySender>([log](const std::string& message) { log.tag("键鼠", message); }, pid);
    std::shared_ptr<LeftBurstClicker> burster;
    if (LEFT_BURST_ENABLED)
        burster = std::make_shared<LeftBurstClicker>(sender, LEFT_BURST_INTERVAL, LEFT_CLICK_HOLD, log);
    auto trigger = std::make_shared<DodgeCounterTrigger>(sender, log, MIN_DODGE_INTERVAL, burster);
    ProcessTapListener listener(dodge_path, DEFAULT_DODGE_THRESHOLD, EXPANSION_RATIO,
                                ALLOW_SUCCESSIVE_TRIGGER, pid, log);
    listener.on_dodge_triggered = [trigger] { trigger->execute_dodge(); };
    interrupt::check();

    log.info("声音触发模式启动", "dodge_threshold   = " + format_float(DEFAULT_DODGE_THRESHOLD),
             "dodge_input       = Mouse Right (current position)", burst_detail(), "Ctrl+C 退出");
    interrupt::check();
    if (burster) burster->start();
    try {
        interrupt::check();  // the burster already clicks: it stops before the request goes on
    } catch (...) {
        if (burster) burster->stop();
        sender->release_all();
        throw;
    }
    listener.start();

    std::exception_ptr failure;
    try {
        while (listener.running()) interrupt::sleep(0.2);
    } catch (const InterruptRequest&) {
        log.tag("退出", "收到 Ctrl+C, 正在停止 ...", true);
    } catch (...) {
        failure = std::current_exception();
    }

    listener.stop();
    // A dodge caught between press and release would leave the right button down once the process ends.
    trigger->wait_idle(DODGE_DRAIN_TIMEOUT);
    if (burster) burster->stop();
    sender->release_all();
    if (failure) std::rethrow_exception(failure);
    // The listener ending by itself is a failure of the command unless the game simply went away.
    if (auto why = listener.failure()) throw RuntimeError("声音监听失败: " + *why);
    return 0;
}

}  // namespace tovak::sound_combat
