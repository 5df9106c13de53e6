#include "tovak_mac/util/threads.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/console_log.hpp"

namespace tovak {

std::thread start_thread(const std::string& name, std::function<void()> fn) {
    // The system keeps 15 bytes of a name; a longer one would show cut, and two could look alike.
    if (name.size() > MAX_THREAD_NAME) throw InvalidArgumentError("线程名超过 15 字节: " + name);
    return std::thread([name, fn = std::move(fn)] {
        ::pthread_setname_np(::pthread_self(), name.c_str());
        try {
            fn();
        } catch (...) {
            write_whole(std::cerr,
                        "Exception in thread " + name + ": " + describe_current_exception() + "\n");
        }
    });
}

void spawn_background(const std::string& name, std::function<void()> fn) {
    start_thread(name, std::move(fn)).detach();
}

void exit_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tovak
