// Window-list entries as the platform hands them over (any key missing, any value, NaN and infinities in the
// bounds), read by the window lookup; the window found is then captured over its own bounds from an image
// of arbitrary geometry.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <memory>

#include "support/fake_desktop.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/desktop/game_window.hpp"

using tovak::platform::BoundsRecord;
using tovak::platform::WindowEntry;
using tovak::platform::WindowImage;

namespace {

// The caller keeps the same object that was installed, so it can change the window list and images
// behind the platform calls before each run.
std::shared_ptr<tovak::testing::FakeDesktop> install() {
    auto fake = std::make_shared<tovak::testing::FakeDesktop>();
    tovak::platform::install_desktop(fake);
    return fake;
}

// Every bit pattern, so NaN, infinities and subnormals come up as often as plain numbers.
double any_double(FuzzedDataProvider& in) {
    // Raw bit patterns seldom look like a real window, so the other cases mix in pixel-sized
    // integers from -10 to 5000, finite values of every magnitude, and fractions from 0 to 1 that
    // suit ratios.
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
            return std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
        case 1:
            return in.ConsumeIntegralInRange<int>(-10, 5000);
        case 2:
            return in.ConsumeFloatingPoint<double>();
        default:
            return in.ConsumeProbability<double>();
    }
}

std::optional<double> maybe_double(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return std::nullopt;
    return any_double(in);
}

std::optional<std::string> maybe_text(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return std::nullopt;
    return in.ConsumeRandomLengthString(48);
}

WindowEntry entry(FuzzedDataProvider& in) {
    WindowEntry e;
    e.number = in.ConsumeIntegral<long long>();
    e.owner_pid = in.ConsumeIntegral<long long>();
    e.owner_name = maybe_text(in);
    e.title = maybe_text(in);
    // About half of the layers drawn fall in -1 to 2, close to the layers the target asks for; a
    // free 64-bit number would hardly ever match one.
    if (in.ConsumeBool())
        e.layer =
            in.ConsumeBool() ? in.ConsumeIntegralInRange<long long>(-1, 2) : in.ConsumeIntegral<long long>();
    // Braces fix the order of the four draws from left to right, so one input yields the same
    // record with every compiler.
    if (in.ConsumeBool())
        e.bounds = BoundsRecord{maybe_double(in), maybe_double(in), maybe_double(in), maybe_double(in)};
    return e;
}

WindowImage image(FuzzedDataProvider& in) {
    WindowImage img;
    img.width = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    img.height = in.ConsumeIntegralInRange<std::size_t>(0, 64);
    // The row stride and the buffer length are drawn apart from the size: a 64-pixel row needs 256
    // bytes, yet may claim 0 to 300, and the buffer holds 0 to 19200 bytes whatever the height.
    img.bytes_per_row = in.ConsumeBool() ? img.width * 4 : in.ConsumeIntegralInRange<std::size_t>(0, 300);
    img.bytes.resize(in.ConsumeIntegralInRange<std::size_t>(0, 300 * 64), 0x7f);
    return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto fake = install();
    FuzzedDataProvider in(data, size);
    const std::string keyword = in.ConsumeRandomLengthString(16);
    const bool defaults = in.ConsumeBool();
    const int min_width = defaults ? 400 : in.ConsumeIntegralInRange<int>(-1, 5000);
    const int min_height = defaults ? 300 : in.ConsumeIntegralInRange<int>(-1, 5000);
    const int layer = defaults ? 0 : in.ConsumeIntegralInRange<int>(-1, 3);
    const double top_ratio = any_double(in);
    std::optional<tovak::NormRect> roi;
    if (in.ConsumeBool())
        roi = tovak::NormRect{any_double(in), any_double(in), any_double(in), any_double(in)};
    const WindowImage shot = image(in);

    // The fake outlives each run, so images and calls left by the previous input are cleared;
    // otherwise a failure might not repeat from its input alone.
    fake->images.clear();
    fake->calls.clear();
    std::vector<WindowEntry> entries;
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 12);
    for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) entries.push_back(entry(in));
    fake->set_window_list(entries);

    try {
        const tovak::WindowInfo win = tovak::require_window_by_keyword(keyword, min_width, min_height, layer);
        // The image is filed under the id just found, so the capture below asks for a window that
        // has one.
        fake->images[win.window_id] = shot;
        auto bgr = tovak::capture_window_bgr(win.window_id, win.bounds, top_ratio, roi);
        if (bgr && bgr->type() != CV_8UC3) std::abort();
    } catch (const tovak::Error&) {
    }
    return 0;
}
