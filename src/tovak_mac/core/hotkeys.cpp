#include "tovak_mac/core/hotkeys.hpp"

#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "tovak_mac/core/recorder.hpp"
#include "tovak_mac/core/screenshot.hpp"
#include "tovak_mac/core/sigint.hpp"
#include "tovak_mac/core/threads.hpp"
#include "tovak_mac/platform/keys.hpp"

namespace tovak {

namespace keys = platform::keys;

namespace {

std::mutex _hotkey_lock;
std::map<int, double> _hotkey_last_mono;

std::mutex _tap_started_lock;
bool _tap_thread = false;  // the listener thread has been created; it is never created again

}  // namespace

bool _hotkey_debounced(int key_code) {
    double now = _monotonic_now();
    std::lock_guard guard(_hotkey_lock);
    auto it = _hotkey_last_mono.find(key_code);
    if (it != _hotkey_last_mono.end() && now - it->second < _HOTKEY_DEBOUNCE_SEC) return false;
    _hotkey_last_mono[key_code] = now;
    return true;
}

void start_hotkey_listener(const std::string& window_keyword) {
    std::lock_guard guard(_tap_started_lock);
    if (_tap_thread) return;
    _tap_thread = true;
    spawn_background("tovak-global-sigint", [window_keyword] { _run_event_tap_loop(window_keyword); });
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
                    spawn_background("tovak-hotkey-screenshot",
                                     [window_keyword] { _screenshot_game_window_thread(window_keyword); });
                break;
            case keys::KEY_F:
                if (_hotkey_debounced(keys::KEY_F))
                    spawn_background("tovak-hotkey-rec-start",
                                     [window_keyword] { _start_audio_recording(window_keyword); });
                break;
            case keys::KEY_E:
                if (_hotkey_debounced(keys::KEY_E))
                    spawn_background("tovak-hotkey-rec-stop", _finish_audio_recording_thread);
                break;
            default:
                break;
        }
    } catch (...) {
        // A worker thread that cannot be created loses that one press; the listener goes on, silently.
    }
}

void _reset_hotkey_debounce_for_tests() {
    std::lock_guard guard(_hotkey_lock);
    _hotkey_last_mono.clear();
}

}  // namespace tovak
