// The process audio listener against a stand-in helper that plays a prepared stream from a project tree of
// the test's own.
#include "tovak_mac/sound_combat/process_tap_listener.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "support/process.hpp"
#include "tovak_mac/base/errors.hpp"
#include "unit/combat_support/combat_test_support.hpp"
#include "unit/test_audio_fixtures.hpp"

namespace tovak::sound_combat {
namespace {

namespace fs = std::filesystem;
using testing::LockedSink;
using testing::TempDir;

// One chunk is 4800 samples of 4 bytes each, 0.1 s of the 48 kHz stream. The tests size their
// streams in this unit because scores are counted per whole chunk.
constexpr std::size_t CHUNK_BYTES = 19200;
constexpr long long PID = 4242;
constexpr int DODGE_FRAMES = 16384;  // 0.341 s at 48 kHz

// Counts occurrences that do not overlap, since each search resumes behind the previous hit. The
// text searched for must not be empty: the position would then advance by 0 and the loop would not
// end.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Polls every 5 ms on the test's own thread and returns false on timeout. The condition is tested
// before the clock, so one that holds already succeeds whatever the limit, and one that came true
// during the last sleep still counts.
bool wait_for(const std::function<bool()>& done, double seconds = 10.0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Both the sample on disk and the stream of the trigger test are built from this with the same
// arguments; the hit expected there depends on the two matching.
std::vector<double> dodge_sound() {
    return testing::noise(DODGE_FRAMES, 7, 0.5);
}

// Narrows to 32-bit floats and lays them out back to back, as the helper's stream carries them:
// 4800 samples become 19200 bytes, exactly one chunk.
std::string float_bytes(const std::vector<double>& samples) {
    std::string bytes(samples.size() * 4, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        float f = static_cast<float>(samples[i]);
        std::memcpy(bytes.data() + 4 * i, &f, 4);  // the test machine is little-endian, like the stream
    }
    return bytes;
}

// A project tree with the dodge sample and, unless told otherwise, the stand-in helper.
class ListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tree.path / "assets/sounds");
        fs::create_directories(tree.path / "scripts");
        sample_path = (tree.path / "assets/sounds/dodge.wav").string();
        // The wav has to exist before any listener is made, because the constructor loads it and
        // throws when it is missing.
        testing::write_wav_double(sample_path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, dodge_sound());
        install_helper();
        log.stdout_ = &out_stream;
        log.stderr_ = &err_stream;
    }

    // May be called again over an installed helper, as it overwrites. A copied file takes the
    // permissions of its source, so only the negative case has to set them, to read and write for
    // the owner.
    void install_helper(bool executable = true) {
        fs::path helper = tree.path / "scripts/audio_process_tap";
        fs::copy_file(FAKE_AUDIO_TAP, helper, fs::copy_options::overwrite_existing);
        if (!executable) fs::permissions(helper, fs::perms::owner_read | fs::perms::owner_write);
    }
    // Leaves an instruction file beside the helper, replacing any earlier one. The temporary
    // stream is closed at the end of the statement, so the bytes are on disk before a helper
    // started afterwards looks for them.
    void script(const std::string& name, const std::string& bytes) {
        std::ofstream(tree.path / "scripts" / name, std::ios::binary) << bytes;
    }
    // Reads back what the helper wrote. A file that does not exist yields an empty string, so a
    // test can poll for content without first asking whether the file is there.
    std::string leftover(const std::string& name) {
        std::ifstream in(tree.path / "scripts" / name);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::unique_ptr<ProcessTapListener> make(bool allow_successive = false) {
        auto l = std::make_unique<ProcessTapListener>(sample_path, DEFAULT_DODGE_THRESHOLD, EXPANSION_RATIO,
                                                      allow_successive, PID, log);
        l->set_resource_roots({tree.path});
        // The callback captures the fixture, so the listener must not outlive it; in these tests
        // it is a local of the test body.
        l->on_dodge_triggered = [this] { ++callbacks; };
        return l;
    }

    // Starts, waits for the worker to end by itself, stops.
    void run_to_end(ProcessTapListener& l) {
        l.start();
        // A failed assertion leaves only this function, without the stop() below, and the calling
        // test carries on with its own checks. The output so far is added to show how far the
        // worker got.
        ASSERT_TRUE(wait_for([&] { return !l.running(); })) << out();
        l.stop();
    }

    std::string out() const { return out_sink.text(); }
    std::string err() const { return err_sink.text(); }

    TempDir tree;
    std::string sample_path;
    LockedSink out_sink, err_sink;
    // Declared after the sinks because each stream is built on the address of one; members are
    // constructed in this order and destroyed in reverse.
    std::ostream out_stream{&out_sink}, err_stream{&err_sink};
    ConsoleLog log;
    // Atomic because the count may be raised on the worker's thread while the test reads it from
    // its own.
    std::atomic<int> callbacks{0};
};

TEST_F(ListenerTest, ConstructionLoadsTheSampleAndPrintsItsBlock) {
    auto l = make();
    EXPECT_EQ(out(), "[INFO] Sound samples loaded (32000 Hz)\ndodge   = " + sample_path + "\n");
    // Construction alone leaves this file beside the sample. The wav holds 48000 Hz, while the
    // name and the printed line both carry 32000.
    EXPECT_TRUE(fs::exists(sample_path + "_32000_4_1000.npy"));
    EXPECT_FALSE(l->running());
    // Only the process id is bad here: the sample exists, so the error must come from the check of
    // the 0.
    EXPECT_THROW(ProcessTapListener(sample_path, 0.13, 1.0, false, 0, log), InvalidArgumentError);
    EXPECT_THROW(ProcessTapListener((tree.path / "none.wav").string(), 0.13, 1.0, false, PID, log), Error);
}

TEST_F(ListenerTest, ScoresOncePerChunkFromTheSecondOn) {
    struct Case {
        std::size_t bytes;
        std::size_t scores;
    };
    // The first chunk gives no score and an incomplete last chunk is dropped. So 19199 bytes hold
    // no chunk, 19200 hold one and score nothing, 38400 score once, and 57599 still score once
    // because the third chunk is one byte short.
    for (Case c : {Case{19199, 0}, Case{19200, 0}, Case{38400, 1}, Case{2 * CHUNK_BYTES + 19199, 1},
                   Case{5 * CHUNK_BYTES, 4}}) {
        script("stream.bin", std::string(c.bytes, '\0'));
        log.verbose = true;
        auto l = make();
        run_to_end(*l);
        std::string text = out();
        EXPECT_EQ(count(text, "[scores]"), c.scores) << c.bytes << " bytes";
        if (c.scores > 0) {
            // The carriage return in front and the blanks behind, with no newline, let each score
            // overwrite the previous one on the same terminal line.
            EXPECT_NE(text.find("\r  [scores] dodge=0.0000 (T=0.13)       "), std::string::npos);
        }
        // The sink gathers output across the passes; uncleared, the scores of one case would be
        // counted again in the next.
        out_sink.clear();
    }
}

TEST_F(ListenerTest, DebugFormEveryTwentiethScoreWhenNotVerbose) {
    // 41 chunks give 40 scores because the first one gives none, and one line for each twenty
    // makes the 2 expected below.
    script("stream.bin", std::string(41 * CHUNK_BYTES, '\0'));  // 40 scores
    log.debug = true;
    auto l = make();
    run_to_end(*l);
    EXPECT_EQ(count(out(), "[debug] Audio monitoring - dodge=0.0000\n"), 2u);
    EXPECT_EQ(count(out(), "[scores]"), 0u);
}

TEST_F(ListenerTest, TheWarningInTheStreamTriggersOnceWithItsHitLine) {
    std::vector<double> stream(48000 / 2, 0.0);  // 0.5 s of silence, the warning, 0.6 s of silence
    auto sound = dodge_sound();
    stream.insert(stream.end(), sound.begin(), sound.end());
    stream.resize(stream.size() + 28800, 0.0);
    // Pads with silence to whole chunks so that the tail is not dropped: 24000 + 16384 + 28800 =
    // 69184 samples, and (69184 / 4800 + 1) * 4800 = 72000, which is 15 chunks. A length that
    // already fits would gain one more chunk.
    stream.resize((stream.size() / 4800 + 1) * 4800, 0.0);
    script("stream.bin", float_bytes(stream));
    auto l = make();
    run_to_end(*l);
    EXPECT_EQ(callbacks.load(), 1);  // the whole stream takes far less than the 1 s interval to score
    EXPECT_NE(out().find("[声纹] 声纹命中 score=0."), std::string::npos) << out();
    EXPECT_NE(out().find(" (T=0.13)\n"), std::string::npos);
}

TEST_F(ListenerTest, StartRunsTheHelperWithItsArgumentsAndLogsTheBlock) {
    // With nothing to read, the worker ends without a single chunk, yet all the lines of the start
    // and the stop must still appear.
    script("stream.bin", "");
    auto l = make();
    run_to_end(*l);
    const std::string bin = (tree.path / "scripts/audio_process_tap").string();
    EXPECT_EQ(leftover("args.txt"), "stream\n4242\n");
    std::string text = out();
    EXPECT_NE(text.find("[INFO] ProcessTapListener started (target_pid=4242)\n"), std::string::npos);
    EXPECT_NE(text.find("[INFO] 启动 Process Tap 音频子进程\n二进制 = " + bin + "\n目标 PID = 4242\n"),
              std::string::npos);
    EXPECT_NE(text.find("[INFO] Audio recording started, monitoring for triggers...\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("[INFO] ProcessTapListener stopped\n")) << text;
    EXPECT_EQ(err(), "");
}

TEST_F(ListenerTest, HelperDiagnosticsAreStrippedAndBlankLinesSkipped) {
    // Six lines go in and four come out. Trailing blanks, tabs and carriage returns go, leading
    // blanks stay, the blank and the empty line vanish, the byte that is not valid UTF-8 becomes
    // U+FFFD, and the last line counts without its newline.
    script("stderr.bin", "hello  \t\r\n   \n\nbad\xff byte\n  indented\ntail without newline");
    script("stream.bin", std::string(CHUNK_BYTES, '\0'));
    auto l = make();
    run_to_end(*l);
    std::string text = out();
    EXPECT_EQ(count(text, "[进程音频]"), 4u) << text;
    EXPECT_NE(text.find("[进程音频] hello\n"), std::string::npos);
    EXPECT_NE(text.find("[进程音频] bad\xEF\xBF\xBD byte\n"), std::string::npos);
    EXPECT_NE(text.find("[进程音频]   indented\n"), std::string::npos);
    EXPECT_NE(text.find("[进程音频] tail without newline\n"), std::string::npos);
    // The helper's last words come before the stopped line.
    EXPECT_LT(text.find("tail without newline"), text.find("ProcessTapListener stopped"));
}

TEST_F(ListenerTest, MissingOrNotExecutableHelperIsReportedAndEndsTheWorker) {
    for (bool present : {false, true}) {
        // Removes the copy from SetUp, so the first pass runs with no file at all. The second
        // installs one without execute permission and must give the very same message.
        fs::remove(tree.path / "scripts/audio_process_tap");
        if (present) install_helper(/*executable=*/false);
        auto l = make();
        run_to_end(*l);
        // The owner reports it, as the failure of its command.
        EXPECT_EQ(l->failure(),
                  std::optional<std::string>(
                      "缺少可执行文件 scripts/audio_process_tap（先运行 ./scripts/build_audio_tap）"));
        EXPECT_EQ(err(), "");
        // The lookup fails before the launch block is printed. The sink is not cleared between
        // passes, so this covers the output of both.
        EXPECT_EQ(out().find("启动 Process Tap"), std::string::npos);
        EXPECT_TRUE(out().ends_with("[INFO] ProcessTapListener stopped\n"));
        err_sink.clear();
    }
    try {
        // The helper of the last pass is still in the tree, but without execute permission, and
        // that counts as a missing file.
        _require_audio_tap_binary(std::vector<fs::path>{tree.path});
        FAIL() << "no helper, yet found";
    } catch (const FileNotFoundError& e) {
        // The outer error carries the original one nested inside. rethrow_if_nested throws that
        // cause, or simply returns when there is none, which lands on the FAIL below.
        try {
            std::rethrow_if_nested(e);
            FAIL() << "no cause kept";
        } catch (const FileNotFoundError& cause) {
            EXPECT_STREQ(cause.what(), "缺少文件: scripts/audio_process_tap");
        }
    }
}

TEST_F(ListenerTest, HowTheHelperEndsDecidesWhetherTheListeningFailed) {
    struct Case {
        const char* status;
        std::optional<std::string> failure;
    } cases[] = {{"0", std::nullopt},
                 {"1", "audio_process_tap 异常退出（状态 1）: 无法连接音频服务器：Connection refused"},
                 {"3", "audio_process_tap 异常退出（状态 3）: 无法连接音频服务器：Connection refused"}};
    for (const auto& c : cases) {
        script("status", c.status);
        script("stderr.bin", "无法连接音频服务器：Connection refused\n");
        auto l = make();
        run_to_end(*l);
        EXPECT_EQ(l->failure(), c.failure) << c.status;
        err_sink.clear();
    }
}

TEST_F(ListenerTest, StopTerminatesTheHelperOfABlockedRead) {
    script("mode", "hold");
    script("stream.bin", std::string(3 * CHUNK_BYTES, '\0'));
    auto l = make();
    l->start();
    // pid.txt is written once the stand-in listens for SIGTERM.
    ASSERT_TRUE(wait_for([&] { return !leftover("pid.txt").empty(); }));
    // Waits until the listening is under way, so that stop() has to break into a running worker
    // and not one still starting.
    ASSERT_TRUE(wait_for([&] { return count(out(), "[INFO] Audio recording started") == 1; }));
    auto t0 = std::chrono::steady_clock::now();
    l->stop();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
    EXPECT_FALSE(l->running());
    EXPECT_TRUE(fs::exists(tree.path / "scripts/terminated"));
    EXPECT_TRUE(out().ends_with("[INFO] ProcessTapListener stopped\n"));
}

TEST_F(ListenerTest, StopRightAfterStartStillEndsTheHelper) {
    script("mode", "hold");
    auto l = make();
    l->start();
    auto t0 = std::chrono::steady_clock::now();
    // Deliberately without a wait, so stop() may arrive at any stage of the launch, even before
    // the helper has set itself up.
    l->stop();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 2.0);
    EXPECT_FALSE(l->running());
    // Either it died of the SIGTERM before it could write its pid, or it is gone (and reaped) by now.
    std::string pid = leftover("pid.txt");
    // An empty string would make std::stoi throw. Signal 0 delivers nothing and only asks whether
    // the process exists; a dead child nobody has waited for still does, so the check also demands
    // the reaping.
    if (!pid.empty()) {
        EXPECT_NE(::kill(std::stoi(pid), 0), 0);
    }
}

TEST_F(ListenerTest, StopBeforeStartIsValid) {
    auto l = make();
    // With no worker and no helper to end, stop() must return and still print its closing line.
    l->stop();
    EXPECT_TRUE(out().ends_with("[INFO] ProcessTapListener stopped\n"));
}

TEST_F(ListenerTest, HelperKilledMidStreamEndsTheWorkerByItself) {
    script("mode", "hold");
    script("stream.bin", std::string(4 * CHUNK_BYTES, '\0'));
    auto l = make();
    l->start();
    ASSERT_TRUE(wait_for([&] { return !leftover("pid.txt").empty(); }));
    ASSERT_TRUE(wait_for([&] { return count(out(), "Audio recording started") == 1; }));
    ::kill(std::stoi(leftover("pid.txt")), SIGKILL);
    // No stop() has been called yet: the worker must notice the helper's death by itself, and
    // running() must turn false on its own.
    EXPECT_TRUE(wait_for([&] { return !l->running(); }, 5.0));
    l->stop();
    EXPECT_EQ(err(), "");
}

TEST_F(ListenerTest, HelperDeafToSigtermIsReportedAfterOneSecond) {
    script("mode", "deaf");
    script("stream.bin", std::string(CHUNK_BYTES, '\0'));
    auto l = make();
    l->start();
    ASSERT_TRUE(wait_for([&] { return !l->running(); }));
    l->stop();
    EXPECT_NE(err().find("Exception in thread tovak-listener: "), std::string::npos) << err();
}

TEST_F(ListenerTest, TriggerRule) {
    struct Hit {
        double score, at;
    };
    struct Case {
        const char* name;
        bool allow_successive;
        std::vector<Hit> hits;
        int callbacks;
    };
    // The score must be strictly above the threshold of 0.13, while a gap of exactly 1.0 s is
    // already enough. Allowing successive hits lifts the gap. NaN compares false with everything,
    // so it never passes.
    const std::vector<Case> cases = {
        {"equal to the threshold", false, {{0.13, 100.0}}, 0},
        {"just above it", false, {{0.1301, 100.0}}, 1},
        {"0.5 s apart", false, {{0.5, 100.0}, {0.5, 100.5}}, 1},
        {"1.0 s apart", false, {{0.5, 100.0}, {0.5, 101.0}}, 2},
        {"successive allowed", true, {{0.5, 100.0}, {0.5, 100.1}, {0.5, 100.2}}, 3},
        {"not a number", false, {{std::nan(""), 100.0}}, 0},
    };
    for (const auto& c : cases) {
        callbacks = 0;
        // A new listener for each case, because the time of the last hit is kept inside it and all
        // cases start at 100.0. The times are handed in, so nothing here has to sleep.
        auto l = make(c.allow_successive);
        for (const auto& h : c.hits) l->_check_triggers(h.score, h.at);
        EXPECT_EQ(callbacks.load(), c.callbacks) << c.name;
    }
    // Zero or below never triggers, whatever the threshold.
    callbacks = 0;
    // Both scores below lie above this threshold, so only the separate demand for a positive score
    // can hold them back. They are 1 s apart so that the gap rule cannot be the reason.
    ProcessTapListener negative(sample_path, -0.5, 1.0, false, PID, log);
    negative.on_dodge_triggered = [this] { ++callbacks; };
    negative._check_triggers(0.0, 100.0);
    negative._check_triggers(-0.1, 101.0);
    EXPECT_EQ(callbacks.load(), 0);
}

TEST_F(ListenerTest, HitLineAndNoMemoryWithoutACallback) {
    auto l = make();
    l->on_dodge_triggered = nullptr;
    // Well above the threshold, but with no callback set the hit is neither printed nor
    // remembered.
    l->_check_triggers(0.21537, 100.0);
    EXPECT_EQ(out().find("声纹命中"), std::string::npos);
    l->on_dodge_triggered = [this] { ++callbacks; };
    l->_check_triggers(0.21537, 100.5);  // within a second of the first hit, which was not remembered
    EXPECT_EQ(callbacks.load(), 1);
    // The score is rounded to four decimals, 0.21537 to 0.2154.
    EXPECT_NE(out().find("[声纹] 声纹命中 score=0.2154 (T=0.13)\n"), std::string::npos);
}

TEST(RingTest, WritePositionsWrapAndTheWindowIsInTimeOrder) {
    // Room for four chunks of 3200 samples, each 0.1 s at 32000 Hz, so the fourth write ends
    // exactly at the end of the ring and the position returns to 0.
    std::vector<double> ring(12800, 0.0);
    std::vector<std::size_t> positions{0};
    for (int chunk = 0; chunk < 4; ++chunk) {
        std::vector<double> values(3200);
        for (int i = 0; i < 3200; ++i) values[i] = chunk * 3200 + i;  // each sample names its ring slot
        positions.push_back(_ring_write(ring, positions.back(), values));
    }
    EXPECT_EQ(positions, (std::vector<std::size_t>{0, 3200, 6400, 9600, 0}));

    // The window ends just before the write position. At 0 that is the tail of the ring, slots
    // 6400 to 12799, in one piece.
    auto at0 = _ring_recent_window(ring, 0, 6400);
    ASSERT_EQ(at0.size(), 6400u);
    for (int i = 0; i < 6400; ++i) ASSERT_EQ(at0[i], 6400 + i);
    // At 3200 the window is split: slots 9600 to 12799 come first as the older part, then 0 to
    // 3199.
    auto at3200 = _ring_recent_window(ring, 3200, 6400);
    ASSERT_EQ(at3200.size(), 6400u);
    for (int i = 0; i < 3200; ++i) ASSERT_EQ(at3200[i], 9600 + i);
    for (int i = 0; i < 3200; ++i) ASSERT_EQ(at3200[3200 + i], i);

    // A chunk that straddles the end of a ring of another size.
    std::vector<double> small(5, 0.0);
    // From slot 3 of 5, the values 1 and 2 fill slots 3 and 4 and the 3 goes to slot 0; the next
    // position is (3 + 3) % 5 = 1. Reading three samples back from there restores the order 1, 2,
    // 3.
    EXPECT_EQ(_ring_write(small, 3, std::vector<double>{1, 2, 3}), 1u);
    EXPECT_EQ(small, (std::vector<double>{3, 0, 0, 1, 2}));
    EXPECT_EQ(_ring_recent_window(small, 1, 3), (std::vector<double>{1, 2, 3}));
}

}  // namespace
}  // namespace tovak::sound_combat
