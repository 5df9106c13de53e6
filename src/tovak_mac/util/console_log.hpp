#pragma once
// The console logger of the commands: "[INFO] ...", "[tag] ...", "[debug] ...", each line written whole.
#include <iostream>
#include <string>
#include <string_view>

namespace tovak {

// Writes text to a stream in one operation and flushes it; writers of all threads share one lock, so
// lines never mix. Everything that prints a line (the logger, the hotkey messages) goes through here.
void write_whole(std::ostream& out, std::string_view text);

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
