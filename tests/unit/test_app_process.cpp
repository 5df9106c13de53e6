// The application's process found in the process list text.
#include "tovak_mac/desktop/app_process.hpp"

#include <gtest/gtest.h>

#include "support/fake_desktop.hpp"
#include "tovak_mac/base/errors.hpp"

namespace tovak {
namespace {

using testing::FakeDesktop;

// Installs a new fake desktop for each test, so the lookup reads the scripted process text instead
// of the real process list.
class ProcessTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::install_desktop(fake); }
    void TearDown() override { platform::install_desktop(nullptr); }
    std::shared_ptr<FakeDesktop> fake = std::make_shared<FakeDesktop>();
};

struct LookupCase {
    const char* name;
    std::string text;
    // 0 makes the test expect a RuntimeError instead of a returned pid.
    long long expected;  // 0: not found
};

class LookupTest : public ProcessTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(LookupTest, FindsTheFirstBundleProcess) {
    fake->process_text = GetParam().text;
    if (GetParam().expected == 0) {
        EXPECT_THROW(require_pid_for_app("Korvel"), RuntimeError);
    } else {
        EXPECT_EQ(require_pid_for_app("Korvel"), GetParam().expected);
    }
}

const std::string kApp = "/Applications/Korvel.app/Contents/MacOS/Korvel";

// What the less obvious rows pin down: of two matches the first line wins, not the lower pid (300
// before 200); the bundle folder must be followed by a slash, so both "Korvel.appx/" and a path
// ending in "Korvel.app" give no match; leading blanks before the pid are accepted. In the
// odd-lines row a pid without a command, a line without a pid and bytes that are not valid UTF-8
// are passed over, and the last line counts although it has no newline.
INSTANTIATE_TEST_SUITE_P(
    Cases, LookupTest,
    ::testing::Values(
        LookupCase{"plain", "1 /sbin/launchd\n  512 " + kApp + "\n", 512},
        LookupCase{"first_of_two", "300 " + kApp + "\n200 " + kApp + "\n", 300},
        LookupCase{"crashpad_any_case_skipped",
                   "10 /Applications/Korvel.app/Contents/Frameworks/crashpad_handler\n"
                   "11 /Applications/Korvel.app/Contents/Frameworks/CRASHPAD_HANDLER\n"
                   "12 /Applications/Korvel.app/Contents/Frameworks/Crashpad Handler\n"
                   "13 " +
                       kApp + "\n",
                   13},
        LookupCase{"bundle_name_goes_on", "5 /Applications/Korvel.appx/Korvel\n6 /Applications/Korvel.app\n",
                   0},
        LookupCase{"case_matters", "5 /applications/korvel.app/Korvel\n", 0},
        LookupCase{"nested_install_folder", "77 /tmp/x/Applications/Korvel.app/bin/game\n", 77},
        LookupCase{"inner_spaces_kept",
                   "\t88   /Users/a b/Applications/Korvel.app/Contents/MacOS/Korvel Helper \r\n", 88},
        LookupCase{"blank_and_odd_lines", "\n   \n99\nabc " + kApp + "\n\xff\xfe bad\n7 " + kApp, 7},
        LookupCase{"empty", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The process text is left empty, so each lookup fails and its message can be compared.
TEST_F(ProcessTest, MessagesQuoteTheName) {
    auto message = [](const std::string& name) {
        try {
            require_pid_for_app(name);
        } catch (const RuntimeError& e) {
            return std::string(e.what());
        }
        // Reached only if nothing was thrown; the empty string then fails the comparison.
        return std::string();
    };
    EXPECT_EQ(message("Korvel"), "找不到进程: 'Korvel'");
    // A name holding a single quote is wrapped in double quotes instead.
    EXPECT_EQ(message("O'Neil"), "找不到进程: \"O'Neil\"");
}

// A failure to read the list must stay distinct from "not found", so the error has to come through
// the lookup with its own type.
TEST_F(ProcessTest, AProcessListThatCannotBeReadReachesTheCaller) {
    // process_source takes precedence over process_text, so the throw happens while the list is
    // being fetched.
    fake->process_source = []() -> std::string { throw ChildProcessError("ps failed"); };
    EXPECT_THROW(require_pid_for_app("Korvel"), ChildProcessError);
}

}  // namespace
}  // namespace tovak
