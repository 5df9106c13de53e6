#pragma once
// The `test` command: offline template checks on stored screenshots, then the game window's resize.
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "tovak_mac/util/console_log.hpp"

namespace tovak::test_cmd {

using Region = std::array<double, 4>;   // (x0, y0, x1, y1), fractions; corners in either order
using PixelSlice = std::array<int, 4>;  // columns x0 <= x < x1, rows y0 <= y < y1

int execute_test();

// One offline check: passed when a match exists and scores at least the threshold; the interface scale the
// template matched best at, when it matched.
struct CheckResult {
    bool passed = false;
    std::optional<double> scale;
};

// One offline check of assets/bg/<screenshot> against assets/templates/<templ>, at every interface scale,
// against the threshold (VISION_MATCH_THRESHOLD when absent).
CheckResult check_screenshot(const std::string& screenshot, const Region& region, const std::string& templ,
                             std::optional<double> threshold = std::nullopt, const ConsoleLog& log = {});

// InvalidArgumentError when the region covers no pixel.
PixelSlice _norm_region_to_slice(const Region& region, int width, int height);

// Each quotient rounded to 3 decimals on its exact binary value, ties to even.
Region _slice_to_norm_region(int x0, int y0, int x1, int y1, int width, int height);

// "(0.062, 0.1, 1.0, 0.333)".
std::string format_region(const Region& region);

// The verdict of one check at the pass mark, and the line with the window's real size after the resize
// (nothing: the window has gone).
std::string _verdict_line(const std::string& screenshot, const std::string& templ, const CheckResult& result);
std::string _window_size_line(const std::optional<std::pair<long long, long long>>& size);

}  // namespace tovak::test_cmd
