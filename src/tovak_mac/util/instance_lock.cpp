#include "tovak_mac/util/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "tovak_mac/base/errors.hpp"
#include "tovak_mac/util/console_log.hpp"

namespace tovak {

namespace fs = std::filesystem;

namespace {

// The display as a file-name part: one name for one display.
std::string display_key(std::string display) {
    if (display.rfind("unix:", 0) == 0) display.erase(0, 4);
    const auto colon = display.rfind(':');
    if (colon != std::string::npos) {
        const auto dot = display.find('.', colon);
        if (dot != std::string::npos) display.erase(dot);
    }
    if (display.empty()) return "none";
    for (char& c : display) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '.' || c == '-' || c == ':';
        if (!plain) c = '_';
    }
    return display;
}

// What the holder wrote: its pid on the first line, its command on the second; empty until it has written.
std::string holder_of(int fd) {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
        if (text.size() > 65536) break;
    }
    const auto first = text.find('\n');
    if (first == std::string::npos) return "";
    const auto second = text.find('\n', first + 1);
    const std::string pid = text.substr(0, first);
    const std::string command =
        text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    return "pid " + pid + "，命令: " + command;
}

// The user's own place under /tmp, for a display's key.
fs::path tmp_lock_path(const std::string& key) {
    return fs::path("/tmp") / ("tovak-mac-" + std::to_string(::geteuid()) + "-" + key + ".lock");
}

// The /tmp place of a lock file that instance_lock_path put under $XDG_RUNTIME_DIR; nothing for any other.
std::optional<fs::path> tmp_lock_path_instead_of(const fs::path& path) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/' || path.parent_path() != fs::path(runtime)) return std::nullopt;
    const std::string name = path.filename().string();
    const std::string prefix = "tovak-mac-", suffix = ".lock";
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    return tmp_lock_path(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// Errors of opening that say the directory cannot take the file, not that the file is wrong.
bool directory_unusable(int error) {
    return error == EACCES || error == EPERM || error == EROFS || error == ENOENT || error == ENOTDIR;
}

}  // namespace

fs::path instance_lock_path(const std::string& display) {
    const std::string key = display_key(display);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return fs::path(runtime) / ("tovak-mac-" + key + ".lock");
    return tmp_lock_path(key);
}

InstanceLock InstanceLock::acquire(const fs::path& wanted, const std::string& command) {
    fs::path path = wanted;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && directory_unusable(errno)) {
        // $XDG_RUNTIME_DIR kept from another user's session (sudo -E, runuser without a login): the lock
        // goes where it goes when the variable is unset.
        if (const auto instead = tmp_lock_path_instead_of(path)) {
            const std::string why = std::strerror(errno);
            ConsoleLog{}.tag("警告", "无法在 XDG_RUNTIME_DIR（" + path.parent_path().string() +
                                         "）中打开单实例锁文件（" + why + "），改用 " + instead->string());
            path = *instead;
            fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        }
    }
    if (!fd) throw RuntimeError("无法打开单实例锁文件 " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        throw RuntimeError("单实例锁文件 " + path.string() + " 不可用（不是当前用户的普通文件）");
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            throw RuntimeError("无法锁定单实例锁文件 " + path.string() + ": " + std::strerror(errno));
        // The holder writes who it is right after it has the lock; give it a moment to do so.
        std::string holder = holder_of(fd.get());
        for (int i = 0; holder.empty() && i < 50; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            holder = holder_of(fd.get());
        }
        throw RuntimeError("tovak-mac 已在本显示器上运行（" +
                           (holder.empty() ? "锁文件 " + path.string() : holder) +
                           "），同一显示器上每个用户只能运行一个");
    }
    const std::string text = std::to_string(::getpid()) + "\n" + command + "\n";
    // Who holds it is only for the message of a second instance: a failed write costs nothing else.
    if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), text.data(), text.size(), 0);
    return InstanceLock(std::move(fd));
}

}  // namespace tovak
