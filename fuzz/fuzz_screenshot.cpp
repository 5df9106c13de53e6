// The offline screenshot check of the `test` command, end to end: the fuzz input is the stored screenshot,
// decoded by the command's own path and matched against a real template.
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "fuzz_support.hpp"
#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/test/runner.hpp"
#include "tovak_mac/util/console_log.hpp"

namespace fs = std::filesystem;

namespace {

tovak::fuzz::ScratchCleanup cleanup;

// The command looks its files up under the working directory first, so the scratch directory becomes a
// project tree of its own. Artifacts need an absolute -artifact_prefix because of this.
struct ProjectTree {
    fs::path shot;
    ProjectTree() {
        const fs::path root = tovak::fuzz::scratch_dir();
        fs::create_directories(root / "assets/bg");
        fs::create_directories(root / "assets/templates");
        fs::copy_file(fs::path(TOVAK_SOURCE_DIR) / "assets/templates/done.png",
                      root / "assets/templates/done.png", fs::copy_options::overwrite_existing);
        shot = root / "assets/bg/fuzz.png";
        fs::current_path(root);
    }
};

ProjectTree& tree() {
    static ProjectTree t;
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tovak::fuzz::write_file(tree().shot, data, size);
    std::ostringstream sink;
    tovak::ConsoleLog log;
    log.stdout_ = &sink;
    log.stderr_ = &sink;
    try {
        tovak::test_cmd::check_screenshot("fuzz.png", {0.0, 0.0, 1.0, 1.0}, "done.png", std::nullopt, log);
        // A region that cuts the image unevenly, as the command's own checks do.
        tovak::test_cmd::check_screenshot("fuzz.png", {0.333, 0.9, 0.0, 0.1}, "done.png", 0.5, log);
    } catch (const tovak::Error&) {
    }
    return 0;
}
