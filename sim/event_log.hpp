/*
 * Builds JSON lines by hand and appends them to a file that several threads share. A Fields object
 * collects key and value pairs, each led by a comma, and EventLog::write() sets them behind the
 * time and event name it writes itself. The whole line is put together before the mutex is taken,
 * so the lock covers only the output. A log without an open file drops its events, so callers need
 * not check before writing.
 */
#pragma once
// The game's event stream: one JSON object per line, each written with a single write() so lines from the
// window thread and the audio thread never interleave. Time stamps are CLOCK_MONOTONIC seconds.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

inline double mono_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Builds the fields after "t" and "ev".
class Fields {
  public:
    Fields& add(std::string_view key, std::string_view value) {
        key_(key);
        s_ += '"';
        for (char c : value) {
            if (c == '"' || c == '\\') s_ += '\\';
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would compare as
            // negative and be dropped with the control characters.
            if (static_cast<unsigned char>(c) < 0x20) continue;
            s_ += c;
        }
        s_ += '"';
        return *this;
    }
    // Without this overload a string literal would pick the bool one, since pointer to bool is a
    // built-in conversion and string_view is not.
    Fields& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
    Fields& add(std::string_view key, bool value) {
        key_(key);
        s_ += value ? "true" : "false";
        return *this;
    }
    Fields& add(std::string_view key, int value) {
        key_(key);
        s_ += std::to_string(value);
        return *this;
    }
    Fields& add(std::string_view key, long long value) {
        key_(key);
        s_ += std::to_string(value);
        return *this;
    }
    // Takes size_t counts where that type is unsigned long; they would otherwise be ambiguous
    // among the number overloads.
    Fields& add(std::string_view key, unsigned long value) { return add(key, static_cast<long long>(value)); }
    Fields& add(std::string_view key, double value, int decimals = 6) {
        key_(key);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
        s_ += buf;
        return *this;
    }
    Fields& add_list(std::string_view key, const std::vector<std::string>& values) {
        key_(key);
        s_ += '[';
        for (size_t i = 0; i < values.size(); ++i) {
            if (i) s_ += ',';
            s_ += '"' + values[i] + '"';
        }
        s_ += ']';
        return *this;
    }
    Fields& add_all(const Fields& more) {
        s_ += more.s_;
        return *this;
    }
    const std::string& str() const { return s_; }

  private:
    void key_(std::string_view k) {
        s_ += ",\"";
        s_ += k;
        s_ += "\":";
    }
    std::string s_;
};

class EventLog {
  public:
    EventLog() = default;
    explicit EventLog(const std::string& path) {
        if (!path.empty()) fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    ~EventLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // An empty path means logging is off and counts as fine; only a named file that failed to open
    // gives false.
    bool ok(const std::string& path) const { return path.empty() || fd_ >= 0; }

    void write(std::string_view ev, const Fields& f = {}, double t = -1.0) {
        if (fd_ < 0) return;
        char head[96];
        std::snprintf(head, sizeof head, "{\"t\":%.6f,\"ev\":\"", t < 0 ? mono_now() : t);
        std::string line = head;
        line += ev;
        line += '"';
        line += f.str();
        line += "}\n";
        std::lock_guard lock(mutex_);
        size_t off = 0;
        // A short write is carried on under the same lock, so another thread's line cannot land in
        // the middle of this one.
        while (off < line.size()) {
            ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

  private:
    int fd_ = -1;
    std::mutex mutex_;
};

}  // namespace korvel
