// The audio helper's client: its lookup, and one helper's streams read as its callers read them.
#include "tovak_mac/audio/audio_helper.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/process.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/paths.hpp"

using namespace tovak;
using tovak::testing::TempDir;
namespace fs = std::filesystem;

namespace {

void make_file(const fs::path& p, const std::string& text, fs::perms perms) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, perms);
}

// A stand-in helper: a shell script with the given body.
fs::path script(const TempDir& dir, const std::string& body) {
    fs::path p = dir.path / "scripts" / "audio_process_tap";
    make_file(p, "#!/bin/sh\n" + body + "\n", fs::perms::owner_all);
    return p;
}

std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

}  // namespace

// ---- the lookup the recorder and the listener share ----

TEST(AudioTapLookup, ResourceRootsInOrderAndOnlyAnExecutableRegularFile) {
    TempDir dir;
    const fs::path first = dir.path / "first", second = dir.path / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    try {
        require_audio_tap_executable(std::vector<fs::path>{first, second});
        ADD_FAILURE() << "found a helper in empty roots";
    } catch (const FileNotFoundError& e) {
        EXPECT_EQ(std::string(e.what()), "缺少文件: scripts/audio_process_tap");
    }

    make_file(second / "scripts" / "audio_process_tap", "#!/bin/sh\n", fs::perms::owner_all);
    // An earlier root's copy that may not be executed, or is a directory, is passed over.
    make_file(first / "scripts" / "audio_process_tap", "#!/bin/sh\n",
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(require_audio_tap_executable(std::vector<fs::path>{first, second}),
              second / "scripts" / "audio_process_tap");
    fs::permissions(first / "scripts" / "audio_process_tap", fs::perms::owner_all);
    EXPECT_EQ(require_audio_tap_executable(std::vector<fs::path>{first, second}),
              first / "scripts" / "audio_process_tap");
}

TEST(AudioTapLookup, InstalledPackageFindsTheHelperBesideTheProgram) {
    // <prefix>/libexec/tovak-mac/tovak-mac with its helper in scripts/ there and its data in
    // <prefix>/share/tovak-mac; started from a directory that holds a helper of its own.
    TempDir dir;
    const fs::path prefix = dir.path / "usr";
    const fs::path program_dir = prefix / "libexec" / "tovak-mac";
    fs::create_directories(prefix / "share" / "tovak-mac" / "assets" / "sounds");
    make_file(program_dir / "scripts" / "audio_process_tap", "#!/bin/sh\n", fs::perms::owner_all);
    const fs::path cwd = dir.path / "elsewhere";
    make_file(cwd / "scripts" / "audio_process_tap", "#!/bin/sh\n", fs::perms::owner_all);

    EXPECT_EQ(require_audio_tap_executable(resource_roots(program_dir, cwd)),
              program_dir / "scripts" / "audio_process_tap");
    // Without the package's own copy, the lookup goes on to the working directory's.
    fs::remove(program_dir / "scripts" / "audio_process_tap");
    EXPECT_EQ(require_audio_tap_executable(resource_roots(program_dir, cwd)),
              cwd / "scripts" / "audio_process_tap");
}

// ---- one helper ----

TEST(AudioHelper, StartsForThePidAndReadsExactChunksAndDiagnosticLines) {
    TempDir dir;
    const fs::path bin = script(dir, "echo \"args: $1 $2\" >&2; printf 'ok\\n\\n' >&2; printf abcdefghij");
    auto helper = AudioHelper::start(bin, 4242);
    std::atomic<bool> keep_going{true};
    EXPECT_EQ(text(*helper->read_exact(4, keep_going)), "abcd");
    EXPECT_EQ(text(*helper->read_exact(4, keep_going)), "efgh");
    EXPECT_EQ(helper->read_exact(4, keep_going), std::nullopt);  // "ij" and then the end: no partial chunk
    std::vector<std::string> lines;
    helper->pump_stderr([&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{"args: stream 4242", "ok", ""}));
    EXPECT_TRUE(helper->wait_for(10.0));
    EXPECT_FALSE(helper->terminate());  // exited and reaped: nothing to signal
}

TEST(AudioHelper, AStoppedReaderGetsNothingAndTerminationEndsTheStream) {
    TempDir dir;
    const fs::path bin = script(dir, "exec cat /dev/zero");
    auto helper = AudioHelper::start(bin, 1);
    std::atomic<bool> keep_going{false};
    EXPECT_EQ(helper->read_exact(19200, keep_going), std::nullopt);
    keep_going = true;
    EXPECT_EQ(helper->read_exact(19200, keep_going), std::vector<std::uint8_t>(19200, 0));
    EXPECT_TRUE(helper->running());
    EXPECT_TRUE(helper->terminate());
    EXPECT_TRUE(helper->wait_for(10.0));
    std::uint8_t buffer[65536];
    long n = 1;
    while (n > 0) n = helper->read_some(buffer, sizeof buffer);  // what was in the pipe, then the end
    EXPECT_EQ(n, 0);
}

TEST(AudioHelper, AHelperThatCannotStartIsAChildProcessError) {
    TempDir dir;
    EXPECT_THROW(AudioHelper::start(dir.path / "scripts" / "audio_process_tap", 1), ChildProcessError);
}
