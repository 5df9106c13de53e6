/*
 * Checks the exact text ConsoleLog writes, that lines from several threads stay whole, and what a
 * failed write to standard output sets off. Most tests point a log at string buffers and compare
 * the result. The broken mark and the interrupt request belong to the whole process, so the test
 * that raises them runs in a forked child and reports through its exit code, leaving the state of
 * the test program untouched.
 */
#include "tovak_mac/util/console_log.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/interrupt.hpp"

using tovak::ConsoleLog;

struct Captured {
    std::ostringstream out, err;
    // The returned log holds pointers to the two streams in here, so this object must outlive it.
    ConsoleLog log() {
        ConsoleLog l;
        l.stdout_ = &out;
        l.stderr_ = &err;
        return l;
    }
};

TEST(ConsoleLog, LineShapes) {
    Captured c;
    auto log = c.log();
    log.info("钓鱼启动");
    log.info("head", "a", "", "b");
    log.tag("阶段", "wait -> start");
    log.tag("退出", "收到 Ctrl+C, 已停止.", true);
    log.debug_line("hidden");
    log.write_raw("\rprogress");
    log.tag("x", "multi\nline");
    // Further arguments of info get a line each, even an empty one, and the `true` given to tag
    // puts a blank line before it. write_raw adds no newline, which is why the next tag follows on
    // the same line.
    EXPECT_EQ(c.out.str(),
              "[INFO] 钓鱼启动\n[INFO] head\na\n\nb\n[阶段] wait -> start\n\n[退出] 收到 Ctrl+C, 已停止.\n"
              "\rprogress[x] multi\nline\n");
    EXPECT_EQ(c.err.str(), "");
}

TEST(ConsoleLog, DebugLineOnlyWhenEnabled) {
    Captured c;
    auto log = c.log();
    log.debug = true;
    log.debug_line("m");
    EXPECT_EQ(c.out.str(), "[debug] m\n");
}

TEST(ConsoleLog, LinesOfThreadsNeverMix) {
    Captured c;
    auto log = c.log();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // `t` is captured by value because the loop changes it while the threads run.
            const std::string tag = std::string("T").append(std::to_string(t));
            for (int i = 0; i < 200; ++i) log.tag(tag, std::string(50, char('a' + t)));
        });
    for (auto& t : threads) t.join();
    std::istringstream lines(c.out.str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // "[T0] " takes 5 characters and the text 50. Position 5 is thus the first letter of the
        // text, which tells which tag the line must carry. Four threads with 200 lines each give
        // 800.
        ASSERT_EQ(line.size(), 55u) << line;
        char ch = line[5];
        EXPECT_EQ(line, "[T" + std::to_string(ch - 'a') + "] " + std::string(50, ch));
    }
    EXPECT_EQ(count, 800);
}

// A line that standard output cannot take marks it broken once, with the reason, and asks the command to
// stop; the lines after it are dropped quietly. Run in a child, whose standard output is a pipe nobody reads.
TEST(ConsoleLog, AStdoutWhoseReaderIsGoneIsMarkedBrokenOnce) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(10);
        ::close(fds[0]);
        ::dup2(fds[1], 1);
        ::signal(SIGPIPE, SIG_IGN);
        tovak::interrupt::mark_main_thread();
        // Each check leaves with its own code, so the status seen by the parent names the one that
        // failed. _exit skips the exit handlers and buffers copied from the test program.
        if (tovak::stdout_broken() || tovak::interrupt::pending()) ::_exit(11);
        tovak::ConsoleLog{}.info("first line");
        if (tovak::stdout_broken() != std::optional<std::string>("管道的读取端已关闭")) ::_exit(12);
        if (!tovak::interrupt::pending()) ::_exit(13);
        try {
            // Takes the pending request, so that the later look at pending() can only see a new
            // one.
            tovak::interrupt::check();
        } catch (const tovak::InterruptRequest&) {
        }
        tovak::ConsoleLog{}.tag("x", "second line");
        tovak::write_whole(std::cout, "third\n");
        if (tovak::interrupt::pending()) ::_exit(14);  // one request, not one per line
        if (tovak::stdout_broken() != std::optional<std::string>("管道的读取端已关闭")) ::_exit(15);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code means something only after a normal exit; a child ended by a signal, such as
    // SIGPIPE, stops the test here.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ConsoleLog, ReasonsOfAFailedWrite) {
    EXPECT_EQ(tovak::_stdout_error_reason(EPIPE), "管道的读取端已关闭");
    EXPECT_EQ(tovak::_stdout_error_reason(ENOSPC), "磁盘已满");
    // An errno of 0 names no cause, so a general text is used; codes without a text of their own
    // fall back to strerror.
    EXPECT_EQ(tovak::_stdout_error_reason(0), "写入失败");
    EXPECT_EQ(tovak::_stdout_error_reason(EIO), std::strerror(EIO));
}

// Other streams than standard output never mark it.
TEST(ConsoleLog, AFailedStreamOfATestIsNotStdout) {
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    tovak::write_whole(out, "x\n");
    EXPECT_FALSE(tovak::stdout_broken());
}
