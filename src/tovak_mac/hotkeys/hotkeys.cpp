#include "tovak_mac/hotkeys/hotkeys.hpp"

#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "tovak_mac/hotkeys/recorder.hpp"
#include "tovak_mac/hotkeys/screenshot.hpp"
#include "tovak_mac/platform/keys.hpp"
#include "tovak_mac/util/clock.hpp"
#include "tovak_mac/util/sigint.hpp"
#include "tovak_mac/util/threads.hpp"

namespace tovak {

namespace keys = platform::keys;

namespace {

std::mutex hotkey_lock;
std::map<int, double> hotkey_last_mono;

std::mutex tap_started_lock;
bool listener_started = false;  // the listener thread has been created; it is never created again

}  // namespace

bool _hotkey_debounced(int key_code) {
    double now = monotonic_now();
    std::lock_guard guard(hotkey_lock);
    auto it = hotkey_last_mono.find(key_code);
    if (it != hotkey_last_mono.end() && now - it->second < _HOTKEY_DEBOUNCE_SEC) return false;
    hotkey_last_mono[key_code] = now;
    return true;
}

void install_reliable_sigint(const std::string& window_keyword) {
    route_sigint_to_debounce();
    start_hotkey_listener(window_keyword);
}

void start_hotkey_listener(const std::string& window_keyword) {
    std::lock_guard guard(tap_started_lock);
    if (listener_started) return;
    listener_started = true;
    spawn_background("tovak-hotkeys", [window_keyword] { _run_event_tap_loop(window_keyword); });
}

void _run_event_tap_loop(const std::string& window_keyword) {
    // A refused tap, or no desktop to tap, ends the listener without a word; Ctrl+C in the terminal still
    // works.
    try {
        platform::desktop().key_tap().run_key_down_tap([&window_keyword](const platform::KeyDown& event) {
            _event_tap_callback(event, window_keyword);
        });
    } catch (...) {
    }
}

void _event_tap_callback(const platform::KeyDown& event, const std::string& window_keyword) {
    // The listener sees every key the user types: nothing but the four hotkeys may leave this function.
    if ((event.flags & keys::FLAG_CONTROL) == 0) return;
    try {
        switch (event.key_code) {
            case keys::KEY_C:
                ::kill(::getpid(), SIGINT);
                break;
            case keys::KEY_P:
                if (_hotkey_debounced(keys::KEY_P))
                    spawn_background("tovak-shot",
                                     [window_keyword] { _screenshot_game_window_thread(window_keyword); });
                break;
            case keys::KEY_F:
                if (_hotkey_debounced(keys::KEY_F))
                    spawn_background("tovak-rec-start",
                                     [window_keyword] { _start_audio_recording(window_keyword); });
                break;
            case keys::KEY_E:
                if (_hotkey_debounced(keys::KEY_E))
                    spawn_background("tovak-rec-stop", _finish_audio_recording_thread);
                break;
            default:
                break;
        }
    } catch (...) {
        // A worker thread that cannot be created loses that one press; the listener goes on, silently.
    }
}

void _reset_hotkey_debounce_for_tests() {
    std::lock_guard guard(hotkey_lock);
    hotkey_last_mono.clear();
}

}  // namespace tovak
