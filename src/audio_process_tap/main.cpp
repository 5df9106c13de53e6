// audio_process_tap stream <pid>: the sound one process plays, as mono 48 kHz float32 little-endian
// on standard output, at the real-time rate; diagnostics as lines on standard error.
//
// Each sink input of the process is recorded through a monitor stream of that one sink input, so
// nothing another client plays can leak in. Sound goes out as soon as it arrives; a clock tick every few
// milliseconds pads with silence, so readers see a steady 48000 samples per second whether or not
// anything plays.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mixer.hpp"
#include "pulse.hpp"

static_assert(std::endian::native == std::endian::little, "the stream is written in host byte order");

namespace tovak::tap {
namespace {

constexpr std::uint32_t RATE = 48000;
constexpr std::size_t TICK_SAMPLES = 240;  // 5 ms
constexpr pa_usec_t TICK_USEC = TICK_SAMPLES * PA_USEC_PER_SEC / RATE;
// The server's default fragment is about 2 s; a short one keeps sounds from arriving late.
constexpr std::uint32_t FRAGMENT_BYTES = TICK_SAMPLES * sizeof(float);
// PipeWire's PulseAudio service, asked for fragments that short, delivers the monitor of a stream opened
// while another plays in stalls of up to half a second; with 50 ms fragments it keeps time.
constexpr std::uint32_t PIPEWIRE_FRAGMENT_BYTES = RATE / 20 * sizeof(float);
// The margin is how much later than due the server may send a packet before its slot is padded with
// silence; sound goes out as soon as it comes all the same, so it costs no delay. On a busy machine the
// server and this helper wake late now and then.
constexpr Mixer::Timing MIX_TIMING{
    .tick = TICK_SAMPLES, .margin = RATE / 20, .window = RATE / 4, .patience = RATE / 10, .limit = RATE / 2};
constexpr pa_usec_t PID_CHECK_USEC = 100 * PA_USEC_PER_MSEC;
// Writes up to PIPE_BUF bytes are atomic on a pipe: a signal never splits a sample.
constexpr std::size_t WRITE_SAMPLES = PIPE_BUF / sizeof(float);

volatile sig_atomic_t g_stop = 0;
int g_wake_fd = -1;

extern "C" void on_stop_signal(int) {
    const int saved = errno;
    g_stop = 1;
    const char c = 0;
    [[maybe_unused]] ssize_t n = ::write(g_wake_fd, &c, 1);
    errno = saved;
}

void say(std::string line) {
    line += '\n';
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

bool process_exists(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    // A zombie plays nothing any more; its pid only lingers until the parent reaps it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// For requests whose callbacks only need the Tap, which outlives the main loop.
void forget(pa_operation* o) {
    if (o != nullptr) pa_operation_unref(o);
}

enum class Written { all, stopped, closed };

// Blocks until the samples are out; gives up only on a stop request between whole samples.
Written write_samples(std::span<const float> samples) {
    const auto* p = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size_bytes();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n >= 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) {
            if (g_stop && left % sizeof(float) == 0) return Written::stopped;
        } else if (errno == EAGAIN) {
            pollfd out{STDOUT_FILENO, POLLOUT, 0};
            ::poll(&out, 1, 100);
            if (g_stop && left % sizeof(float) == 0) return Written::stopped;
        } else {
            return Written::closed;
        }
    }
    return Written::all;
}

class Tap {
  public:
    Tap(pid_t pid, int wake_fd) : pid_(pid), pid_text_(std::to_string(pid)), wake_fd_(wake_fd) {}

    int run() {
        loop_.reset(pa_mainloop_new());
        api_ = pa_mainloop_get_api(loop_.get());
        context_.reset(pa_context_new(api_, "audio_process_tap"));
        if (!context_) {
            say("无法创建音频服务器连接");
            return 1;
        }
        wake_ = IoEvent(api_->io_new(api_, wake_fd_, PA_IO_EVENT_INPUT, &Tap::on_wake, this), {api_});
        pa_context_set_state_callback(context_.get(), &Tap::on_context_state, this);
        if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            say(std::string("无法连接音频服务器：") + pa_strerror(pa_context_errno(context_.get())));
            return 1;
        }
        int code = 1;
        if (pa_mainloop_run(loop_.get(), &code) < 0 && !g_stop) return 1;
        return code;
    }

  private:
    struct Attachment {
        Tap* tap = nullptr;
        std::uint32_t sink_input = PA_INVALID_INDEX;
        std::string name;
        Operation lookup;
        Stream stream;
        Mixer::Lane lane;
        bool dead = false;
    };

    void quit(int code) { pa_mainloop_quit(loop_.get(), code); }

    void fail(std::string message) {
        say(std::move(message));
        quit(1);
    }

    static void on_wake(pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* self) {
        static_cast<Tap*>(self)->quit(0);
    }

    static void on_context_state(pa_context* c, void* self) {
        auto* tap = static_cast<Tap*>(self);
        switch (pa_context_get_state(c)) {
            case PA_CONTEXT_READY:
                tap->start();
                break;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED:
                tap->fail(std::string(tap->ready_ ? "与音频服务器的连接已断开：" : "无法连接音频服务器：") +
                          pa_strerror(pa_context_errno(c)));
                break;
            default:
                break;
        }
    }

    void start() {
        ready_ = true;
        // Streams are looked for once the server is known, as its kind sets the fragment.
        forget(pa_context_get_server_info(context_.get(), &Tap::on_server, this));
        say("开始捕获进程 " + pid_text_ + " 的音频（48000 Hz，单声道，float32）");
        clock_start_ = pa_rtclock_now();
        next_tick_ = clock_start_ + TICK_USEC;
        next_pid_check_ = clock_start_ + PID_CHECK_USEC;
        tick_ = TimeEvent(pa_context_rttime_new(context_.get(), next_tick_, &Tap::on_tick, this), {api_});
    }

    static void on_server(pa_context* c, const pa_server_info* info, void* self) {
        auto* tap = static_cast<Tap*>(self);
        if (info != nullptr && info->server_name != nullptr &&
            std::string_view(info->server_name).find("PipeWire") != std::string_view::npos)
            tap->fragment_bytes_ = PIPEWIRE_FRAGMENT_BYTES;
        pa_context_set_subscribe_callback(c, &Tap::on_event, self);
        forget(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr));
        forget(pa_context_get_sink_input_info_list(c, &Tap::on_sink_input, self));
    }

    static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
        auto* tap = static_cast<Tap*>(self);
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            tap->attachments_.erase(index);
            if (tap->announced_.erase(index) > 0) say("音频流 #" + std::to_string(index) + " 已结束");
            return;
        }
        // New inputs, and inputs that moved to another sink (which ends their monitor stream).
        forget(pa_context_get_sink_input_info(c, index, &Tap::on_sink_input, self));
    }

    static void on_sink_input(pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
        auto* tap = static_cast<Tap*>(self);
        if (eol != 0 || info == nullptr) return;
        const char* owner = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        if (owner == nullptr || owner != tap->pid_text_) return;
        auto& slot = tap->attachments_[info->index];
        if (slot && !slot->dead) return;
        slot = std::make_unique<Attachment>();
        slot->tap = tap;
        slot->sink_input = info->index;
        const char* app = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
        slot->name = app != nullptr ? app : (info->name != nullptr ? info->name : "");
        slot->lookup.reset(pa_context_get_sink_info_by_index(c, info->sink, &Tap::on_sink, slot.get()));
        if (!slot->lookup) slot->dead = true;
    }

    // The monitor of the sink the input plays on carries its sound.
    static void on_sink(pa_context* c, const pa_sink_info* sink, int eol, void* data) {
        auto* a = static_cast<Attachment*>(data);
        if (eol < 0) {
            a->dead = true;
            return;
        }
        if (eol > 0 || sink == nullptr) return;
        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, RATE, 1};
        a->stream.reset(pa_stream_new(c, "audio_process_tap", &format, nullptr));
        if (!a->stream) {
            a->dead = true;
            return;
        }
        pa_stream* s = a->stream.get();
        pa_stream_set_monitor_stream(s, a->sink_input);
        pa_stream_set_state_callback(s, &Tap::on_stream_state, a);
        pa_stream_set_read_callback(s, &Tap::on_read, a);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = a->tap->fragment_bytes_;
        const std::string source = std::to_string(sink->monitor_source);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(s, source.c_str(), &attr, flags) < 0) a->dead = true;
    }

    static void on_stream_state(pa_stream* s, void* data) {
        auto* a = static_cast<Attachment*>(data);
        switch (pa_stream_get_state(s)) {
            case PA_STREAM_READY:
                a->tap->announced_.insert(a->sink_input);
                say("开始捕获音频流 #" + std::to_string(a->sink_input) + "（" + a->name + "）");
                break;
            case PA_STREAM_FAILED: {
                // The server kills the stream when its sink input goes or moves; that is no failure.
                const int err = pa_context_errno(pa_stream_get_context(s));
                if (err != PA_ERR_KILLED && err != PA_ERR_NOENTITY)
                    say("无法捕获音频流 #" + std::to_string(a->sink_input) + "：" + pa_strerror(err));
                a->dead = true;
                break;
            }
            case PA_STREAM_TERMINATED:
                a->dead = true;
                break;
            default:
                break;
        }
    }

    static void on_read(pa_stream* s, std::size_t, void* data) {
        auto* a = static_cast<Attachment*>(data);
        Tap* tap = a->tap;
        auto& scratch = tap->scratch_;
        for (;;) {
            const void* bytes = nullptr;
            std::size_t size = 0;
            if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0) break;
            const std::size_t count = size / sizeof(float);
            const auto clock = static_cast<std::int64_t>(tap->clock_position(pa_rtclock_now()));
            if (bytes != nullptr) {
                scratch.resize(count);
                std::memcpy(scratch.data(), bytes, count * sizeof(float));
                tap->mixer_.add(a->lane, scratch, count, clock);
            } else {
                tap->mixer_.add(a->lane, {}, count, clock);
            }
            pa_stream_drop(s);
        }
        tap->emit_ready();
    }

    static void on_tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self) {
        auto* tap = static_cast<Tap*>(self);
        const pa_usec_t now = pa_rtclock_now();
        if (!tap->emit_until(now)) return;
        if (now >= tap->next_pid_check_) {
            if (!process_exists(tap->pid_)) return tap->fail("进程 " + tap->pid_text_ + " 已退出");
            tap->next_pid_check_ = now + PID_CHECK_USEC;
        }
        std::erase_if(tap->attachments_, [](const auto& entry) { return entry.second->dead; });
        while (tap->next_tick_ <= now) tap->next_tick_ += TICK_USEC;
        pa_context_rttime_restart(tap->context_.get(), e, tap->next_tick_);
    }

    // The timeline index the clock has reached at `now`.
    std::uint64_t clock_position(pa_usec_t now) const {
        return (now - clock_start_) * RATE / PA_USEC_PER_SEC;
    }

    std::span<const Mixer::Lane* const> live_lanes() {
        lanes_.clear();
        for (const auto& [index, a] : attachments_)
            if (!a->dead) lanes_.push_back(&a->lane);
        return lanes_;
    }

    // Writes what the lanes have delivered, without waiting for the clock.
    void emit_ready() {
        const auto clock = static_cast<std::int64_t>(clock_position(pa_rtclock_now()));
        emit(mixer_.ready(live_lanes(), clock));
    }

    // Writes what the clock owes by now, silence where no lane has written.
    bool emit_until(pa_usec_t now) {
        const std::int64_t owed =
            mixer_.pad_until(live_lanes(), static_cast<std::int64_t>(clock_position(now)));
        const auto done = static_cast<std::int64_t>(emitted_);
        return owed <= done || emit(static_cast<std::size_t>(owed - done));
    }

    // Writes the next `count` samples of the timeline; false once the stream is over (stopped, or no reader).
    bool emit(std::size_t count) {
        if (over_) return false;
        std::array<float, WRITE_SAMPLES> buffer{};
        for (const std::uint64_t until = emitted_ + count; emitted_ < until;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(until - emitted_, buffer.size()));
            const std::span<float> chunk(buffer.data(), n);
            mixer_.take(chunk);
            switch (write_samples(chunk)) {
                case Written::all:
                    emitted_ += n;
                    break;
                case Written::stopped:
                    over_ = true;
                    quit(0);
                    return false;
                case Written::closed:
                    say("标准输出已关闭");
                    over_ = true;
                    quit(0);
                    return false;
            }
        }
        return true;
    }

    pid_t pid_;
    std::string pid_text_;
    int wake_fd_;
    bool ready_ = false;
    std::uint32_t fragment_bytes_ = FRAGMENT_BYTES;
    Mixer mixer_{MIX_TIMING};
    std::vector<float> scratch_;
    std::vector<const Mixer::Lane*> lanes_;
    pa_usec_t clock_start_ = 0;
    pa_usec_t next_tick_ = 0;
    pa_usec_t next_pid_check_ = 0;
    std::uint64_t emitted_ = 0;
    bool over_ = false;  // the stream has ended: stopped, or nobody reads it any more
    std::set<std::uint32_t> announced_;
    // Declared so that streams and events go before the context, and the context before the loop.
    Mainloop loop_;
    pa_mainloop_api* api_ = nullptr;
    Context context_;
    IoEvent wake_;
    TimeEvent tick_;
    std::map<std::uint32_t, std::unique_ptr<Attachment>> attachments_;
};

bool parse_pid(std::string_view text, pid_t& pid) {
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > INT_MAX) return false;
    pid = static_cast<pid_t>(value);
    return true;
}

}  // namespace
}  // namespace tovak::tap

int main(int argc, char** argv) {
    using namespace tovak::tap;
    if (argc != 3 || std::string_view(argv[1]) != "stream") {
        say("用法：audio_process_tap stream <pid>");
        return 2;
    }
    pid_t pid = 0;
    if (!parse_pid(argv[2], pid)) {
        say(std::string("无效的进程号：'") + argv[2] + "'");
        return 2;
    }
    if (!process_exists(pid)) {
        say("进程 " + std::to_string(pid) + " 不存在");
        return 1;
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        say(std::string("无法创建管道：") + std::strerror(errno));
        return 1;
    }
    const Fd wake_read(fds[0]);
    const Fd wake_write(fds[1]);
    g_wake_fd = wake_write.fd;
    ::signal(SIGPIPE, SIG_IGN);
    // No SA_RESTART: a write blocked on a full pipe must return so that a stop request is seen.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);

    Tap tap(pid, wake_read.fd);
    const int code = tap.run();
    return code;
}
