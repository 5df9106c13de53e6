/*
 * Finds the program's files by trying directories in a fixed order. resource_roots builds that
 * order from the executable's directory and the working directory, and find_project_file walks it
 * for data files and executables. resolve_asset_dir_from walks a similar list for directories and
 * may create one, while user_data_asset_dir works from the environment alone. A failed search ends
 * in an exception, not in an empty path.
 */
#include "tovak_mac/util/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "tovak_mac/base/errors.hpp"

namespace tovak {

// The path comes with links resolved, so a start through the link in bin/ still gives the real
// install directory. When that fails, the working directory stands in.
fs::path code_dir() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return fs::current_path();
    return exe.parent_path();
}

std::optional<fs::path> package_resource_dir(const fs::path& dir) {
    // The installed program lives in <prefix>/libexec/tovak-mac (or lib/) with the helper under scripts/
    // beside it, and its architecture-independent files in <prefix>/share/tovak-mac; bin/ holds a link.
    const fs::path parent = dir.parent_path();
    if (dir.filename() != "tovak-mac" || (parent.filename() != "libexec" && parent.filename() != "lib"))
        return std::nullopt;
    // For /usr/libexec/tovak-mac this is /usr/share/tovak-mac; it counts only when it holds an
    // assets directory.
    const fs::path share = parent.parent_path() / "share" / "tovak-mac";
    std::error_code ec;
    if (fs::is_directory(share / "assets", ec)) return share;
    return std::nullopt;
}

namespace {

// Nearest first: /a/b adds /a/b, /a and /. The root is its own parent, which ends the loop; a
// relative path ends at its first component.
void append_with_ancestors(std::vector<fs::path>& roots, fs::path dir) {
    while (true) {
        roots.push_back(dir);
        fs::path parent = dir.parent_path();
        if (parent == dir || parent.empty()) break;
        dir = parent;
    }
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    // Resolves links in the part that exists and accepts a missing rest, so absent candidates can
    // be compared too.
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? fs::absolute(p).lexically_normal() : r;
}

}  // namespace

std::optional<std::string> unreadable_file_reason(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved because the lstat below may overwrite errno.
        const int err = errno;
        struct stat link {};
        // stat follows links and lstat does not: failure of the first with success of the second
        // means a dangling link.
        if (err == ENOENT && ::lstat(path.c_str(), &link) == 0) return "符号链接指向不存在的文件";
        if (err == ENOENT) return "不存在";
        if (err == EACCES) return "权限不足";
        return std::strerror(err);
    }
    if (S_ISDIR(st.st_mode)) return "是目录，不是文件";
    // Must come before the open, which on a FIFO would block until a writer appears.
    if (!S_ISREG(st.st_mode)) return "不是普通文件";
    // Opening is the only test that also holds for root and for access control lists.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == EACCES ? std::string("权限不足") : std::string(std::strerror(errno));
    ::close(fd);
    return std::nullopt;
}

std::vector<fs::path> resource_roots(const fs::path& code, const fs::path& cwd) {
    std::vector<fs::path> roots;
    if (auto pkg = package_resource_dir(code)) {
        roots.push_back(*pkg);
        // Ahead of cwd, so an installed program prefers its own files to those where it was
        // started. append_with_ancestors adds code a second time; find_project_file skips the
        // repeat through its examined set.
        roots.push_back(code);
    }
    roots.push_back(cwd);
    append_with_ancestors(roots, code);
    return roots;
}

std::string join_rel(const std::vector<std::string>& components) {
    std::string rel;
    for (const auto& c : components) {
        if (!rel.empty()) rel += '/';
        rel += c;
    }
    return rel;
}

fs::path find_project_file(const std::vector<fs::path>& roots, const std::string& rel, bool executable) {
    std::set<fs::path> examined;
    std::string unusable;  // the first candidate that is there but cannot be read, and why
    for (const auto& root : roots) {
        fs::path candidate = resolved(root / rel);
        if (!examined.insert(candidate).second) continue;
        if (executable) {
            std::error_code ec;
            // An unsuitable executable is passed over without a recorded reason, so this search
            // can only end in FileNotFoundError.
            if (!fs::is_regular_file(candidate, ec) || ::access(candidate.c_str(), X_OK) != 0) continue;
            return candidate;
        }
        // An unreadable candidate does not stop the search, since a later root may still supply
        // the file; its reason is reported only if none does.
        const auto why = unreadable_file_reason(candidate);
        if (!why) return candidate;
        std::error_code ec;
        // Named as looked up, so a link is reported under the name the user gave it.
        if (unusable.empty() && fs::exists(fs::symlink_status(candidate, ec)))
            unusable = fs::absolute(root / rel).lexically_normal().string() + ": " + *why;
    }
    if (!unusable.empty()) throw RuntimeError("无法使用文件 " + unusable);
    throw FileNotFoundError("缺少文件: " + rel);
}

fs::path require_project_file(const std::vector<std::string>& components) {
    return find_project_file(resource_roots(code_dir(), fs::current_path()), join_rel(components), false);
}

fs::path require_project_executable(const std::vector<std::string>& components) {
    return find_project_file(resource_roots(code_dir(), fs::current_path()), join_rel(components), true);
}

fs::path require_asset_path(const std::string& name, const std::string& search_subdir) {
    return require_project_file({search_subdir, name});
}

fs::path resolve_asset_dir_from(const std::string& leaf, const fs::path& code, const fs::path& cwd) {
    std::vector<fs::path> bases;
    bases.push_back(cwd);
    append_with_ancestors(bases, code);
    std::set<fs::path> examined;
    for (const auto& base : bases) {
        fs::path candidate = resolved(base / "assets" / leaf);
        if (!examined.insert(candidate).second) continue;
        std::error_code ec;
        if (leaf == "bg" && fs::is_directory(candidate, ec)) return candidate;
        // The first base with an assets directory decides: a missing leaf is created there, and
        // later bases are not tried even if they already hold it.
        if (fs::is_directory(base / "assets", ec)) {
            fs::create_directories(base / "assets" / leaf);  // a failure here reaches the caller as it is
            return resolved(base / "assets" / leaf);
        }
    }
    throw FileNotFoundError("找不到可用的 assets/" + leaf + " 目录（cwd=" + fs::absolute(cwd).string() +
                            "）");
}

fs::path user_data_asset_dir(const std::string& leaf) {
    fs::path base;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_DATA_HOME is invalid and ignored.
    if (xdg && *xdg && fs::path(xdg).is_absolute()) {
        base = xdg;
    } else if (home && *home) {
        // The XDG default, used for an empty XDG_DATA_HOME as well as an unset one.
        base = fs::path(home) / ".local" / "share";
    } else {
        throw RuntimeError("无法确定用户数据目录（XDG_DATA_HOME 与 HOME 均未设置）");
    }
    const fs::path dir = base / "tovak-mac" / "assets" / leaf;
    std::error_code ec;
    // A directory that already exists is no error, so repeated calls succeed.
    fs::create_directories(dir, ec);
    if (ec) throw RuntimeError("无法创建目录 " + dir.string() + ": " + ec.message());
    return dir;
}

fs::path _resolve_asset_dir(const std::string& leaf) {
    return resolve_asset_dir_from(leaf, code_dir(), fs::current_path());
}

}  // namespace tovak
