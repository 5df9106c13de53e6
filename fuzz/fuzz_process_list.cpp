// The process-list text as the platform hands it over, read by the pid lookup through the fake desktop.
#include <cstdlib>
#include <memory>

#include "fuzz_support.hpp"
#include "support/fake_desktop.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/desktop/app_process.hpp"

namespace {

std::shared_ptr<tovak::testing::FakeDesktop> install() {
    auto fake = std::make_shared<tovak::testing::FakeDesktop>();
    tovak::platform::install_desktop(fake);
    return fake;
}

void lookup(const std::string& app, const std::string& text) {
    try {
        const long long pid = tovak::require_pid_for_app(app);
        // A pid only ever comes from a line that names the bundle.
        if (text.find("/Applications/" + app + ".app/") == std::string::npos) std::abort();
        (void)pid;
    } catch (const tovak::RuntimeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto fake = install();
    const std::string text(tovak::fuzz::as_text(data, size));
    fake->process_text = text;
    fake->calls.clear();
    lookup("Korvel", text);
    // The name is the user's too: take one from the input's first line.
    const std::string first_line = text.substr(0, std::min<std::size_t>(text.find('\n'), 64));
    lookup(first_line, text);
    return 0;
}
