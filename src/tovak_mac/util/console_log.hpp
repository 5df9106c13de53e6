#pragma once
// The console logger of the commands: "[INFO] ...", "[tag] ...", "[debug] ...", each line written whole.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace tovak {

// Writes text to a stream in one operation and flushes it; writers of all threads share one lock, so
// lines never mix. Everything that prints a line (the logger, the hotkey messages) goes through here.
// A line that standard output cannot take marks it broken.
void write_whole(std::ostream& out, std::string_view text);

// Why standard output can no longer be written (its reader gone, a full disk), once a line failed or the
// watch on it saw it break; nothing while it works. Breaking raises the interrupt request: the command ends
// the way Ctrl+C ends it, and the program then fails.
std::optional<std::string> stdout_broken();
// Records the first reason and raises the request; later calls change nothing.
void _mark_stdout_broken(const std::string& why);
// The reason in our words for a failed write's error number.
std::string _stdout_error_reason(int error_number);

struct ConsoleLog {
    bool verbose = false;  // read by callers only, to pick a more talkative form
    bool debug = false;
    std::ostream* stdout_ = &std::cout;
    std::ostream* stderr_ = &std::cerr;

    template <class... Details>
    void info(std::string_view headline, const Details&... details) const {
        std::string text = "[INFO] ";
        text += headline;
        text += '\n';
        ((text += std::string_view(details), text += '\n'), ...);
        write_whole(*stdout_, text);
    }
    void debug_line(std::string_view message) const;
    void tag(std::string_view tag, std::string_view message, bool newline_before = false) const;
    void write_raw(std::string_view text) const;
};

}  // namespace tovak
