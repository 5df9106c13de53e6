#include "tovak_mac/platform/desktop.hpp"

#include <mutex>

#include "tovak_mac/base/errors.hpp"

namespace tovak::platform {

namespace {
std::mutex g_lock;
std::shared_ptr<Desktop> g_desktop;
std::function<std::shared_ptr<Desktop>()> g_factory;
}  // namespace

Desktop& desktop() {
    std::lock_guard guard(g_lock);
    if (!g_desktop) {
        if (!g_factory) throw RuntimeError("platform: no desktop backend installed");
        g_desktop = g_factory();
    }
    return *g_desktop;
}

void install_desktop(std::shared_ptr<Desktop> backend) {
    std::lock_guard guard(g_lock);
    g_desktop = std::move(backend);
}

void set_desktop_factory(std::function<std::shared_ptr<Desktop>()> factory) {
    std::lock_guard guard(g_lock);
    g_factory = std::move(factory);
}

void release_held_input() {
    std::shared_ptr<Desktop> made;
    {
        std::lock_guard guard(g_lock);
        made = g_desktop;
    }
    if (!made) return;
    try {
        made->events().release_held();
    } catch (...) {
        // A server already gone holds nothing of ours any more.
    }
}

}  // namespace tovak::platform
