// Child processes with piped output: both streams, start failures, and ending one that ignores SIGTERM.
#include "tovak_mac/util/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support/process.hpp"
#include "tovak_mac/base/errors.hpp"

using namespace tovak;
using tovak::testing::TempDir;
namespace fs = std::filesystem;

// The second stdout line has no newline at its end, so this also checks that LineReader hands out
// an unterminated last line before it reports the end with nullopt. Reading stdout to its end
// before stderr works here because the few bytes on stderr fit in the pipe and the child never
// blocks.
TEST(ChildProcess, PipesCarryBothStreamsAndTheEndIsSeen) {
    auto child = ChildProcess::start({"/bin/sh", "-c", "printf 'out1\\nout2'; printf 'err\\n' >&2; exit 3"});
    LineReader out(child->stdout_pipe()), err(child->stderr_pipe());
    EXPECT_EQ(out.next_line(), "out1");
    EXPECT_EQ(out.next_line(), "out2");
    EXPECT_EQ(out.next_line(), std::nullopt);
    EXPECT_EQ(err.next_line(), "err");
    EXPECT_EQ(err.next_line(), std::nullopt);
    EXPECT_TRUE(child->wait_for(10.0));
    EXPECT_EQ(child->exit_status(), 3);
    EXPECT_FALSE(child->terminate());  // reaped: no signal to a pid that may be reused
}

TEST(ChildProcess, StartFailuresCarryTheSystemsDescription) {
    TempDir dir;
    fs::path plain = dir.path / "not-executable";
    std::ofstream(plain) << "data";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        fs::path path;
        std::string description;
    };
    // No execute bit at all: refused even to root.
    const std::vector<Case> cases = {{dir.path / "missing", "No such file or directory"},
                                     {plain, "Permission denied"}};
    for (const auto& c : cases) {
        try {
            ChildProcess::start({c.path.string(), "stream", "1"});
            // Records the failure without leaving the test, so the remaining case is still tried.
            ADD_FAILURE() << c.path;
        } catch (const ChildProcessError& e) {
            EXPECT_EQ(std::string(e.what()), c.description + ": " + c.path.string());
        }
    }
}

TEST(ChildProcess, TerminateThenKillWhenSigtermIsIgnored) {
    auto polite = ChildProcess::start({"/bin/sleep", "30"});
    EXPECT_TRUE(polite->running());
    EXPECT_TRUE(polite->terminate());
    EXPECT_TRUE(polite->wait_for(10.0));
    // An end by signal is reported the way a shell does, as 128 plus the signal number: 143 for
    // SIGTERM, and 137 for SIGKILL further down.
    EXPECT_EQ(polite->exit_status(), 128 + SIGTERM);

    auto stubborn =
        ChildProcess::start({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"});
    LineReader out(stubborn->stdout_pipe());
    // The shell prints this only after its trap is set. Without the wait, SIGTERM could arrive
    // first and end the child by its default action.
    ASSERT_EQ(out.next_line(), "ready");
    EXPECT_TRUE(stubborn->terminate());
    // A wait that times out returns false and leaves the child running, so kill still has a
    // process to end.
    EXPECT_FALSE(stubborn->wait_for(0.3));
    EXPECT_TRUE(stubborn->kill());
    EXPECT_TRUE(stubborn->wait_for(10.0));
    EXPECT_EQ(stubborn->exit_status(), 128 + SIGKILL);
}
