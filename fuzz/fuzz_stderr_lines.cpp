// The audio helper's standard error as the combat listener reads it: split into lines from a pipe, each
// made valid UTF-8 and logged under the helper's tag. The listener's trailing-blank trim is private to it,
// so the lines are checked up to that step.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "fuzz_support.hpp"
#include "tovak_mac/sound_combat/process_tap_listener.hpp"
#include "tovak_mac/util/child_process.hpp"
#include "tovak_mac/util/console_log.hpp"
#include "tovak_mac/util/format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    auto read_end = std::make_shared<tovak::UniqueFd>(fds[0]);
    tovak::UniqueFd write_end(fds[1]);
    // A writer thread, so that inputs larger than the pipe buffer arrive in pieces as the helper's would.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(write_end.get(), data + done, size - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        write_end.reset();
    });

    std::ostringstream out;
    tovak::ConsoleLog log;
    log.stdout_ = &out;
    log.stderr_ = &out;
    tovak::LineReader lines(read_end);
    std::size_t bytes_seen = 0, count = 0;
    while (auto line = lines.next_line()) {
        if (line->find('\n') != std::string::npos) std::abort();
        bytes_seen += line->size() + 1;
        ++count;
        const std::string text = tovak::utf8_replace_invalid(*line);
        if (tovak::utf8_replace_invalid(text) != text) std::abort();  // already valid stays as it is
        if (!text.empty()) log.tag(tovak::sound_combat::_LOG_TAG, text);
    }
    writer.join();
    // Every byte is in some line: the newlines plus the line contents, the last line maybe unterminated.
    if (bytes_seen != size && bytes_seen != size + 1) std::abort();
    (void)count;
    return 0;
}
