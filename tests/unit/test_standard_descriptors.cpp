// Closed standard descriptors are filled with /dev/null before anything else takes their numbers.
#include "tovak_mac/util/standard_descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using namespace tovak;

namespace {

std::string target_of(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Runs `body` in a child whose descriptors in `closed` are closed first; its exit status.
int in_child(std::initializer_list<int> closed, int (*body)()) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (int fd : closed) ::close(fd);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace

TEST(StandardDescriptors, ClosedOnesGetDevNullAndLaterDescriptorsComeAfterThem) {
    const int status = in_child({0, 1, 2}, [] {
        if (ensure_standard_descriptors() != 3) return 10;
        for (int fd = 0; fd <= 2; ++fd)
            if (target_of(fd) != "/dev/null") return 11 + fd;
        // What the program opens next (its eventfd) no longer lands on stdout.
        if (::eventfd(0, EFD_CLOEXEC) < 3) return 20;
        // Written "to the terminal", read back as nothing: the null device.
        if (::write(1, "x", 1) != 1 || ::write(2, "y", 1) != 1) return 21;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(StandardDescriptors, OpenOnesAreLeftAlone) {
    const int status = in_child({1}, [] {
        int fds[2];
        if (::pipe(fds) != 0 || fds[0] != 1) return 10;  // the pipe's read end now sits on 1
        const std::string stdin_was = target_of(0), stderr_was = target_of(2), one = target_of(1);
        if (ensure_standard_descriptors() != 0) return 11;
        if (target_of(0) != stdin_was || target_of(1) != one || target_of(2) != stderr_was) return 12;
        return 0;
    });
    EXPECT_EQ(status, 0);
}
