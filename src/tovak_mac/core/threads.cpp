/*
 * Wraps each thread's work so that an escaping exception is printed, since one leaving a thread
 * function would call std::terminate.
 */
#include "tovak_mac/core/threads.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/core/console_log.hpp"

namespace tovak {

std::thread start_thread(const std::string& name, std::function<void()> fn) {
    // Name and function are owned by the lambda, because a detached thread can outlive the
    // caller's arguments.
    return std::thread([name, fn = std::move(fn)] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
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
    // _Exit runs no atexit handlers, so buffered output is flushed beforehand.
    std::_Exit(status);
}

}  // namespace tovak
