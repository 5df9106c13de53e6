// The one-instance lock: its file per display and user, a second taker told who holds it, and the lock gone
// with its holder however the holder ends.
#include "tovak_mac/util/instance_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "support/process.hpp"
#include "tovak_mac/base/errors.hpp"

using namespace tovak;
using tovak::testing::TempDir;

namespace {

// Sets or clears an environment variable for the test, and puts the old value back.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
    ~ScopedEnv() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

std::string refusal(const std::filesystem::path& path, const std::string& command) {
    try {
        InstanceLock::acquire(path, command);
    } catch (const RuntimeError& e) {
        return e.what();
    }
    return "(taken)";
}

}  // namespace

TEST(InstanceLock, OneFilePerDisplayAndUser) {
    const std::string uid = std::to_string(::geteuid());
    struct Case {
        const char* runtime_dir;
        const char* display;
        std::string path;
    };
    const Case cases[] = {
        {"/run/user/7", ":0", "/run/user/7/tovak-mac-:0.lock"},
        {"/run/user/7", ":0.1", "/run/user/7/tovak-mac-:0.lock"},  // another screen of the same display
        {"/run/user/7", "unix:0", "/run/user/7/tovak-mac-:0.lock"},
        {"/run/user/7", "localhost:10.0", "/run/user/7/tovak-mac-localhost:10.lock"},
        {"/run/user/7", "/tmp/launch-x/org.xquartz:0",
         "/run/user/7/tovak-mac-_tmp_launch-x_org.xquartz:0.lock"},
        {"/run/user/7", "", "/run/user/7/tovak-mac-none.lock"},
        {nullptr, ":3", "/tmp/tovak-mac-" + uid + "-:3.lock"},
        {"", ":3", "/tmp/tovak-mac-" + uid + "-:3.lock"},
        {"relative/dir", ":3", "/tmp/tovak-mac-" + uid + "-:3.lock"},
    };
    for (const auto& c : cases) {
        ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_dir);
        EXPECT_EQ(instance_lock_path(c.display), c.path) << c.display;
    }
}

TEST(InstanceLock, ASecondTakerIsToldWhoHoldsIt) {
    TempDir dir;
    const auto path = dir.path / "tovak-mac-:0.lock";
    {
        const InstanceLock held = InstanceLock::acquire(path, "tovak-mac fishing");
        EXPECT_EQ(refusal(path, "tovak-mac combat"),
                  "tovak-mac 已在本显示器上运行（pid " + std::to_string(::getpid()) +
                      "，命令: tovak-mac fishing），同一显示器上每个用户只能运行一个");
        // Another display's lock is another lock.
        EXPECT_NO_THROW(InstanceLock::acquire(dir.path / "tovak-mac-:1.lock", "tovak-mac combat"));
    }
    // Let go with its holder: the next one takes it and says who it is.
    const InstanceLock next = InstanceLock::acquire(path, "tovak-mac combat");
    EXPECT_NE(refusal(path, "x").find("命令: tovak-mac combat）"), std::string::npos);
}

TEST(InstanceLock, DiesWithAHolderThatIsKilled) {
    TempDir dir;
    const auto path = dir.path / "tovak-mac-:0.lock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        try {
            const InstanceLock held = InstanceLock::acquire(path, "tovak-mac fishing");
            (void)!::write(ready[1], "1", 1);
            ::pause();
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    EXPECT_NE(refusal(path, "x").find("pid " + std::to_string(holder) + "，"), std::string::npos);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_NO_THROW(InstanceLock::acquire(path, "tovak-mac combat"));
}

// The helper the combat command starts must not keep the lock of a bot that has ended.
TEST(InstanceLock, ChildrenDoNotInheritIt) {
    TempDir dir;
    const auto path = dir.path / "tovak-mac-:0.lock";
    pid_t child = 0;
    {
        const InstanceLock held = InstanceLock::acquire(path, "tovak-mac combat");
        char sleep_path[] = "/bin/sleep", seconds[] = "30";
        char* argv[] = {sleep_path, seconds, nullptr};
        ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    }
    EXPECT_NO_THROW(InstanceLock::acquire(path, "tovak-mac fishing"));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(InstanceLock, AFileThatIsNotOursIsRefusedWithTheReason) {
    TempDir dir;
    std::filesystem::create_directory(dir.path / "a-directory.lock");
    EXPECT_NE(refusal(dir.path / "a-directory.lock", "x").find("无法打开单实例锁文件 "), std::string::npos);
    std::filesystem::create_symlink("/dev/null", dir.path / "link.lock");
    EXPECT_NE(refusal(dir.path / "link.lock", "x").find("无法打开单实例锁文件 "), std::string::npos);
}

// An $XDG_RUNTIME_DIR kept from another user's session (sudo -E, runuser) names a directory the user cannot
// write: the lock is taken in the user's own place under /tmp, as when the variable is unset, and one line
// says so.
TEST(InstanceLock, AnUnusableRuntimeDirGivesWayToTmpWithOneLine) {
    TempDir dir;
    // Below a regular file: no directory there, for root too, whom permission bits do not stop.
    std::ofstream(dir.path / "file") << "";
    const std::string runtime = (dir.path / "file/run").string();
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.c_str());
    const std::string display = "tovak-unit-" + std::to_string(::getpid()) + ":0";
    const auto path = instance_lock_path(display);
    ASSERT_EQ(path.parent_path(), runtime);
    const std::filesystem::path tmp =
        "/tmp/tovak-mac-" + std::to_string(::geteuid()) + "-" + display + ".lock";
    {
        ::testing::internal::CaptureStdout();
        const InstanceLock held = InstanceLock::acquire(path, "tovak-mac test");
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "[警告] 无法在 XDG_RUNTIME_DIR（" + runtime +
                      "）中打开单实例锁文件（Not a directory），改用 " + tmp.string() + "\n");
        EXPECT_NE(refusal(tmp, "x").find("命令: tovak-mac test）"), std::string::npos);
    }
    std::filesystem::remove(tmp);
}
