#include "tovak_mac/util/console_log.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

using tovak::ConsoleLog;

struct Captured {
    std::ostringstream out, err;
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
            const std::string tag = std::string("T").append(std::to_string(t));
            for (int i = 0; i < 200; ++i) log.tag(tag, std::string(50, char('a' + t)));
        });
    for (auto& t : threads) t.join();
    std::istringstream lines(c.out.str());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.size(), 55u) << line;
        char ch = line[5];
        EXPECT_EQ(line, "[T" + std::to_string(ch - 'a') + "] " + std::string(50, ch));
    }
    EXPECT_EQ(count, 800);
}
