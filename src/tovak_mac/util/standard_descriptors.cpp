#include "tovak_mac/util/standard_descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tovak {

int ensure_standard_descriptors() {
    int filled = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, since the ones below it are open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) continue;
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
        ++filled;
    }
    return filled;
}

}  // namespace tovak
