#pragma once
// One bot per display and user: an exclusive flock on a file named after the display, under
// $XDG_RUNTIME_DIR (under /tmp, with the user's id in its name, when that is unset, or names a directory the
// user cannot create the file in). The system drops the lock with the last descriptor of it, so it dies with
// its holder however the holder ends, and no stale lock ever stops anyone.
#include <filesystem>
#include <string>

#include "tovak_mac/util/fd.hpp"

namespace tovak {

// The lock file of a display name such as ":0" or "localhost:10.0" (the screen number does not count, and
// "unix:0" is ":0"), for the user running this process.
std::filesystem::path instance_lock_path(const std::string& display);

// Held for as long as it lives; the process keeps its own until it ends.
class InstanceLock {
  public:
    // Takes the lock at `path` and writes this process's pid and `command` into the file. A path of
    // instance_lock_path under $XDG_RUNTIME_DIR whose directory cannot take the file gives way to the /tmp
    // one, with a warning line on standard output. RuntimeError naming the holder's pid and command when
    // another holds it; RuntimeError with the reason when the file cannot be used.
    static InstanceLock acquire(const std::filesystem::path& path, const std::string& command);

  private:
    explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace tovak
