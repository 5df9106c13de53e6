#pragma once
// What the end-to-end suites share: programs running in the background with their output in files, the
// practice game's event log, processes looked up in /proc (the games of one desktop among them), and a
// desktop of a test's own.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace tovak::testing {

namespace e2e_fs = std::filesystem;

inline double mono_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

inline std::string slurp(const e2e_fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

inline bool wait_for(const std::function<bool()>& done, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A program running in the background with both outputs in files; SIGKILLed if the test leaves it running.
// `env` entries ("NAME=value") are set in the child only; `child_setup` runs in the child once the outputs
// are in place, for a test that sets the descriptors itself.
class Background {
  public:
    Background(const std::vector<std::string>& argv, const e2e_fs::path& cwd, const e2e_fs::path& out,
               const e2e_fs::path& err, const std::vector<std::string>& env = {},
               const std::function<void()>& child_setup = {})
        : out_(out), err_(err) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            std::FILE* o = std::freopen(out.c_str(), "w", stdout);
            std::FILE* e = std::freopen(err.c_str(), "w", stderr);
            if (!o || !e || ::chdir(cwd.c_str()) != 0) ::_exit(126);
            if (child_setup) child_setup();
            for (const auto& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Background() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            wait(5.0);
        }
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }
    void signal(int sig) const { ::kill(pid_, sig); }

    // Exit status (128 + signal for a signal), or nothing when it still runs after `seconds`.
    std::optional<int> wait(double seconds) {
        if (status_) return status_;
        wait_for(
            [&] {
                int st = 0;
                if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            },
            seconds);
        return status_;
    }

  private:
    pid_t pid_ = -1;
    e2e_fs::path out_, err_;
    std::optional<int> status_;
};

// One event line of the game: {"t":..., "ev":"...", ...}.
struct Event {
    std::string line;
    double t = 0;
    std::string ev;
    double num(const std::string& key) const {
        auto at = line.find("\"" + key + "\":");
        return at == std::string::npos ? NAN : std::stod(line.substr(at + key.size() + 3));
    }
    std::string list(const std::string& key) const {
        auto at = line.find("\"" + key + "\":[");
        if (at == std::string::npos) return "?";
        auto from = at + key.size() + 4;
        return line.substr(from, line.find(']', from) - from);
    }
};

// Nothing for a line that is no event.
inline std::optional<Event> parse_event(const std::string& line) {
    Event e;
    e.line = line;
    auto at = line.find("\"ev\":\"");
    if (at == std::string::npos) return std::nullopt;
    e.t = e.num("t");
    e.ev = line.substr(at + 6, line.find('"', at + 6) - at - 6);
    return e;
}

inline std::vector<Event> read_events(const e2e_fs::path& file) {
    std::vector<Event> events;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (auto e = parse_event(line)) events.push_back(std::move(*e));
    return events;
}

inline std::size_t count_events(const e2e_fs::path& file, const std::string& name) {
    return count_of(slurp(file), "\"ev\":\"" + name + "\"");
}

// Processes of the game on this machine (any session, any display), found as tovak-mac finds them.
inline std::vector<pid_t> running_games() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : e2e_fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code e2;
        e2e_fs::path exe = e2e_fs::read_symlink(entry.path() / "exe", e2);
        if (!e2 && exe.string().find("/Applications/Korvel.app/") != std::string::npos)
            pids.push_back(std::stoi(name));
    }
    return pids;
}

// The value of `name` in the environment `pid` was started with; nothing where it has none or it cannot be
// read (the process ended).
inline std::optional<std::string> started_with(pid_t pid, const std::string& name) {
    const std::string text = slurp("/proc/" + std::to_string(pid) + "/environ");
    const std::string key = name + "=";
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\0', at), text.size());
        if (text.compare(at, key.size(), key) == 0)
            return text.substr(at + key.size(), end - at - key.size());
        at = end + 1;
    }
    return std::nullopt;
}

// The games of one desktop: those started on `display`. Other desktops on this machine (other suites, a
// player's game) may run games of their own at the same time; a suite judges only those of its desktop.
inline std::vector<pid_t> games_on_display(const std::string& display) {
    std::vector<pid_t> pids;
    for (pid_t pid : running_games())
        if (started_with(pid, "DISPLAY") == display) pids.push_back(pid);
    return pids;
}

// What runs a program in a process namespace of its own, with a /proc that shows only it: for a case that
// needs no game anywhere in the program's sight, whatever else the machine runs. Empty where namespaces
// cannot be made (a user without user namespaces).
inline std::vector<std::string> alone_in_process_namespace() {
    std::vector<std::string> argv = {"/usr/bin/unshare"};
    if (::geteuid() != 0) argv.insert(argv.end(), {"--user", "--map-root-user"});
    argv.insert(argv.end(), {"--pid", "--fork", "--mount-proc", "--kill-child"});
    static const bool works = [&] {
        std::vector<std::string> probe = argv;
        probe.push_back("/bin/true");
        return run_program(probe, RunOptions{{}, {}, 30.0}).status == 0;
    }();
    return works ? argv : std::vector<std::string>{};
}

// Children of `parent` whose executable is called `name`.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : e2e_fs::directory_iterator("/proc", ec)) {
        const std::string dir = entry.path().filename();
        if (dir.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = slurp(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
        std::error_code e2;
        if (e2e_fs::read_symlink(entry.path() / "exe", e2).filename() == name) pids.push_back(std::stoi(dir));
    }
    return pids;
}

// A private X server and sound server of the test's own, from scripts/with-desktop, for tests that type
// global hotkeys or kill a server. `env()` points a program at it. `launcher` (an absolute program and its
// arguments) runs with-desktop through it, for example as another user; `dir` must be writable for it.
class NestedDesktop {
  public:
    explicit NestedDesktop(const e2e_fs::path& dir, const std::vector<std::string>& launcher = {})
        : info_(dir / "desktop.env") {
        std::error_code ec;
        e2e_fs::remove(info_, ec);  // an earlier desktop's
        // The command inside writes where its servers are, then just keeps the session open.
        const std::string tell =
            "printf '%s\\n' \"DISPLAY=$DISPLAY\" \"PULSE_SERVER=$PULSE_SERVER\" "
            "\"PULSE_CLIENTCONFIG=$PULSE_CLIENTCONFIG\" >\"$0.tmp\" && mv \"$0.tmp\" \"$0\" && "
            "exec sleep 100000";
        std::vector<std::string> argv = launcher;
        argv.insert(argv.end(),
                    {TOVAK_SOURCE_DIR "/scripts/with-desktop", "/bin/bash", "-c", tell, info_.string()});
        wrapper_ = std::make_unique<Background>(argv, dir, dir / "desktop.out", dir / "desktop.err");
        if (!wait_for([&] { return e2e_fs::exists(info_); }, 30.0)) return;
        std::ifstream in(info_);
        for (std::string line; std::getline(in, line);) env_.push_back(line);
    }
    ~NestedDesktop() {
        wrapper_->signal(SIGTERM);
        wrapper_->wait(15.0);
    }
    NestedDesktop(const NestedDesktop&) = delete;
    NestedDesktop& operator=(const NestedDesktop&) = delete;

    bool up() const { return env_.size() == 3; }
    const std::vector<std::string>& env() const { return env_; }
    std::string display() const { return up() ? env_[0].substr(8) : ""; }
    // The servers, for tests that end one of them.
    std::vector<pid_t> x_server() const { return children_named(wrapper_->pid(), "Xvfb"); }
    // The server clients talk to: PulseAudio, or PipeWire's PulseAudio server (TOVAK_SOUND=pipewire).
    std::vector<pid_t> sound_server() const {
        auto pids = children_named(wrapper_->pid(), "pulseaudio");
        for (pid_t pid : children_named(wrapper_->pid(), "pipewire-pulse")) pids.push_back(pid);
        return pids;
    }

  private:
    e2e_fs::path info_;
    std::unique_ptr<Background> wrapper_;
    std::vector<std::string> env_;
};

}  // namespace tovak::testing
