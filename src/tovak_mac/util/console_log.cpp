/*
 * Builds each console line as one string and hands it to write_whole, which writes and flushes it
 * under a single lock. When a write to std::cout fails, the reason goes to _mark_stdout_broken,
 * which keeps the first one and raises the interrupt request; stdout_broken reads it back.
 */
#include "tovak_mac/util/console_log.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "tovak_mac/util/interrupt.hpp"

namespace tovak {

namespace {
// Built on first use, so a line written during another file's static initialisation still finds a
// constructed mutex.
std::mutex& output_lock() {
    static std::mutex lock;
    return lock;
}

std::mutex broken_lock;
std::optional<std::string> broken_reason;  // guarded by broken_lock
}  // namespace

void write_whole(std::ostream& out, std::string_view text) {
    std::string why;
    {
        std::lock_guard guard(output_lock());
        // Cleared so that an older errno is not reported as the cause; a failure that sets none
        // falls to case 0.
        errno = 0;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        // Once failed, the stream stays failed and takes nothing more: later lines are dropped quietly.
        if (!out && &out == &std::cout) why = _stdout_error_reason(errno);
    }
    // Called after output_lock is released, so the two locks are never held together.
    if (!why.empty()) _mark_stdout_broken(why);
}

std::string _stdout_error_reason(int error_number) {
    switch (error_number) {
        case EPIPE:
            return "管道的读取端已关闭";
        case ENOSPC:
            return "磁盘已满";
        case 0:
            return "写入失败";
        default:
            return std::strerror(error_number);
    }
}

std::optional<std::string> stdout_broken() {
    std::lock_guard guard(broken_lock);
    return broken_reason;
}

void _mark_stdout_broken(const std::string& why) {
    {
        std::lock_guard guard(broken_lock);
        if (broken_reason) return;
        broken_reason = why;
    }
    interrupt::request();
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
