// Files written whole or not at all: the content arrives, an old file is replaced, and a failure leaves the
// directory as it was.
#include "tovak_mac/util/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "support/process.hpp"
#include "tovak_mac/base/errors.hpp"

using namespace tovak;
using tovak::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    // The empty braces become the end-of-stream iterator. A file that cannot be opened reads as an
    // empty string, so comparing with non-empty content also fails when the file is missing.
    return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no specified order; sorting lets callers compare against a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(AtomicFile, WritesTheBytesAndReplacesAnOldFileWithTheUsualPermissions) {
    TempDir dir;
    const fs::path path = dir.path / "a.bin";
    // The length is given because the data starts with a NUL, where a plain C string would end: 3
    // escaped bytes plus the 8 of " payload" make 11.
    const std::string bytes("\x00\x01\xff payload", 11);
    write_file_atomically(path, bytes);
    EXPECT_EQ(read_all(path), bytes);
    write_file_atomically(path, std::string_view("second"));
    EXPECT_EQ(read_all(path), "second");
    // A temporary left behind by either write would show up here as a second name.
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"a.bin"});

    // Like any new file: 0666 less the umask, not a temporary's private mode.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // With a umask of 022, for example, this expects 0644.
    EXPECT_EQ(static_cast<mode_t>(fs::status(path).permissions()), 0666 & ~mask);
}

TEST(AtomicFile, FailuresAreRuntimeErrorsNamingThePathAndLeaveNothing) {
    TempDir dir;
    std::ofstream(dir.path / "plain") << "x";
    fs::create_directory(dir.path / "occupied");
    std::ofstream(dir.path / "old") << "old";
    struct Case {
        std::string name;
        fs::path path;
        std::function<void(int)> fill;
        std::string message;
    };
    // ASSERT_EQ returns from this lambda alone, so a short write is recorded as a failure while
    // the caller carries on.
    const auto write_some = [](int fd) { ASSERT_EQ(::write(fd, "abc", 3), 3); };
    const std::vector<Case> cases = {
        {"parent is a file", dir.path / "plain" / "x", write_some,
         "无法写入 " + (dir.path / "plain" / "x").string() + ": Not a directory"},
        {"a directory in the way", dir.path / "occupied", write_some,
         "无法写入 " + (dir.path / "occupied").string() + ": Is a directory"},
        // The content's own failure passes through as it is.
        {"the content fails", dir.path / "old", [](int) { throw RuntimeError("编码失败"); }, "编码失败"},
    };
    // The cases share one directory, so each must leave it unchanged for the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            write_file_atomically(c.path, c.fill);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"occupied", "old", "plain"}));
        // Matters most for the last case, whose target is this existing file: the failed
        // replacement must not have touched its content.
        EXPECT_EQ(read_all(dir.path / "old"), "old");
    }
}
