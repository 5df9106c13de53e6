// Black-box runs of the built binary: help texts, misuse, dispatch.
#include <gtest/gtest.h>

#include "support/process.hpp"

using tovak::testing::run_program;

namespace {
// TOVAK_BINARY_DIR has to be a string literal, since it is joined to the path at compile time. The
// tests start this program afresh for each case and judge it by exit status and output alone:
// misuse gives 2 with the reason on stderr, help gives 0 with the text on stdout.
const std::string BIN = TOVAK_BINARY_DIR "/src/tovak-mac";
}

TEST(Cli, NoWordNamesCommand) {
    auto r = run_program({BIN});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("COMMAND"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage: tovak-mac"), std::string::npos);
    EXPECT_EQ(r.out, "");
}

TEST(Cli, PrefixIsNotAcceptedAndWordsAreListed) {
    auto r = run_program({BIN, "fish"});
    EXPECT_EQ(r.status, 2);
    // The quotes are part of the match, so an echo of the rejected "fish" cannot pass for the
    // listed 'fishing'.
    for (const char* w : {"'fishing'", "'combat'", "'test'"})
        EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
}

TEST(Cli, ExtraWordAfterCommand) {
    auto r = run_program({BIN, "fishing", "extra"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("extra"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(Cli, RootHelp) {
    auto r = run_program({BIN, "-h"});
    EXPECT_EQ(r.status, 0);
    const std::string& h = r.out;
    auto usage = h.find("usage: tovak-mac [-h] COMMAND");
    auto desc = h.find("Korvel macOS 辅助。");
    auto fishing = h.find("fishing     自动钓鱼");
    auto combat = h.find("combat      自动闪避/反击");
    auto test = h.find("test        功能调试模块");
    auto opt = h.find("-h, --help");
    auto epilog = h.find("示例:\n  tovak-mac fishing\n  tovak-mac combat\n  tovak-mac test\n");
    // Fatal, because substr below throws when given npos.
    ASSERT_NE(epilog, std::string::npos) << h;
    // npos is the largest size_t and epilog is known to be found, so a missing piece breaks the
    // chain just as a misplaced one does.
    EXPECT_TRUE(usage == 0 && usage < desc && desc < fishing && fishing < combat && combat < test &&
                test < opt && opt < epilog)
        << h;
    // Compared to the end of the output, so nothing may follow the examples.
    EXPECT_EQ(h.substr(epilog), "示例:\n  tovak-mac fishing\n  tovak-mac combat\n  tovak-mac test\n");
    EXPECT_EQ(run_program({BIN, "--help"}).out, h);
}

TEST(Cli, CommandHelpRunsNothing) {
    auto r = run_program({BIN, "test", "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("调研调试（参数见 src/tovak_mac/test/config）"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("usage: tovak-mac test [-h]"), std::string::npos);
    EXPECT_EQ(r.out.find("[INFO]"), std::string::npos);
    auto f = run_program({BIN, "fishing", "--help"});
    EXPECT_EQ(f.status, 0);
    EXPECT_NE(f.out.find("Korvel 自动钓鱼"), std::string::npos);
}

TEST(Cli, HelpBeforeTheCommandWordIsTheRootHelp) {
    const std::string root = run_program({BIN, "-h"}).out;
    for (const std::string word : {"fishing", "combat", "test"}) {
        for (const std::string option : {"-h", "--help"}) {
            auto r = run_program({BIN, option, word});
            EXPECT_EQ(r.status, 0) << option << " " << word;
            // Status 0 alone would also fit the command's own help; only the full text tells the
            // two apart.
            EXPECT_EQ(r.out, root) << option << " " << word;
        }
    }
}
