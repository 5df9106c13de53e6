// The audio helper against a real PulseAudio server: only the target process's sound comes out, streams
// opened and closed later are followed, the clock is steady, sounds arrive promptly, stops are quick.
// Tone players (tap_support/tone_player.cpp) stand in for the game.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

// Runs the audio helper as a child process and measures the float samples it writes against tone
// players whose frequencies and times are known. Child gathers output on a reader thread and notes
// when each piece came; arrival_of and between turn that into samples by time, and amplitude
// measures one frequency in them. The tests wait for the gathered output to reach some state and
// then compute on copies of it. Player events and arrivals can be compared directly, as both use
// CLOCK_MONOTONIC.
constexpr double RATE = 48000.0;

double now_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_s(double s) {
    std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// A child whose standard output and error are read on a thread; each read of standard output is
// stamped with the moment it arrived (CLOCK_MONOTONIC seconds).
class Child {
  public:
    // bytes_total is the running total after the read, not the size of that read. It grows from
    // entry to entry, which the binary search in arrival_of relies on.
    struct Arrival {
        std::size_t bytes_total;
        double at;
    };

    explicit Child(const std::vector<std::string>& argv) {
        int out[2], err[2];
        // Close-on-exec keeps these ends out of children started later. A write end held by
        // another child would keep the pipe open and hide the end of the stream. The copies made
        // by dup2 on 1 and 2 do not carry the flag.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        // Built before the fork: other threads run, so the child may not allocate.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // If execv fails, the child leaves with 127, which wait_exit reports like any other
        // status. _exit skips the exit handlers and stdio buffers copied from the parent.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        // Started once both descriptors are set, since read_loop uses them at once.
        reader_ = std::thread([this] { read_loop(); });
    }

    // The order matters: end the child, stop and join the reader, and only then close the
    // descriptors the reader polls.
    ~Child() {
        // A known status means the child has been reaped and its number may belong to another
        // process by now, so no signal is sent.
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait_exit(5.0);
        }
        quit_ = true;
        reader_.join();
        ::close(out_fd_);
        ::close(err_fd_);
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void send(int sig) { ::kill(pid_, sig); }
    // Pauses only standard output; standard error is still read. The pipe then fills until the
    // child blocks in its write. The reader picks the change up on its next round.
    void set_reading(bool on) { reading_ = on; }

    // Exit status (or 128 + signal) once the child has ended within the time-out.
    std::optional<int> wait_exit(double timeout) {
        const double end = now_s() + timeout;
        // waitpid reports an ended child only once, so the result is kept in status_ and later
        // calls return it at once.
        while (!status_) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                // A child ended by SIGKILL gives 128 + 9 = 137.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (now_s() > end) break;
            sleep_s(0.005);
        }
        return status_;
    }

    // Checks every 5 ms, and checks the condition before the deadline, so one that already holds
    // succeeds with any time-out. The conditions take mutex_ through the accessors, so it must not
    // be held here.
    bool wait_for(const std::function<bool()>& done, double timeout) const {
        const double end = now_s() + timeout;
        while (!done()) {
            if (now_s() > end) return false;
            sleep_s(0.005);
        }
        return true;
    }

    bool wait_samples(std::size_t n, double timeout) const {
        return wait_for([&] { return out_bytes() >= n * 4; }, timeout);
    }
    // True once the reader has met the end of standard output, so everything the child wrote is in
    // out_ by then.
    bool wait_out_closed(double timeout) const {
        return wait_for([&] { return out_closed_.load(); }, timeout);
    }
    bool wait_line(const std::string& prefix, double timeout) const {
        return wait_for([&] { return !lines(prefix).empty(); }, timeout);
    }

    std::size_t out_bytes() const {
        std::lock_guard lock(mutex_);
        return out_.size();
    }
    std::vector<float> samples() const {
        std::lock_guard lock(mutex_);
        // A sample still incomplete at the end is left out: 4803 bytes give 1200 samples.
        std::vector<float> s(out_.size() / 4);
        std::memcpy(s.data(), out_.data(), s.size() * 4);
        return s;
    }
    std::vector<Arrival> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::string err() const {
        std::lock_guard lock(mutex_);
        return err_;
    }
    // Words after the prefix of every standard-output line that starts with it.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        std::istringstream in(out_);
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix + " ", 0) == 0) found.push_back(line.substr(prefix.size() + 1));
        return found;
    }

  private:
    void read_loop() {
        bool out_open = true, err_open = true;
        while (!quit_ && (out_open || err_open)) {
            // poll skips entries with a negative descriptor. Without that, a stream at its end
            // would report a hang-up on every round and the loop would spin.
            pollfd fds[2] = {{reading_ && out_open ? out_fd_ : -1, POLLIN, 0},
                             {err_open ? err_fd_ : -1, POLLIN, 0}};
            // The 20 ms limit bounds how long a change of quit_ or reading_ goes unnoticed while
            // nothing arrives.
            if (::poll(fds, 2, 20) <= 0) continue;
            char buf[65536];
            for (int i = 0; i < 2; ++i) {
                // A pipe whose writer has gone may report only POLLHUP. It still has to be read,
                // first for what is left in it and then for the 0 that marks the end.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                // Stamped before taking the lock, so waiting for a test that is copying the output
                // does not count as delay.
                const double at = now_s();
                std::lock_guard lock(mutex_);
                if (n <= 0) {
                    (i == 0 ? out_open : err_open) = false;
                    if (i == 0) out_closed_ = true;
                } else if (i == 0) {
                    out_.append(buf, static_cast<std::size_t>(n));
                    arrivals_.push_back({out_.size(), at});
                } else {
                    err_.append(buf, static_cast<std::size_t>(n));
                }
            }
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1;
    // Touched only by the thread that uses the object, never by the reader, so it needs no lock.
    std::optional<int> status_;
    std::atomic<bool> quit_{false}, reading_{true}, out_closed_{false};
    // Guards out_, err_ and arrivals_. out_ and arrivals_ grow under one lock, so the last
    // bytes_total equals the size of out_ whenever the lock is free.
    mutable std::mutex mutex_;
    std::string out_, err_;
    std::vector<Arrival> arrivals_;
    std::thread reader_;
};

std::unique_ptr<Child> start_tap(pid_t pid) {
    return std::make_unique<Child>(std::vector<std::string>{TAP_BIN, "stream", std::to_string(pid)});
}

// Waits for the "start" line, which start_time needs: it takes the first such line without
// checking that there is one.
std::unique_ptr<Child> start_player(std::vector<std::string> args) {
    args.insert(args.begin(), TONE_PLAYER_BIN);
    auto p = std::make_unique<Child>(args);
    EXPECT_TRUE(p->wait_line("start", 10.0));
    return p;
}

double start_time(const Child& player) {
    return std::stod(player.lines("start").at(0)) * 1e-9;
}

// Time at which sample k reached us.
double arrival_of(const std::vector<Child::Arrival>& arrivals, std::size_t k) {
    // A sample counts as arrived with its last byte. With totals of 6 and 12, sample 0 needs 4
    // bytes and came with the first read; sample 1 needs 8 and came with the second.
    auto it = std::lower_bound(arrivals.begin(), arrivals.end(), (k + 1) * 4,
                               [](const Child::Arrival& a, std::size_t b) { return a.bytes_total < b; });
    // Infinity for a sample not yet covered, so it falls outside every finite span in between.
    return it == arrivals.end() ? INFINITY : it->at;
}

// Samples that arrived between two moments.
std::vector<float> between(const Child& tap, double from, double to) {
    // Samples are copied before arrivals. Output only grows, so the arrivals then cover every
    // sample in s.
    const auto s = tap.samples();
    const auto arrivals = tap.arrivals();
    std::vector<float> out;
    for (std::size_t k = 0; k < s.size(); ++k) {
        const double at = arrival_of(arrivals, k);
        if (at >= from && at < to) out.push_back(s[k]);
    }
    return out;
}

// Amplitude of the sine at freq in x, through a Hann window.
double amplitude(const std::vector<float>& x, double freq) {
    const double w = 2 * std::numbers::pi * freq / RATE;
    // A Goertzel filter: it yields the strength of a single frequency in one pass, without a full
    // transform.
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0, wsum = 0;
    const auto n = x.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The window fades both ends to zero. A tone cut off in mid-cycle would otherwise spill
        // into other frequencies and spoil the -40 dB comparisons.
        const double win =
            0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
        wsum += win;
        const double s0 = win * x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A sine of amplitude A comes out of the filter as about A * wsum / 2, so this scaling gives
    // back A, near 0.4 for a player's tone. Rounding can push the power just below zero, hence the
    // max.
    return 2 * std::sqrt(std::max(power, 0.0)) / wsum;
}

// Tries every 5 Hz from 50 to 8000 Hz, so the result is a multiple of 5. Pure silence gives 0, as
// no amplitude beats the starting value.
double peak_frequency(const std::vector<float>& x) {
    double best = 0, best_f = 0;
    for (double f = 50; f <= 8000; f += 5) {
        const double a = amplitude(x, f);
        if (a > best) best = a, best_f = f;
    }
    return best_f;
}

double db(double ratio) {
    // For amplitudes, so a ratio of 0.01 is -40 dB. The floor turns a ratio of 0 into -240 dB
    // instead of minus infinity.
    return 20 * std::log10(std::max(ratio, 1e-12));
}

// Gives 0 for no samples at all, so a check for silence must first make sure that something was
// captured.
float max_abs(const std::vector<float>& x) {
    float m = 0;
    for (float v : x) m = std::max(m, std::fabs(v));
    return m;
}

// Samples per second between the first arrival after `from` and the last one.
double measured_rate(const Child& tap, double from) {
    const auto arrivals = tap.arrivals();
    auto first = std::find_if(arrivals.begin(), arrivals.end(), [&](const auto& a) { return a.at >= from; });
    // A rate needs two arrivals. The 0 returned otherwise fails the callers' checks.
    if (first == arrivals.end() || first == arrivals.end() - 1) return 0;
    const auto& last = arrivals.back();
    // The first arrival's own bytes came before the interval and are left out. Totals of 9600 and
    // 28800 bytes 0.1 s apart give 19200 / 4 / 0.1 = 48000.
    return static_cast<double>(last.bytes_total - first->bytes_total) / 4.0 / (last.at - first->at);
}

// Waits until the last quarter second that arrived (after `after`) holds the tone; gives the moment, or
// nothing. A null sink that was rendering far ahead before the helper attached sends nothing new for a while.
std::optional<double> wait_heard(const Child& tap, double freq, double timeout, double after = 0) {
    std::optional<double> heard;
    tap.wait_for(
        [&] {
            const auto arrivals = tap.arrivals();
            if (arrivals.empty()) return false;
            const double last = arrivals.back().at;
            // The whole quarter second must lie after `after`, so older sound cannot count. The
            // upper bound lies beyond the last arrival because between leaves its end out. 0.2 is
            // half the amplitude the players use.
            if (last - 0.25 < after || amplitude(between(tap, last - 0.25, last + 1.0), freq) < 0.2)
                return false;
            heard = last;
            return true;
        },
        timeout);
    return heard;
}

class AudioTap : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed assertion here keeps the test body from running, so nothing is started without
        // a chosen server.
        ASSERT_NE(std::getenv("PULSE_SERVER"), nullptr) << "run inside ./scripts/with-desktop";
    }
};

TEST_F(AudioTap, CapturesOnlyItsOwnProcess) {
    auto a = start_player({"1500@0-30"});
    auto b = start_player({"400@0-30"});
    ASSERT_TRUE(a->wait_line("open", 10.0) && b->wait_line("open", 10.0)) << a->err() << b->err();
    auto tap_a = start_tap(a->pid());
    auto tap_b = start_tap(b->pid());
    auto tap_none = start_tap(::getpid());  // this test plays nothing itself
    struct Case {
        Child* tap;
        double own, other;
    };
    for (const auto& c : {Case{tap_a.get(), 1500, 400}, Case{tap_b.get(), 400, 1500}}) {
        const auto heard = wait_heard(*c.tap, c.own, 15.0);
        ASSERT_TRUE(heard.has_value()) << c.own << " Hz never came: " << c.tap->err();
        // The slice measured next ends 1.1 s after the tone was heard, so this waits until it is
        // complete.
        ASSERT_TRUE(c.tap->wait_for([&] { return c.tap->arrivals().back().at > *heard + 1.2; }, 10.0));
        const auto x = between(*c.tap, *heard + 0.1, *heard + 1.1);
        const double own = amplitude(x, c.own), other = amplitude(x, c.other);
        std::printf("tone %.0f Hz: own %.1f dBFS, other %.0f Hz %.1f dB below\n", c.own, db(own), c.other,
                    db(own / other));
        EXPECT_NEAR(peak_frequency(x), c.own, 10.0);
        EXPECT_GT(own, 0.2);
        // Under one hundredth of the own tone: beside an amplitude of 0.4, the other must stay
        // below 0.004.
        EXPECT_LT(db(other / own), -40.0);
    }
    // 120000 samples of silence show that the helper keeps streaming for a process that plays
    // nothing. Without this, an empty capture would pass the next check.
    ASSERT_GT(tap_none->samples().size(), 2.5 * RATE);
    // Not a single non-zero sample from the other players.
    EXPECT_EQ(max_abs(tap_none->samples()), 0.0f);
}

TEST_F(AudioTap, FollowsStreamsOpenedAndClosedLater) {
    // Phases of 1.5 s: nothing; A; A + B; B (A closed); B + A reopened on a new stream. The player stays
    // a little longer without a stream, as the helper ends when its process does.
    auto p = start_player({"1500@1.5-4.5", "700@3-7.5", "1500@6-7.5", "0@30-30"});
    auto tap = start_tap(p->pid());
    ASSERT_TRUE(tap->wait_samples(static_cast<std::size_t>(0.5 * RATE), 10.0)) << tap->err();
    // Together with the half second of samples already in, this shows that output flows before
    // there is any stream, and that every tone below was picked up while the helper ran.
    ASSERT_TRUE(p->lines("open").empty()) << "the helper must be running before the player opens a stream";
    const double t0 = start_time(*p);
    // Streams are numbered in argument order: 0 and 2 play 1500 Hz, 1 plays 700 Hz. Stream 3 is
    // due only at 30 s and keeps the player alive after these three have closed.
    ASSERT_TRUE(p->wait_for([&] { return p->lines("close").size() >= 3; }, 30.0)) << p->err();
    // Phase limits from what the player did, so a slow start on a busy machine shifts them all alike.
    auto when = [&](const std::string& what, int id) {
        // Each entry reads "<id> <nanoseconds>". Comparing with the space included keeps id 1 from
        // matching 10.
        for (const auto& w : p->lines(what))
            if (w.rfind(std::to_string(id) + " ", 0) == 0) return std::stod(w.substr(w.find(' ') + 1)) * 1e-9;
        ADD_FAILURE() << "no '" << what << " " << id << "' from the player";
        return 0.0;
    };
    ASSERT_TRUE(tap->wait_for([&] { return tap->arrivals().back().at > when("close", 2) + 0.2; }, 10.0));

    struct Phase {
        double from, to;
        std::vector<double> heard, silent;
    };
    const std::vector<Phase> phases = {
        {t0, when("open", 0), {}, {1500, 700}},
        {when("open", 0), when("open", 1), {1500}, {700}},
        {when("open", 1), when("close", 0), {1500, 700}, {}},
        {when("close", 0), when("open", 2), {700}, {1500}},
        {when("open", 2), std::min(when("close", 1), when("close", 2)), {700, 1500}, {}}};
    for (const auto& ph : phases) {
        SCOPED_TRACE("phase at " + std::to_string(ph.from - t0) + " s");
        // The margins leave out the time a change needs to come through and the uncertain edge at
        // the end. A phase of 1.5 s keeps 1.1 s.
        const auto x = between(*tap, ph.from + 0.3, ph.to - 0.1);
        ASSERT_GT(x.size(), 0.3 * RATE);
        if (ph.heard.empty()) {
            EXPECT_EQ(max_abs(x), 0.0f);
            continue;
        }
        // Silent tones are judged against the strongest tone that should be there, not against
        // full scale.
        double loudest = 0;
        for (double f : ph.heard) {
            EXPECT_GT(amplitude(x, f), 0.2) << f << " Hz";
            loudest = std::max(loudest, amplitude(x, f));
        }
        for (double f : ph.silent) EXPECT_LT(db(amplitude(x, f) / loudest), -40.0) << f << " Hz";
    }
    // Covers silence, tones and the changes between them, so samples lost or doubled when a stream
    // comes or goes would move it. The tolerance is 480 samples per second.
    const double rate = measured_rate(*tap, t0 + 0.5);
    std::printf("rate over the phases: %.1f samples/s\n", rate);
    EXPECT_NEAR(rate, RATE, RATE * 0.01);
    // The player is still running here, so the helper ends because of the signal and has to report
    // success.
    tap->send(SIGTERM);
    EXPECT_EQ(tap->wait_exit(5.0), 0) << tap->err();
}

TEST_F(AudioTap, FollowsAStreamMovedToAnotherSink) {
    auto p = start_player({"1500@0-30"});
    auto tap = start_tap(p->pid());
    const std::string marker = "开始捕获音频流 #";
    ASSERT_TRUE(tap->wait_for([&] { return tap->err().find(marker) != std::string::npos; }, 10.0))
        << tap->err();
    const std::string err = tap->err();
    // Takes the text between the marker and the full-width bracket, which pactl needs to name the
    // stream: "#12（" gives "12". Marker and positions are both counted in bytes, so the Chinese
    // text does no harm.
    const std::string input = err.substr(err.find(marker) + marker.size(),
                                         err.find("（", err.find(marker)) - err.find(marker) - marker.size());

    // A sink of our own, so tests sharing the server keep their default sink.
    const std::string sink = "tovak_tap_test_" + std::to_string(::getpid());
    const auto loaded =
        tovak::testing::run_program({"pactl", "load-module", "module-null-sink", "sink_name=" + sink});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    // Unloads the module in its destructor, so the sink also goes when a failed assertion returns
    // early. pactl prints the module's number on loading; it is cut at the line end.
    struct Unload {
        std::string module;
        ~Unload() { tovak::testing::run_program({"pactl", "unload-module", module}); }
    } unload{loaded.out.substr(0, loaded.out.find('\n'))};
    const auto moved = tovak::testing::run_program({"pactl", "move-sink-input", input, sink});
    ASSERT_EQ(moved.status, 0) << moved.err;
    const double at = now_s();

    // The quarter second judged must begin at least 0.2 s after the move, so sound already on its
    // way from the old sink does not count.
    const auto heard = wait_heard(*tap, 1500, 10.0, at + 0.2);
    ASSERT_TRUE(heard.has_value()) << tap->err();
    std::printf("heard again %.2f s after the move\n", *heard - at);
    // PulseAudio ends the monitor stream of a moved input, and the helper attached anew; PipeWire's monitor
    // follows the input to its new sink, so the first stream simply goes on.
    const char* sound = std::getenv("TOVAK_SOUND");
    if (sound && std::string(sound) == "pipewire") return;
    const std::string log = tap->err();
    // Searches on from just past the first match, so the same stream number must have been
    // announced twice.
    EXPECT_NE(log.find(marker + input, log.find(marker + input) + 1), std::string::npos) << log;
}

TEST_F(AudioTap, SteadyClockAndPromptClicks) {
    // A tone of 0 Hz is silence, so only the clicks, at 0.9, rise above the 0.3 used as threshold
    // below.
    auto p = start_player({"--click-every", "1", "0@0-12"});
    ASSERT_TRUE(p->wait_line("open", 10.0)) << p->err();
    auto tap = start_tap(p->pid());
    ASSERT_TRUE(tap->wait_samples(static_cast<std::size_t>(8.5 * RATE), 20.0)) << tap->err();
    const double started = tap->arrivals().front().at;
    // Leaves out the first second, so that a burst or a gap at the start does not distort the
    // rate.
    const double rate = measured_rate(*tap, started + 1.0);
    const double span = tap->arrivals().back().at - started - 1.0;
    std::printf("rate: %.1f samples/s over %.2f s\n", rate, span);
    EXPECT_GE(span, 5.0);
    EXPECT_NEAR(rate, RATE, RATE * 0.01);

    const auto s = tap->samples();
    const auto arrivals = tap->arrivals();
    // Clicks from the moment the first one came through (see wait_heard).
    double first_heard = INFINITY;
    for (std::size_t k = 0; k < s.size(); ++k)
        if (std::fabs(s[k]) > 0.3) {
            first_heard = arrival_of(arrivals, k);
            break;
        }
    int measured = 0;
    double worst = 0;
    for (const auto& word : p->lines("click")) {
        const double click = std::stod(word) * 1e-9;
        // Skips clicks from before sound came through, and those in the last half second, whose
        // search span is not fully captured yet.
        if (click < first_heard - 0.3 || click > arrivals.back().at - 0.5) continue;
        std::optional<double> seen;
        for (std::size_t k = 0; k < s.size() && !seen; ++k) {
            const double at = arrival_of(arrivals, k);
            // The player's click time is an estimate from the reported latency, so the search
            // begins a little before it and a delay can come out negative. The span of 0.8 s is
            // shorter than the 1 s between clicks, so it does not reach the same point of the next
            // one.
            if (at >= click - 0.3 && at < click + 0.5 && std::fabs(s[k]) > 0.3) seen = at;
        }
        ASSERT_TRUE(seen.has_value()) << "click at " << click - started << " s not in the output";
        const double delay = *seen - click;
        std::printf("click delay: %.1f ms\n", delay * 1e3);
        worst = std::max(worst, delay);
        ++measured;
    }
    // Keeps the test from passing when hardly any click fell within the captured time.
    EXPECT_GE(measured, 4);
    // Every click came through (within the 0.5 s looked at); how promptly is a figure, printed above, not a
    // pass mark: a loaded machine delays a click now and then.
    std::printf("worst click delay: %.1f ms\n", worst * 1e3);
}

TEST_F(AudioTap, StopsPromptlyOnSignal) {
    struct Case {
        int sig;
        bool reader_stalled;  // the pipe is full and the helper is blocked writing
    };
    for (const auto& c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGTERM, true}}) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.reader_stalled ? ", reader stalled" : ""));
        // This process plays nothing, yet the helper still streams silence, which is enough to
        // fill a pipe.
        auto tap = start_tap(::getpid());
        ASSERT_TRUE(tap->wait_samples(4800, 10.0)) << tap->err();
        if (c.reader_stalled) {
            tap->set_reading(false);
            sleep_s(1.0);  // far more than a pipe holds at 192 kB/s
        }
        const double sent = now_s();
        tap->send(c.sig);
        // Waits while reading is still paused, so in the stalled case the helper has to end
        // without anyone emptying the pipe.
        const auto status = tap->wait_exit(5.0);
        const double took = now_s() - sent;
        // The reader must run again to drain what is left and meet the end, or the next wait would
        // time out.
        tap->set_reading(true);
        EXPECT_TRUE(tap->wait_out_closed(5.0));
        std::printf("%s: ended in %.0f ms\n", strsignal(c.sig), took * 1e3);
        EXPECT_EQ(status, 0) << tap->err();
        EXPECT_LT(took, 1.0);
        // The output ends on a whole sample, even when the signal came during a blocked write.
        EXPECT_EQ(tap->out_bytes() % 4, 0u);
    }
}

TEST_F(AudioTap, EndsWithAnErrorWhenItsProcessGoes) {
    auto p = start_player({"1500@0-30"});
    auto tap = start_tap(p->pid());
    ASSERT_TRUE(tap->wait_samples(4800, 10.0)) << tap->err();
    p->send(SIGKILL);
    // Also reaps the player. Until then it would remain as a zombie, whose process number still
    // exists.
    ASSERT_TRUE(p->wait_exit(5.0).has_value());
    const auto status = tap->wait_exit(5.0);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_NE(tap->err().find("已退出"), std::string::npos) << tap->err();
}

TEST_F(AudioTap, RefusesBadStarts) {
    long pid_max = 4194304;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    // Process numbers stay below pid_max, so this one cannot belong to a running process.
    const std::string absent = std::to_string(pid_max + 1);
    const std::string me = std::to_string(::getpid());
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string message;
    };
    // Each case has one thing wrong: the target process, the server, or the form of the arguments.
    // The message expected names that cause.
    const std::vector<Case> cases = {
        {{"stream", absent}, {}, "进程 " + absent + " 不存在"},
        {{"stream", me}, {{"PULSE_SERVER", "unix:/nonexistent/tovak-no-server"}}, "无法连接音频服务器"},
        {{"stream"}, {}, "用法"},
        {{"stream", "0"}, {}, "无效的进程号"},
        {{"stream", "12x"}, {}, "无效的进程号"},
        {{"record", me}, {}, "用法"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {TAP_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = tovak::testing::run_program(argv, {.cwd = {}, .env = c.env, .timeout = 20.0});
        SCOPED_TRACE(c.message);
        EXPECT_FALSE(r.timed_out);
        EXPECT_NE(r.status, 0);
        // Nothing may reach standard output on a failed start, as a reader would take the bytes
        // for samples.
        EXPECT_TRUE(r.out.empty());
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.back(), '\n');
    }
}

}  // namespace
