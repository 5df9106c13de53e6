// Inputs the fuzz targets (fuzz/) found to break a loader, each replayed in a child process with CPU and
// memory limits, so that a loader that runs away fails its case instead of stalling the suite. The raw
// inputs are kept in fuzz/regressions/ for replaying through the fuzz targets.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tovak_mac/audio/audio_io.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/test/runner.hpp"
#include "tovak_mac/vision/vision.hpp"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

struct Limits {
    int cpu_seconds = 20;
    bool cap_address_space = true;  // 1 GiB; skipped under ASan, whose shadow memory needs the space
    long max_rss_kb = 0;            // peak resident size the body may reach; 0 for no check
};

// Runs `body` in a child under `limits`. "ok" when the body returns or throws one of our errors (within the
// resident-size bound), "exit 2" on any other exception (std::bad_alloc included), "exit 3" over the bound,
// "signal N" when it runs away (SIGXCPU) or crashes.
std::string outcome_in_child(const std::function<void()>& body, Limits limits = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        rlimit cpu{static_cast<rlim_t>(limits.cpu_seconds), static_cast<rlim_t>(limits.cpu_seconds + 1)};
        ::setrlimit(RLIMIT_CPU, &cpu);
        if (limits.cap_address_space && !kAsan) {
            rlimit as{rlim_t{1} << 30, rlim_t{1} << 30};
            ::setrlimit(RLIMIT_AS, &as);
        }
        int code = 0;
        try {
            body();
        } catch (const tovak::Error&) {
        } catch (...) {
            code = 2;
        }
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        if (code == 0 && limits.max_rss_kb && usage.ru_maxrss > limits.max_rss_kb) code = 3;
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 0 ? "ok" : "exit " + std::to_string(WEXITSTATUS(status));
    return "signal " + std::to_string(WTERMSIG(status));
}

std::string le32(std::uint32_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
            static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
}
std::string le16(std::uint16_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}

// A PCM WAV file with the given header fields and `data_bytes` bytes of samples.
std::string pcm_wav(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
                    std::uint32_t data_bytes) {
    const std::uint16_t block = static_cast<std::uint16_t>(channels * bits / 8);
    std::string fmt = le16(1) + le16(channels) + le32(rate) + le32(rate * block) + le16(block) + le16(bits);
    std::string body = "WAVEfmt " + le32(static_cast<std::uint32_t>(fmt.size())) + fmt + "data" +
                       le32(data_bytes) + std::string(data_bytes, '\x11');
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

class FuzzRegression : public ::testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("tovak-fuzz-regressions-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string write(const std::string& name, const std::string& bytes) {
        const fs::path p = dir / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
};

}  // namespace

// fuzz_wav: a WAV whose rate has no common factor with the matcher's 32000 Hz (100694273 Hz found by the
// fuzzer, 128 channels, no whole frame) made the resampler plan 2 * 10 * 100694273 + 1 taps (16 GB); at
// 2147483647 Hz the tap count overflows int. Either the file is refused with a clear error or it loads in
// bounded time and memory.
TEST_F(FuzzRegression, WavWithAnIrreducibleHugeRateEndsInBoundedTimeAndMemory) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint16_t channels;
        std::uint32_t data_bytes;
    };
    const Case cases[] = {
        {"found_128ch", 100694273u, 128, 64},
        {"mono_frames", 100694273u, 1, 64},
        {"int_max_rate", 2147483647u, 1, 64},
    };
    for (const auto& c : cases) {
        const std::string path =
            write(std::string(c.name) + ".wav", pcm_wav(c.rate, c.channels, 8, c.data_bytes));
        EXPECT_EQ(outcome_in_child([&] { tovak::load_wav_resampled_mono(path, 32000); }), "ok") << c.name;
    }
}

// Images OpenCV hands to its DICOM reader: 169 bytes that made the template loader allocate 4.1 GB and spend
// about 27 s before giving up, and files whose PNG signature breaks off after four bytes, which reached the
// DICOM reader's assertion (an abort) or its huge allocation; the `test` command's screenshot read decodes
// the same way. A broken image file must fail quickly and small; the address space is left uncapped here
// because a capped allocation fails early and hides the fault.
TEST_F(FuzzRegression, BrokenImagesFailQuicklyAndSmall) {
    const Limits quick_and_small{.cpu_seconds = 5, .cap_address_space = false, .max_rss_kb = 512 * 1024};
    for (const char* name :
         {"fuzz_template-oom-169-bytes.bin", "fuzz_template-crash-dicm-behind-a-broken-png-signature.bin",
          "fuzz_screenshot-oom-behind-a-broken-png-signature.bin"}) {
        SCOPED_TRACE(name);
        const fs::path bad = fs::path(TOVAK_SOURCE_DIR) / "fuzz/regressions" / name;
        ASSERT_TRUE(fs::exists(bad));
        // A project tree of the test's own for the screenshot check, which looks under the working directory.
        fs::create_directories(dir / "assets/bg");
        fs::create_directories(dir / "assets/templates");
        fs::copy_file(bad, dir / "assets/bg/bad.png", fs::copy_options::overwrite_existing);
        fs::copy_file(fs::path(TOVAK_SOURCE_DIR) / "assets/templates/done.png",
                      dir / "assets/templates/done.png", fs::copy_options::overwrite_existing);
        EXPECT_EQ(outcome_in_child([&] { tovak::load_template_gray(bad); }, quick_and_small), "ok")
            << "template";
        EXPECT_EQ(outcome_in_child(
                      [&] {
                          fs::current_path(dir);
                          tovak::test_cmd::check_screenshot("bad.png", {0.0, 0.0, 1.0, 1.0}, "done.png");
                      },
                      quick_and_small),
                  "ok")
            << "screenshot";
    }
}
