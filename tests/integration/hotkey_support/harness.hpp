#pragma once
// What the hotkey tests share: a private X display of their own (global hotkeys typed on a shared display
// would reach every other listener on it, and theirs would reach ours), programs whose output lines are
// collected as they come, and typing through XTest.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/child_process.hpp"

namespace tovak::testing {

// Collects a stream's lines on a thread of its own until the stream ends.
class LineCollector {
  public:
    explicit LineCollector(std::shared_ptr<UniqueFd> fd)
        : thread_([this, fd] {
              LineReader reader(fd);
              while (auto line = reader.next_line()) {
                  std::lock_guard g(lock_);
                  lines_.push_back(*line);
                  cv_.notify_all();
              }
              std::lock_guard g(lock_);
              ended_ = true;
              cv_.notify_all();
          }) {}
    ~LineCollector() { thread_.join(); }
    LineCollector(const LineCollector&) = delete;
    LineCollector& operator=(const LineCollector&) = delete;

    // The first line at index `from` or later that satisfies `match`, with its index.
    std::optional<std::pair<std::size_t, std::string>> wait_for(
        const std::function<bool(const std::string&)>& match, std::size_t from = 0, double timeout = 15.0) {
        std::unique_lock g(lock_);
        std::optional<std::pair<std::size_t, std::string>> found;
        cv_.wait_for(g, std::chrono::duration<double>(timeout), [&] {
            for (std::size_t i = from; i < lines_.size(); ++i)
                if (match(lines_[i])) {
                    found.emplace(i, lines_[i]);
                    return true;
                }
            return ended_;
        });
        return found;
    }
    std::optional<std::pair<std::size_t, std::string>> wait_for_line(const std::string& exact,
                                                                     std::size_t from = 0,
                                                                     double timeout = 15.0) {
        return wait_for([&](const std::string& l) { return l == exact; }, from, timeout);
    }
    // Waits until at least `n` lines at index `from` or later satisfy `match`; true when they do.
    bool wait_for_count(const std::function<bool(const std::string&)>& match, std::size_t n,
                        std::size_t from = 0, double timeout = 15.0) {
        std::unique_lock g(lock_);
        auto enough = [&] {
            std::size_t k = 0;
            for (std::size_t i = from; i < lines_.size(); ++i) k += match(lines_[i]);
            return k >= n;
        };
        cv_.wait_for(g, std::chrono::duration<double>(timeout), [&] { return enough() || ended_; });
        return enough();
    }
    std::vector<std::string> lines() {
        std::lock_guard g(lock_);
        return lines_;
    }
    std::size_t size() {
        std::lock_guard g(lock_);
        return lines_.size();
    }
    bool wait_end(double timeout) {
        std::unique_lock g(lock_);
        return cv_.wait_for(g, std::chrono::duration<double>(timeout), [&] { return ended_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    std::thread thread_;
};

// A started program with both output streams collected. The process is declared last so that it ends first
// and the collectors then see the end of their streams.
struct Spawned {
    explicit Spawned(const std::vector<std::string>& argv) : Spawned(ChildProcess::start(argv)) {}
    explicit Spawned(std::unique_ptr<ChildProcess> p)
        : out(p->stdout_pipe()), err(p->stderr_pipe()), proc(std::move(p)) {}
    ~Spawned() { proc.reset(); }

    LineCollector out;
    LineCollector err;
    std::unique_ptr<ChildProcess> proc;
};

// A private Xvfb of our own, with or without RECORD, for the life of the object. Started directly rather than
// through scripts/with-desktop: Xvfb ties RECORD and XTEST to one switch, so "+extension XTEST" there turns
// RECORD back on, and -displayfd picks a free display without racing other servers for a number.
class PrivateDesktop {
  public:
    explicit PrivateDesktop(bool record = true) {
        std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "1",   "-screen",  "0",
                                         "1920x1080x24",  "-nolisten",  "tcp", "-noreset", "+extension",
                                         "Composite"};
        argv.push_back(record ? "+extension" : "-extension");
        argv.push_back("RECORD");  // with it XTEST, which shares its switch
        server_ = std::make_unique<Spawned>(argv);
        auto line = server_->out.wait_for([](const std::string& l) { return !l.empty(); }, 0, 30.0);
        if (!line) throw RuntimeError("Xvfb did not start");
        display_ = ":" + line->second;
    }
    ~PrivateDesktop() {
        server_->proc->terminate();
        server_->proc->wait_for(10.0);
    }
    const std::string& display() const { return display_; }
    // Points this process, and so every program it starts, at the private display.
    void use() const { ::setenv("DISPLAY", display_.c_str(), 1); }

  private:
    std::unique_ptr<Spawned> server_;
    std::string display_;
};

// One XTest key combination on the current display, e.g. "ctrl+p".
inline bool type_keys(const std::string& combo) {
    auto r = run_program({"xdotool", "key", combo}, RunOptions{{}, {}, 15.0});
    return r.status == 0;
}

// A window of our own with the test pattern; "ready <id>" tells its X id.
struct TestWindow {
    TestWindow(const std::string& title, int width, int height, bool print_keys = false)
        : app([&] {
              std::vector<std::string> argv = {HOTKEY_SUPPORT_DIR "/hotkey_korvel_window", title,
                                               std::to_string(width), std::to_string(height)};
              if (print_keys) argv.push_back("--print-keys");
              return argv;
          }()) {
        auto ready = app.out.wait_for([](const std::string& l) { return l.rfind("ready ", 0) == 0; });
        if (!ready) throw RuntimeError("test window did not come up");
        id = ready->second.substr(6);
    }
    // Gives it the keyboard focus (no window manager runs on the private display).
    void focus() const { run_program({"xdotool", "windowfocus", id}, RunOptions{{}, {}, 15.0}); }

    Spawned app;
    std::string id;
};

}  // namespace tovak::testing
