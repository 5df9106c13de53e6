#include "tovak_mac/vision/vision.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tovak_mac/base/errors.hpp"

namespace fs = std::filesystem;
using namespace tovak;

namespace {

cv::Vec3b hsv_of(const cv::Vec3b& bgr) {
    cv::Mat px(1, 1, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
    cv::Mat hsv;
    cv::cvtColor(px, hsv, cv::COLOR_BGR2HSV);
    return hsv.at<cv::Vec3b>(0, 0);
}

// Blue channel holds the column, green the row, so a crop tells where it came from.
cv::Mat coordinate_image(int w, int h) {
    cv::Mat img(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, 7);
    return img;
}

cv::Mat noise_bgr(int w, int h, unsigned seed) {
    cv::Mat img(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(img, cv::RNG::UNIFORM, 0, 256);
    return img;
}

bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

}  // namespace

TEST(HsvMask, BoundsAreInclusiveInEveryChannel) {
    const cv::Vec3b bgr(180, 230, 60);
    const cv::Vec3b hsv = hsv_of(bgr);
    const cv::Mat img(2, 3, CV_8UC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
    const HsvTriple exact{hsv[0], hsv[1], hsv[2]};

    cv::Mat mask = binarize_hsv_in_range(img, exact, exact);
    EXPECT_EQ(mask.size(), img.size());
    EXPECT_EQ(mask.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(mask), 6);

    for (int ch = 0; ch < 3; ++ch) {
        HsvTriple above = exact;
        above[ch] = static_cast<std::uint8_t>(exact[ch] + 1);
        HsvTriple below = exact;
        below[ch] = static_cast<std::uint8_t>(exact[ch] - 1);
        EXPECT_EQ(cv::countNonZero(binarize_hsv_in_range(img, above, {179, 255, 255})), 0)
            << "low, channel " << ch;
        EXPECT_EQ(cv::countNonZero(binarize_hsv_in_range(img, {0, 0, 0}, below)), 0)
            << "high, channel " << ch;
    }
}

TEST(HsvMask, SeveralRangesGiveOneMaskEachInOrder) {
    cv::Mat img(4, 10, CV_8UC3, cv::Scalar(255, 0, 0));      // blue: H 120
    img(cv::Rect(6, 0, 4, 4)).setTo(cv::Scalar(0, 0, 255));  // red: H 0
    const HsvRange red{{0, 200, 200}, {5, 255, 255}};
    const HsvRange blue{{115, 200, 200}, {125, 255, 255}};

    const std::vector<cv::Mat> masks = hsv_inrange_masks(img, {red, blue});
    ASSERT_EQ(masks.size(), 2u);
    for (const cv::Mat& m : masks) {
        EXPECT_EQ(m.size(), img.size());
        EXPECT_EQ(m.type(), CV_8UC1);
    }
    EXPECT_EQ(cv::countNonZero(masks[0]), 16);
    EXPECT_EQ(masks[0].at<std::uint8_t>(0, 6), 255);
    EXPECT_EQ(cv::countNonZero(masks[1]), 24);
    EXPECT_EQ(masks[1].at<std::uint8_t>(0, 0), 255);
    EXPECT_TRUE(same_pixels(masks[0], binarize_hsv_in_range(img, red.low, red.high)));
    EXPECT_TRUE(same_pixels(masks[1], binarize_hsv_in_range(img, blue.low, blue.high)));
    EXPECT_NE(masks[0].data, masks[1].data);
}

TEST(CopyRoiMask, ClampsAndGivesOneZeroPixelWhenEmpty) {
    cv::Mat mask(20, 30, CV_8UC1);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) mask.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(y * 30 + x);

    struct Case {
        int x0, y0, x1, y1;
        cv::Rect expect;  // empty: the 1 x 1 zero mask
    };
    const Case cases[] = {
        {5, 5, 5, 10, {}},               // x0 = x1
        {5, 12, 10, 8, {}},              // y0 > y1, not swapped
        {12, 5, 8, 10, {}},              // x0 > x1, not swapped
        {40, 0, 50, 10, {}},             // wholly right of the mask
        {-10, -5, -1, 10, {}},           // wholly left of it
        {25, -3, 40, 4, {25, 0, 5, 4}},  // sticks out on two sides
        {0, 0, 30, 20, {0, 0, 30, 20}},  // the whole mask
        {3, 4, 9, 7, {3, 4, 6, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << "," << c.x1 << "," << c.y1);
        const cv::Mat out = copy_roi_mask(mask, c.x0, c.y0, c.x1, c.y1);
        EXPECT_EQ(out.type(), mask.type());
        if (c.expect.empty()) {
            ASSERT_EQ(out.size(), cv::Size(1, 1));
            EXPECT_EQ(out.at<std::uint8_t>(0, 0), 0);
        } else {
            EXPECT_TRUE(same_pixels(out, mask(c.expect)));
            EXPECT_TRUE(out.isContinuous());
        }
    }

    cv::Mat copy = copy_roi_mask(mask, 0, 0, 10, 10);
    mask.setTo(0);
    EXPECT_EQ(copy.at<std::uint8_t>(9, 9), (9 * 30 + 9) % 256);

    const cv::Mat wide(4, 4, CV_16UC1, cv::Scalar(500));
    const cv::Mat zero = copy_roi_mask(wide, 2, 2, 2, 2);
    EXPECT_EQ(zero.type(), CV_16UC1);
    EXPECT_EQ(zero.at<std::uint16_t>(0, 0), 0);
}

TEST(CropNormRoi, Table) {
    const cv::Mat img = coordinate_image(100, 50);
    struct Case {
        NormRect roi;
        int col0, row0, cols, rows;
    };
    const Case cases[] = {
        {{0.5, 0.5, 0.5, 0.5}, 50, 25, 1, 1},     {{0.9, 0.2, 0.1, 0.8}, 10, 10, 80, 30},  // corners swapped
        {{-0.5, -1, 2, 3}, 0, 0, 100, 50},        {{0.0, 0.0, 1.0, 1.0}, 0, 0, 100, 50},
        {{0.101, 0.0, 0.109, 0.02}, 10, 0, 1, 1},  // floor / ceil both land on one pixel
        {{1.0, 0.0, 1.0, 1.0}, 0, 0, 0, 50},       // no columns
        {{0.0, 1.0, 1.0, 1.0}, 0, 0, 100, 0},      // no rows
        {{1.5, 1.5, 2.0, 2.0}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.roi[0] << "," << c.roi[1] << "," << c.roi[2] << "," << c.roi[3]);
        const cv::Mat out = crop_bgr_norm_roi(img, c.roi);
        EXPECT_EQ(out.cols, c.cols);
        EXPECT_EQ(out.rows, c.rows);
        EXPECT_EQ(out.type(), CV_8UC3);
        if (c.cols > 0 && c.rows > 0) {
            EXPECT_TRUE(same_pixels(out, img(cv::Rect(c.col0, c.row0, c.cols, c.rows))));
        }
    }
}

TEST(CropNormRoi, BattleBarRegionOfTheStandardWindow) {
    const cv::Mat frame = coordinate_image(1139, 748);
    const cv::Mat crop = crop_bgr_norm_roi(frame, {0.314, 0.084, 0.692, 0.119});
    ASSERT_EQ(crop.size(), cv::Size(432, 28));
    EXPECT_TRUE(same_pixels(crop, frame(cv::Rect(357, 62, 432, 28))));
}

TEST(CropNormRoi, IsIndependentOfItsSource) {
    cv::Mat img = coordinate_image(100, 50);
    const cv::Mat crop = crop_bgr_norm_roi(img, {0.1, 0.1, 0.5, 0.5});
    const cv::Mat before = crop.clone();
    img.setTo(cv::Scalar(1, 2, 3));
    EXPECT_TRUE(same_pixels(crop, before));
}

TEST(AsGray, SingleChannelIsSharedAndBgrIsConverted) {
    const cv::Mat gray(5, 6, CV_8UC1, cv::Scalar(42));
    EXPECT_EQ(_as_gray(gray).data, gray.data);

    const cv::Mat bgr = noise_bgr(6, 5, 3);
    cv::Mat expect;
    cv::cvtColor(bgr, expect, cv::COLOR_BGR2GRAY);
    EXPECT_TRUE(same_pixels(_as_gray(bgr), expect));
}

TEST(MatchTemplate, NoMatchForEmptyOrLargerInputs) {
    const cv::Mat img = noise_bgr(40, 30, 1);
    const cv::Mat gray = _as_gray(img);
    const cv::Mat empty;
    const cv::Mat cases[][2] = {
        {empty, gray(cv::Rect(0, 0, 5, 5)).clone()},
        {img, empty},
        {empty, empty},
        {gray(cv::Rect(0, 0, 20, 10)), cv::Mat(10, 21, CV_8UC1, cv::Scalar(9))},  // one column wider
        {gray(cv::Rect(0, 0, 20, 10)), cv::Mat(11, 20, CV_8UC1, cv::Scalar(9))},  // one row taller
    };
    for (const auto& c : cases) {
        const MatchResult r = match_template(c[0], c[1]);
        EXPECT_EQ(r.score, 0.0);
        EXPECT_FALSE(r.location.has_value());
    }
}

TEST(MatchTemplate, FindsACutOfTheImageAtItsCorner) {
    const cv::Mat img = noise_bgr(120, 80, 7);
    const cv::Mat templ = _as_gray(img)(cv::Rect(37, 21, 30, 12)).clone();

    const MatchResult from_bgr = match_template(img, templ);
    ASSERT_TRUE(from_bgr.location.has_value());
    EXPECT_EQ(*from_bgr.location, cv::Rect(37, 21, 30, 12));
    EXPECT_NEAR(from_bgr.score, 1.0, 1e-5);

    // Grayscale input is matched as it is and gives the same answer.
    const MatchResult from_gray = match_template(_as_gray(img), templ);
    EXPECT_EQ(from_gray.location, from_bgr.location);
    EXPECT_DOUBLE_EQ(from_gray.score, from_bgr.score);

    // A template of the image's own size gives its single score at the origin.
    const MatchResult whole = match_template(img, _as_gray(img));
    EXPECT_EQ(whole.location, cv::Rect(0, 0, 120, 80));
    EXPECT_NEAR(whole.score, 1.0, 1e-5);
}

class LoadTemplate : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tovak-vision-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::vector<unsigned char>& bytes) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return p;
    }
    fs::path dir_;
};

TEST_F(LoadTemplate, ColourFileDecodesToOneChannel) {
    const cv::Mat bgr = noise_bgr(24, 16, 5);
    std::vector<unsigned char> png;
    ASSERT_TRUE(cv::imencode(".png", bgr, png));
    const fs::path p = write("模板.png", png);

    const cv::Mat gray = load_template_gray(p);
    EXPECT_EQ(gray.size(), cv::Size(24, 16));
    EXPECT_EQ(gray.type(), CV_8UC1);
    EXPECT_EQ(load_template_gray(p.string()).size(), gray.size());  // the path's text works too
}

// A PNG that is whole and well-formed but claims `width` x `height` (no image data to speak of).
std::vector<unsigned char> png_claiming(std::uint32_t width, std::uint32_t height) {
    std::vector<unsigned char> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&](const char* type, std::vector<unsigned char> data) {
        auto put32 = [&](std::uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(v >> shift));
        };
        put32(static_cast<std::uint32_t>(data.size()));
        std::vector<unsigned char> typed(type, type + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        b.insert(b.end(), typed.begin(), typed.end());
        put32(static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0), typed.data(), typed.size())));
    };
    std::vector<unsigned char> ihdr;
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<unsigned char>(v >> shift));
    ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});
    chunk("IHDR", ihdr);
    chunk("IEND", {});
    return b;
}

TEST_F(LoadTemplate, UndecodableFilesFailWithTheFileAndTheReason) {
    std::vector<unsigned char> png, flat, one;
    ASSERT_TRUE(cv::imencode(".png", noise_bgr(64, 64, 9), png));
    ASSERT_TRUE(cv::imencode(".png", cv::Mat(16, 16, CV_8UC1, cv::Scalar(128)), flat));
    ASSERT_TRUE(cv::imencode(".png", cv::Mat(1, 1, CV_8UC1, cv::Scalar(7)), one));
    const std::vector<unsigned char> truncated(png.begin(), png.begin() + png.size() / 2);
    std::vector<unsigned char> damaged = png;
    damaged[damaged.size() / 2] ^= 0x55;
    const std::string text = "not an image\n";
    const fs::path fifo = dir_ / "fifo.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const std::string cannot = "无法读取模板: ", flat_text = "（没有对比度：所有像素灰度相同）";
    const struct {
        fs::path path;
        std::string message;  // the path stands between the two halves
        std::string after;
    } cases[] = {
        {dir_ / "missing.png", cannot, "（文件不存在）"},
        {write("text.png", {text.begin(), text.end()}), cannot, "（不是 PNG、JPEG 或 BMP 图像）"},
        {write("truncated.png", truncated), cannot, "（PNG 数据不完整或已损坏）"},
        {write("damaged.png", damaged), cannot, "（PNG 数据不完整或已损坏）"},
        {write("zero.png", {}), cannot, "（文件为空）"},
        {dir_, cannot, "（是目录）"},
        {fifo, cannot, "（不是普通文件）"},
        {write("huge.png", png_claiming(20000, 20000)), cannot,
         "（图像尺寸 20000×20000 超过上限 8192×8192）"},
        {write("flat.png", flat), "无法使用模板: ", flat_text},
        {write("one.png", one), "无法使用模板: ", flat_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        testing::internal::CaptureStderr();
        try {
            load_template_gray(c.path);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message + c.path.string() + c.after);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a library spoke up";
    }
    if (::geteuid() != 0) {  // root reads whatever the mode says
        const fs::path locked = write("locked.png", png);
        fs::permissions(locked, fs::perms::none);
        try {
            load_template_gray(locked);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), cannot + locked.string() + "（没有读取权限）");
        }
    }
    EXPECT_TRUE(fs::exists(dir_ / "truncated.png"));  // nothing touched
    EXPECT_EQ(fs::file_size(dir_ / "truncated.png"), truncated.size());
}
