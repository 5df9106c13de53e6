/*
 * Builds small directory trees in temporary folders and checks where the program looks for its
 * assets and helpers. The order is pinned as installed data first, then the program's folder when
 * installed, the working directory, and the folders above the program. Lookups then walk that list
 * and either return the first usable file or throw an error whose exact text is compared. Further
 * tests cover choosing or creating an asset directory and the per-user data directory, which
 * depends on environment variables.
 */
#include "tovak_mac/util/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>

#include "support/process.hpp"
#include "tovak_mac/base/errors.hpp"

using namespace tovak;
using tovak::testing::TempDir;

namespace {
// Creates missing parent folders, then a one-byte file. The temporary stream closes at the end of
// its statement, before the mode is set. The mode is set explicitly because the one a new file
// gets depends on the umask.
void touch(const fs::path& p, bool exec = false) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    fs::permissions(p, exec ? fs::perms(0755) : fs::perms(0644));
}
// Returns the text of the Error that fn throws. A normal return gives "<no error>", which equals
// no expected message, so the comparison fails with a readable value. Exceptions of other types
// pass through and fail the test.
std::string message_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}
}  // namespace

TEST(ResourceRoots, CwdBeforeCodeDirAncestors) {
    TempDir t;
    // The fallback copy lies in other/, two levels above the program's folder other/build/bin, so
    // finding it takes a climb past the direct parent.
    fs::path project = t.path / "proj", code = t.path / "other" / "build" / "bin";
    fs::create_directories(code);
    touch(project / "assets/templates/wait.png");
    touch(t.path / "other/assets/templates/wait.png");
    auto roots = resource_roots(code, project);
    ASSERT_EQ(roots.front(), project);
    EXPECT_EQ(find_project_file(roots, "assets/templates/wait.png", false),
              project / "assets/templates/wait.png");
    // Without the cwd copy, the code directory's ancestors are searched.
    fs::remove_all(project / "assets");
    EXPECT_EQ(find_project_file(roots, "assets/templates/wait.png", false),
              t.path / "other/assets/templates/wait.png");
}

TEST(ResourceRoots, InstalledPackageResourcesFirst) {
    // The program in its folder under libexec/ (or lib/), its data under share/tovak-mac.
    for (const char* code_rel : {"libexec/tovak-mac", "lib/tovak-mac"}) {
        SCOPED_TRACE(code_rel);
        TempDir t;
        fs::path prefix = t.path / "usr", code = prefix / code_rel;
        fs::create_directories(code);
        touch(prefix / "share/tovak-mac/assets/sounds/dodge.wav");
        touch(t.path / "cwd/assets/sounds/dodge.wav");
        touch(code / "scripts/audio_process_tap", true);
        touch(t.path / "cwd/scripts/audio_process_tap", true);
        EXPECT_EQ(package_resource_dir(code), prefix / "share/tovak-mac");
        auto roots = resource_roots(code, t.path / "cwd");
        // Stops the test here if the list is short, as the indexing below would otherwise read
        // past its end.
        ASSERT_GE(roots.size(), 3u);
        EXPECT_EQ(roots[0], prefix / "share/tovak-mac");
        EXPECT_EQ(roots[1], code);
        EXPECT_EQ(roots[2], t.path / "cwd");
        EXPECT_EQ(find_project_file(roots, "assets/sounds/dodge.wav", false),
                  prefix / "share/tovak-mac/assets/sounds/dodge.wav");
        // The helper beside the program wins over one in the working directory.
        EXPECT_EQ(find_project_file(roots, "scripts/audio_process_tap", true),
                  code / "scripts/audio_process_tap");
    }
}

// Each row departs from the installed layout in one way, such as the wrong parent folder, the
// wrong program name or the data missing from share/tovak-mac. No package folder may be reported
// then, and the working directory moves up to first place.
TEST(ResourceRoots, NoPackageOutsideAnInstalledTree) {
    struct Case {
        const char* name;
        const char* code_rel;  // the program's folder
        const char* assets;    // the assets folder that exists
    };
    const std::vector<Case> cases = {
        {"the build tree", "build/src", "assets"},
        {"a tovak-mac folder not under libexec/ or lib/", "opt/tovak-mac", "share/tovak-mac/assets"},
        {"another program's folder under libexec/", "usr/libexec/other", "usr/share/other/assets"},
        {"libexec/tovak-mac without the data", "usr/libexec/tovak-mac", "usr/share/elsewhere/assets"},
        {"the old layout, the program inside share/", "usr/share/tovak-mac", "usr/share/tovak-mac/assets"},
    };
    for (const auto& c : cases) {
        TempDir t;
        fs::create_directories(t.path / c.code_rel);
        fs::create_directories(t.path / c.assets);
        EXPECT_FALSE(package_resource_dir(t.path / c.code_rel)) << c.name;
        // The cwd folder is never created in this test, so a root is listed whether or not it
        // exists.
        EXPECT_EQ(resource_roots(t.path / c.code_rel, t.path / "cwd").front(), t.path / "cwd") << c.name;
    }
}

TEST(ResourceRoots, CwdThatIsAnAncestorIsRootedOnce) {
    TempDir t;
    fs::path code = t.path / "build";
    fs::create_directories(code);
    auto roots = resource_roots(code, t.path);
    // The folder enters the list once as the working directory and once as the parent of build.
    EXPECT_EQ(std::count(roots.begin(), roots.end(), t.path), 2);  // listed twice, examined once
    EXPECT_EQ(message_of([&] { find_project_file(roots, "none.txt", false); }), "缺少文件: none.txt");
}

TEST(ResourceRoots, NonExecutableHelperPassedOverForLaterExecutable) {
    TempDir t;
    fs::path code = t.path / "pkg" / "build";
    fs::create_directories(code);
    // The working directory comes before pkg in the search, but its copy has mode 0644. With the
    // last argument true the lookup goes on to the executable copy in pkg, and with false the
    // first copy found wins.
    touch(t.path / "cwd/scripts/audio_process_tap", false);
    touch(t.path / "pkg/scripts/audio_process_tap", true);
    auto roots = resource_roots(code, t.path / "cwd");
    EXPECT_EQ(find_project_file(roots, "scripts/audio_process_tap", true),
              t.path / "pkg/scripts/audio_process_tap");
    EXPECT_EQ(find_project_file(roots, "scripts/audio_process_tap", false),
              t.path / "cwd/scripts/audio_process_tap");
}

TEST(ResourceRoots, AssetPathComponentsAndMessage) {
    TempDir t;
    fs::create_directories(t.path / "code");
    // The real lookup would also search this test's own ancestors, which hold the shipped assets.
    auto roots = resource_roots(t.path / "code", t.path);
    std::string rel = join_rel({"assets/sounds", "dodge.wav"});
    EXPECT_EQ(rel, "assets/sounds/dodge.wav");
    EXPECT_EQ(message_of([&] { find_project_file(roots, rel, false); }), "缺少文件: assets/sounds/dodge.wav");
    // The list of roots is not rebuilt after the file appears, so this also shows that a lookup
    // consults the disk each time and does not rely on what existed when the list was made.
    touch(t.path / "assets/sounds/dodge.wav");
    EXPECT_EQ(find_project_file(roots, rel, false), t.path / "assets/sounds/dodge.wav");
}

TEST(ResolveAssetDir, CreatesLeafUnderFirstBaseWithAssets) {
    TempDir t;
    fs::create_directories(t.path / "cwd/assets");
    // The program's folder already has a complete assets/sounds, yet the working directory wins
    // because it has an assets folder at all. The missing leaf is then created there instead of
    // the search moving on.
    fs::create_directories(t.path / "code/assets/sounds");
    fs::path got = resolve_asset_dir_from("sounds", t.path / "code", t.path / "cwd");
    EXPECT_EQ(got, t.path / "cwd/assets/sounds");
    EXPECT_TRUE(fs::is_directory(got));
}

TEST(ResolveAssetDir, BgExistingDirectoryAndMissingAssets) {
    TempDir t;
    fs::create_directories(t.path / "code");
    fs::create_directories(t.path / "cwd");
    EXPECT_EQ(message_of([&] { resolve_asset_dir_from("bg", t.path / "code", t.path / "cwd"); }),
              "找不到可用的 assets/bg 目录（cwd=" + (t.path / "cwd").string() + "）");
    // This folder belongs to neither base directly. It is reached as their parent and returned as
    // it stands.
    fs::create_directories(t.path / "assets/bg");
    EXPECT_EQ(resolve_asset_dir_from("bg", t.path / "code", t.path / "cwd"), t.path / "assets/bg");
}

TEST(ResolveAssetDir, CreationFailureReachesCaller) {
    TempDir t;
    touch(t.path / "cwd/assets/sounds");  // a plain file where the directory should be
    // The standard library's own exception comes through, not the message about a missing assets
    // folder.
    EXPECT_THROW(resolve_asset_dir_from("sounds", t.path / "code", t.path / "cwd"), fs::filesystem_error);
}

TEST(ResourceRoots, AFileThatIsThereButUnusableIsNamedWithTheReason) {
    struct Case {
        const char* name;
        // Puts the unusable object at the path that will be looked up. The link case matters
        // because /dev/zero exists and opens, but reading it never reaches an end.
        std::function<void(const fs::path&)> make;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"directory", [](const fs::path& p) { fs::create_directories(p); }, "是目录，不是文件"},
        {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "不是普通文件"},
    };
    for (const auto& c : cases) {
        TempDir t;
        fs::create_directories(t.path / "code");
        fs::create_directories(t.path / "assets/sounds");
        c.make(t.path / "assets/sounds/dodge.wav");
        const auto roots = resource_roots(t.path / "code", t.path);
        // The message gives the full path of the offending object, unlike the one for a missing
        // file, which gives only the relative name.
        EXPECT_EQ(message_of([&] { find_project_file(roots, "assets/sounds/dodge.wav", false); }),
                  "无法使用文件 " + (t.path / "assets/sounds/dodge.wav").string() + ": " + c.reason)
            << c.name;
    }
}

TEST(UserDataAssetDir, XdgDataHomeElseHome) {
    TempDir t;
    const char* old_xdg = std::getenv("XDG_DATA_HOME");
    const char* old_home = std::getenv("HOME");
    // The values are copied before any setenv call, since the pointers from getenv may no longer
    // be valid after the environment changes.
    const std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
    ::setenv("XDG_DATA_HOME", (t.path / "xdg").c_str(), 1);
    ::setenv("HOME", (t.path / "home").c_str(), 1);
    EXPECT_EQ(user_data_asset_dir("sounds"), t.path / "xdg/tovak-mac/assets/sounds");
    ::unsetenv("XDG_DATA_HOME");
    // With XDG_DATA_HOME gone the path falls back to .local/share under HOME, and the whole chain
    // of folders is created, since nothing existed there.
    EXPECT_EQ(user_data_asset_dir("bg"), t.path / "home/.local/share/tovak-mac/assets/bg");
    EXPECT_TRUE(fs::is_directory(t.path / "home/.local/share/tovak-mac/assets/bg"));
    // The old pointers now serve only to tell whether a variable was set. If XDG_DATA_HOME was
    // unset at the start, the unsetenv above has already left it that way.
    if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
    if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}
