#pragma once
// The picture the stand-in game window shows: every pixel differs from its neighbours, so a shifted, scaled
// or channel-swapped screenshot cannot pass for it.
#include <cstdint>

namespace tovak::testing {

struct Bgr {
    std::uint8_t b, g, r;
};

inline Bgr window_pattern(int x, int y) {
    return {static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 5 + 3),
            static_cast<std::uint8_t>(x ^ y)};
}

}  // namespace tovak::testing
