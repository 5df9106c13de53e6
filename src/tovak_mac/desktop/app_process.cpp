/*
 * Turns the platform's process list, text with one process per line, into the pids whose command
 * contains an application's bundle directory. The text is first repaired to valid UTF-8 and cut
 * into lines, then each line is split into a pid and a command; a line that fails the split is
 * passed over without a report. The single-pid lookup takes the first entry of the full result, so
 * the order of the list decides between several processes.
 */
#include "tovak_mac/desktop/app_process.hpp"

#include <charconv>
#include <string_view>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/platform/desktop.hpp"
#include "tovak_mac/util/format.hpp"

namespace tovak {

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool contains_crashpad(std::string_view text) {
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("crashpad") != std::string::npos;
}

// "pid command..." -> pid and command; false for a line that does not start with a readable pid or has no
// command text (neither can name the application).
bool split_line(const std::string& line, long long& pid, std::string& command) {
    std::size_t end = 0;
    while (end < line.size() && !is_ascii_space(line[end])) ++end;
    std::string_view pid_text(line.data(), end);
    // std::from_chars accepts no leading plus, so one is dropped here and "+42" reads as 42.
    if (!pid_text.empty() && pid_text.front() == '+') pid_text.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // The whole token must be consumed: "12ab" stops at the "a" and is refused, as is a number too
    // large for long long.
    if (pid_text.empty() || ec != std::errc() || ptr != pid_text.data() + pid_text.size()) return false;
    command = strip_unicode(std::string_view(line).substr(end));
    return !command.empty();
}

}  // namespace

std::vector<long long> pids_for_app(const std::string& app_name) {
    const std::string text = utf8_replace_invalid(platform::desktop().processes().process_list_text());
    // The leading path pins the start of the bundle name: "Foo" does not match
    // "/Applications/MyFoo.app/".
    const std::string needle = "/Applications/" + app_name + ".app/";
    std::vector<long long> pids;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A last line without a newline ends at the text's end; pos then becomes size + 1, which
        // stops the loop.
        if (nl == std::string::npos) nl = text.size();
        const std::string line = strip_unicode(std::string_view(text).substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty()) continue;
        long long pid = 0;
        std::string command;
        if (!split_line(line, pid, command)) continue;
        // Crash reporters live inside the bundle too; they are never the application.
        if (command.find(needle) != std::string::npos && !contains_crashpad(command)) pids.push_back(pid);
    }
    return pids;
}

long long require_pid_for_app(const std::string& app_name) {
    const auto pids = pids_for_app(app_name);
    if (pids.empty()) throw RuntimeError("找不到进程: " + quote(app_name));
    return pids.front();
}

}  // namespace tovak
