#include "tovak_mac/test/runner.hpp"

#include <gtest/gtest.h>

#include "tovak_mac/base/errors.hpp"

using namespace tovak::test_cmd;

TEST(NormRegionToSlice, Cases) {
    struct Case {
        Region region;
        int width, height;
        PixelSlice slice;
    } cases[] = {
        {{0.0, 0.0, 1.0, 1.0}, 1139, 748, {0, 0, 1139, 748}},
        {{0.5, 0.0, 0.5, 1.0}, 999, 600, {499, 0, 500, 600}},  // floor and ceil of 499.5 differ
        {{1.0, 1.0, 0.0, 0.0}, 1000, 600, {0, 0, 1000, 600}},  // reversed corners
        {{0.3, 0.8, 0.1, 0.2}, 1000, 600, {100, 120, 300, 480}},
        {{-0.2, 0.0, 1.3, 1.0}, 1000, 600, {0, 0, 1000, 600}},  // clamped
    };
    for (const auto& c : cases) EXPECT_EQ(_norm_region_to_slice(c.region, c.width, c.height), c.slice);
}

TEST(NormRegionToSlice, EmptyRegionsFail) {
    try {
        _norm_region_to_slice({0.5, 0.0, 0.5, 1.0}, 1000, 600);
        FAIL();
    } catch (const tovak::InvalidArgumentError& e) {
        EXPECT_STREQ(e.what(),
                     "归一化区域换算后无效或面积为 0: (0.5, 0.0, 0.5, 1.0) → 像素 [500, 0, 500, 600]，图尺寸 "
                     "1000x600");
    }
    EXPECT_THROW(_norm_region_to_slice({1.2, 0.0, 1.5, 1.0}, 1000, 600), tovak::InvalidArgumentError);
}

TEST(SliceToNormRegion, RoundsExactBinaryValueHalfToEven) {
    EXPECT_EQ(_slice_to_norm_region(1, 3, 16, 16, 16, 16), (Region{0.062, 0.188, 1.0, 1.0}));
    EXPECT_EQ(format_region(_slice_to_norm_region(71, 1, 1139, 1, 1139, 3)), "(0.062, 0.333, 1.0, 0.333)");
    EXPECT_EQ(format_region({0.062, 0.1, 1.0, 0.333}), "(0.062, 0.1, 1.0, 0.333)");
}
