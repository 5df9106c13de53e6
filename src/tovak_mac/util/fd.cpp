/*
 * Closes and reads raw descriptors; a negative number means none is owned.
 */
#include "tovak_mac/util/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace tovak {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    // release() runs first, so the destructor cannot close the number again even when this close
    // fails.
    return ::close(release());
}

long read_some(int fd, void* buffer, std::size_t max) {
    while (true) {
        ssize_t n = ::read(fd, buffer, max);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return -1;
    }
}

}  // namespace tovak
