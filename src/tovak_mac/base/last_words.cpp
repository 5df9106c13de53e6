/*
 * Holds one text under a mutex and writes it straight to descriptor 1, past std::cout's buffer.
 */
#include "tovak_mac/base/last_words.hpp"

#include <unistd.h>

#include <mutex>

namespace tovak {

namespace {

std::mutex g_lock;
std::string g_text;  // under g_lock

}  // namespace

void set_last_words(std::string text) {
    std::lock_guard lock(g_lock);
    g_text.swap(text);
}

void write_last_words() {
    std::lock_guard lock(g_lock);
    std::size_t done = 0;
    while (done < g_text.size()) {
        // A write may take only part, so the loop resumes at done.
        const ssize_t n = ::write(1, g_text.data() + done, g_text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace tovak
