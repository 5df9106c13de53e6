// tovak-mac fishing against the practice game on a private desktop: fish are caught, Ctrl+C ends it cleanly
// and nothing stays pressed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>

#include <fstream>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using tovak::testing::TempDir;
using namespace std::chrono_literals;

const std::string TOVAK = TOVAK_BINARY_DIR "/src/tovak-mac";
const std::string GAME = TOVAK_BINARY_DIR "/sim/Applications/Korvel.app/Contents/MacOS/Korvel";

// A started program with its output in a file; SIGKILLed if the test leaves it running.
struct Child {
    pid_t pid = -1;
    Child(const std::vector<std::string>& argv, const fs::path& out, const fs::path& cwd) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    int wait_exit(double timeout) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        int st = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(FishingE2E, CatchesFishThenCtrlCLeavesNothingHeld) {
    if (!std::getenv("DISPLAY") || !std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs scripts/with-desktop";
    TempDir t;
    fs::path events = t.path / "events.jsonl";
    Child game({GAME, "--mode", "fishing", "--seed", "11", "--events", events.string(), "--title",
                "Korvel"},
               t.path / "game.log", t.path);
    for (int i = 0; i < 100 && count(slurp(events), "\"ev\":\"ready\"") == 0; ++i) std::this_thread::sleep_for(100ms);
    // The bot runs from the project tree, so it uses the shipped templates.
    Child bot({TOVAK, "fishing"}, t.path / "bot.log", TOVAK_SOURCE_DIR);
    for (int i = 0; i < 900 && count(slurp(events), "\"ev\":\"catch\"") < 5; ++i) std::this_thread::sleep_for(100ms);
    ::kill(bot.pid, SIGINT);
    int status = bot.wait_exit(30);
    std::this_thread::sleep_for(300ms);
    ::kill(game.pid, SIGTERM);
    EXPECT_EQ(game.wait_exit(30), 0);

    std::string log = slurp(t.path / "bot.log"), ev = slurp(events);
    EXPECT_EQ(status, 0) << log;
    EXPECT_NE(log.find("\n[退出] 收到 Ctrl+C, 已停止.\n"), std::string::npos) << log;
    EXPECT_GE(count(ev, "\"ev\":\"catch\""), 5u) << log;
    EXPECT_LE(count(ev, "\"ev\":\"escape\""), 1u) << ev;
    EXPECT_NE(ev.find("\"ev\":\"resize\",\"w\":1139,\"h\":748"), std::string::npos);
    auto exit_line = ev.substr(ev.find("\"ev\":\"exit\""));
    EXPECT_NE(exit_line.find("\"held_keys\":[]"), std::string::npos) << exit_line;
    EXPECT_NE(exit_line.find("\"held_buttons\":[]"), std::string::npos) << exit_line;
}
