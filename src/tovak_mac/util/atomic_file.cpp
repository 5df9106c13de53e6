#include "tovak_mac/util/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/fd.hpp"

namespace tovak {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const fs::path& path, const std::string& reason) {
    throw RuntimeError("无法写入 " + path.string() + ": " + reason);
}

[[noreturn]] void fail_errno(const fs::path& path, int err) {
    fail(path, std::strerror(err));
}

// The temporary: its own name in the target's directory (a rename never crosses file systems), removed
// again unless it has been renamed into place.
class Temporary {
  public:
    explicit Temporary(const fs::path& target) : target_(target) {
        static std::atomic<unsigned long> serial{0};
        const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
        while (true) {
            path_ = dir / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                           std::to_string(serial.fetch_add(1)) + ".tmp");
            // Created with the usual mode, so the final file gets the permissions any new file would.
            fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (fd_) return;
            if (errno != EEXIST) fail_errno(target_, errno);
        }
    }
    ~Temporary() {
        fd_.reset();
        if (!committed_) ::unlink(path_.c_str());
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    int fd() const { return fd_.get(); }

    void commit() {
        if (::fsync(fd_.get()) != 0) fail_errno(target_, errno);
        if (fd_.close() != 0) fail_errno(target_, errno);  // some file systems report a lost write only here
        if (::rename(path_.c_str(), target_.c_str()) != 0) fail_errno(target_, errno);
        committed_ = true;
        // The new name itself reaches the disk with its directory; a failure there loses nothing written.
        const fs::path dir = path_.parent_path();
        const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir_fd) (void)::fsync(dir_fd.get());
    }

  private:
    fs::path target_, path_;
    UniqueFd fd_;
    bool committed_ = false;
};

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view bytes) {
    write_file_atomically(path, [&](int fd) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail_errno(path, errno);
            done += static_cast<std::size_t>(n);
        }
    });
}

void write_file_atomically(const fs::path& path, const std::function<void(int fd)>& fill) {
    Temporary temp(path);
    fill(temp.fd());
    temp.commit();
}

}  // namespace tovak
