#include "tovak_mac/core/threads.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "tovak_mac/core/console_log.hpp"
#include "tovak_mac/base/errors.hpp"

namespace tovak {

namespace {
thread_local std::string t_name;
}

const std::string& current_thread_name() { return t_name; }

void spawn_background(const std::string& name, std::function<void()> fn) {
    std::thread([name, fn = std::move(fn)] {
        t_name = name;
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        try {
            fn();
        } catch (...) {
            write_whole(std::cerr, "Exception in thread " + name + ": " + describe_current_exception() + "\n");
        }
    }).detach();
}

void exit_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace tovak
