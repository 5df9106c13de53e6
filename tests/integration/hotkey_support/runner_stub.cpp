// A runner's main loop in miniature, on the real X11 desktop: `hotkey_runner_stub MODE`.
//   count      counts interrupt requests, printing "interrupt N" for each, until killed
//   runner     stops at the first interrupt request with "[stub] 已停止" and status 0, as the runners do
//   unhandled  lets the request escape, as a request outside any handler does
// "ready" on standard error once the interrupt handling is installed.
#include <iostream>
#include <string>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/hotkeys/hotkeys.hpp"
#include "tovak_mac/platform/x11/x11_desktop.hpp"
#include "tovak_mac/util/console_log.hpp"
#include "tovak_mac/util/interrupt.hpp"
#include "tovak_mac/util/threads.hpp"

using namespace tovak;

int main(int argc, char** argv) {
    interrupt::mark_main_thread();
    platform::set_desktop_factory([] { return platform::x11::make_x11_desktop(); });
    std::string mode = argc > 1 ? argv[1] : "count";
    try {
        install_reliable_sigint("Korvel");
        write_whole(std::cerr, "ready\n");
        if (mode == "count") {
            for (long n = 1;; ++n) {
                try {
                    while (true) interrupt::sleep(3600.0);
                } catch (const InterruptRequest&) {
                    write_whole(std::cout, "interrupt " + std::to_string(n) + "\n");
                }
            }
        } else if (mode == "runner") {
            try {
                while (true) interrupt::sleep(3600.0);
            } catch (const InterruptRequest&) {
                write_whole(std::cout, "[stub] 已停止\n");
                exit_process(0);
            }
        } else {
            interrupt::sleep(3600.0);
        }
    } catch (...) {
        write_whole(std::cerr, describe_current_exception() + "\n");
        exit_process(1);
    }
    exit_process(0);
}
