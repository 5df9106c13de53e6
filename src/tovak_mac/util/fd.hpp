#pragma once
// The one owner of a file descriptor, and the one read loop over one.
#include <cstddef>

namespace tovak {

// Owns one file descriptor and closes it with itself.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    // Closes now and reports close's result (0, or -1 with errno), for callers whose data may be lost there.
    int close();

  private:
    int fd_ = -1;
};

// One read of whatever has arrived, at most `max` bytes: the count, 0 at the end of the stream, -1 on
// failure. Interrupted reads are retried.
long read_some(int fd, void* buffer, std::size_t max);

}  // namespace tovak
