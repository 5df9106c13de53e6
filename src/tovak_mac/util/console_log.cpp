#include "tovak_mac/util/console_log.hpp"

#include <mutex>

namespace tovak {

namespace {
std::mutex& output_lock() {
    static std::mutex lock;
    return lock;
}
}  // namespace

void write_whole(std::ostream& out, std::string_view text) {
    std::lock_guard guard(output_lock());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
}

void ConsoleLog::debug_line(std::string_view message) const {
    if (!debug) return;
    std::string text = "[debug] ";
    text += message;
    text += '\n';
    write_whole(*stdout_, text);
}

void ConsoleLog::tag(std::string_view tag, std::string_view message, bool newline_before) const {
    std::string text = newline_before ? "\n[" : "[";
    text += tag;
    text += "] ";
    text += message;
    text += '\n';
    write_whole(*stdout_, text);
}

void ConsoleLog::write_raw(std::string_view text) const {
    write_whole(*stdout_, text);
}

}  // namespace tovak
