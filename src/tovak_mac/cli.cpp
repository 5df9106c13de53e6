#include "tovak_mac/cli.hpp"

#include <malloc.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/commands.hpp"
#include "tovak_mac/desktop/key_sender.hpp"
#include "tovak_mac/fishing/cli.hpp"
#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/sound_combat/cli.hpp"
#include "tovak_mac/test/runner.hpp"
#include "tovak_mac/util/console_log.hpp"
#include "tovak_mac/util/format.hpp"
#include "tovak_mac/util/instance_lock.hpp"
#include "tovak_mac/util/interrupt.hpp"
#include "tovak_mac/util/sigint.hpp"
#include "tovak_mac/util/standard_descriptors.hpp"
#include "tovak_mac/util/threads.hpp"

// The one place where the backend is chosen.
#if defined(__APPLE__)
#error "the macOS backend is not part of this tree yet"
#else
#include "tovak_mac/platform/x11/x11_desktop.hpp"
#endif

namespace tovak {

namespace {

// The display the backend talks to, which names the one-instance lock.
std::string display_name() {
    const char* display = std::getenv("DISPLAY");
    return display ? display : "";
}

// Everything the program holds down, whoever pressed it: for Ctrl+Z, which stops the process mid-action.
void release_everything_held() {
    KeySender::release_held_by_all();
    platform::release_held_input();
}

constexpr const char* HELP_OPTION_TEXT = "show this help message and exit";

// Help laid out as: usage, description, command list, help option, epilog; texts never re-wrapped.
class RawFormatter : public CLI::Formatter {
  public:
    std::string make_usage(const CLI::App* app, std::string) const override {
        if (app->get_parent() == nullptr) return "usage: " + app->get_name() + " [-h] COMMAND ...\n";
        return "usage: " + app->get_parent()->get_name() + " " + app->get_name() + " [-h]\n";
    }

    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
        std::string out = make_usage(app, name) + "\n";
        if (!app->get_description().empty()) out += app->get_description() + "\n\n";
        auto subs = app->get_subcommands({});
        if (!subs.empty()) {
            out += "commands:\n";
            for (const CLI::App* sub : subs) out += row(sub->get_name(), sub->get_group());
            out += "\n";
        }
        out += "options:\n" + row("-h, --help", HELP_OPTION_TEXT);
        if (app->get_parent() == nullptr && !app->get_footer().empty()) out += "\n" + app->get_footer();
        return out;
    }

  private:
    static std::string row(const std::string& name, const std::string& text) {
        std::string padded = "  " + name;
        padded.resize(std::max<size_t>(padded.size() + 2, 14), ' ');
        return padded + text + "\n";
    }
};

std::string usage_line(const CLI::App& app) {
    return RawFormatter().make_usage(&app, "");
}

std::string usage_error(const CLI::App& app, const std::vector<std::string>& args) {
    const CLI::App* chosen = nullptr;
    for (const CLI::App* sub : app.get_subcommands()) chosen = sub;
    std::string usage = usage_line(chosen ? *chosen : app);
    std::string message;
    if (chosen) {
        std::string rest;
        bool past_word = false;
        for (const auto& a : args) {
            if (past_word && a != "-h" && a != "--help") rest += (rest.empty() ? "" : " ") + a;
            if (a == chosen->get_name()) past_word = true;
        }
        message = "unrecognized arguments: " + rest;
    } else {
        std::string word;
        for (const auto& a : args) {
            if (!a.empty() && a[0] != '-') {
                word = a;
                break;
            }
        }
        if (word.empty()) {
            message = "the following arguments are required: COMMAND";
        } else {
            std::string choices;
            for (const auto& row : COMMAND_TABLE) choices += (choices.empty() ? "" : ", ") + quote(row.word);
            message = "argument COMMAND: invalid choice: " + quote(word) + " (choose from " + choices + ")";
        }
    }
    return usage + app.get_name() + ": error: " + message + "\n";
}

}  // namespace

const std::array<CommandSpec, 3> COMMAND_TABLE = {{
    {"fishing", "自动钓鱼", "Korvel 自动钓鱼", fishing::execute_fishing},
    {"combat", "自动闪避/反击", "Korvel 声纹触发自动闪避/反击", sound_combat::execute_combat},
    {"test", "功能调试模块", "调研调试（参数见 src/tovak_mac/test/config）", test_cmd::execute_test},
}};

std::unique_ptr<CLI::App> build_root_parser() {
    auto app = std::make_unique<CLI::App>("Korvel macOS 辅助。", "tovak-mac");
    app->formatter(std::make_shared<RawFormatter>());
    app->footer("示例:\n  tovak-mac fishing\n  tovak-mac combat\n  tovak-mac test\n");
    app->require_subcommand(1);
    app->set_version_flag("--version", std::string("tovak-mac ") + TOVAK_VERSION);
    for (const auto& row : COMMAND_TABLE) {
        // The group holds the root list's help text; the description is the command's own help.
        CLI::App* sub = app->add_subcommand(row.word, row.description);
        sub->group(row.help);
    }
    return app;
}

int run_cli(int argc, char** argv) {
    auto app = build_root_parser();
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        app->parse(argc, argv);
    } catch (const CLI::CallForVersion& e) {
        write_whole(std::cout, std::string(e.what()) + "\n");
        return 0;
    } catch (const CLI::CallForHelp&) {
        // The help option belongs to the word before it: before any command word it is the root's.
        const CLI::App* target = app.get();
        for (const auto& a : args) {
            if (a == "-h" || a == "--help") break;
            if (a.empty() || a[0] == '-') continue;
            for (const CLI::App* sub : app->get_subcommands())
                if (sub->get_name() == a) target = sub;
            break;
        }
        // Straight to the formatter: App::help() would hand the root's help to the parsed command.
        write_whole(std::cout, target->get_formatter()->make_help(target, target->get_name(),
                                                                  CLI::AppFormatMode::Normal));
        return 0;
    } catch (const CLI::ParseError&) {
        write_whole(std::cerr, usage_error(*app, args));
        return 2;
    }
    const std::string word = app->get_subcommands().front()->get_name();
    // One instance per display and user, for as long as the process lives.
    std::string command_line = "tovak-mac";
    for (const auto& a : args) command_line += " " + a;
    static std::optional<InstanceLock> instance;
    instance.emplace(InstanceLock::acquire(instance_lock_path(display_name()), command_line));
    route_stop_signals(release_everything_held);
    for (const auto& row : COMMAND_TABLE)
        if (word == row.word) return row.entry();
    return 2;  // the parser accepts only the table's words
}

}  // namespace tovak

int main(int argc, char** argv) {
    // Before anything opens a descriptor of its own.
    tovak::ensure_standard_descriptors();
    tovak::interrupt::mark_main_thread();
    // A reader that went away is a failed write, seen and handled, not a silent death.
    ::signal(SIGPIPE, SIG_IGN);
    tovak::route_termination_signals();
    // OpenCV's worker pool spins (sched_yield) after every parallel call: on frames and sounds this small
    // that costs more than the work it shares out, beside a game that wants the cores.
    cv::setNumThreads(0);
    // Every frame allocates a few blocks of megabytes and frees them again. Kept in the heap, not handed back
    // to the system, they cost no page faults on the next frame (about a tenth of the fishing loop's CPU).
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    tovak::platform::set_desktop_factory([] { return tovak::platform::x11::make_x11_desktop(); });
    int status;
    try {
        status = tovak::run_cli(argc, argv);
    } catch (...) {
        // The request a broken standard output raised is no failure of its own to report.
        const std::string what = tovak::describe_current_exception();
        if (!(tovak::stdout_broken() && what == "InterruptRequest"))
            tovak::write_whole(std::cerr, what + "\n");
        status = 1;
    }
    tovak::platform::release_held_input();
    if (const auto why = tovak::stdout_broken()) {
        status = 1;
        tovak::write_whole(std::cerr, "[退出] 标准输出已断开（" + *why + "）, 已停止.\n");
    }
    // A termination signal ends the process as the signal would have, once its exit path has run.
    if (const int signo = tovak::termination_signal()) status = 128 + signo;
    tovak::exit_process(status);
}
