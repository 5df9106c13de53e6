#pragma once
// Where project files are found: the resource roots, and the asset directories hotkeys write into.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovak {

namespace fs = std::filesystem;

// Directory of the running executable, links resolved.
fs::path code_dir();

// The installed package's resource directory (<prefix>/share/tovak-mac, holding assets/) when the code
// directory is the package's program directory, <prefix>/libexec/tovak-mac or <prefix>/lib/tovak-mac;
// otherwise nothing (the build tree, where the roots' ancestors reach the source tree's assets/).
std::optional<fs::path> package_resource_dir(const fs::path& code_dir);

// The resource roots, in lookup order, for the given code directory and working directory.
std::vector<fs::path> resource_roots(const fs::path& code_dir, const fs::path& cwd);

// Joins path components with "/".
std::string join_rel(const std::vector<std::string>& components);

// Why `path` cannot be read as a file ("不存在", "是目录", "不是普通文件", "权限不足", ...), or nothing when
// it can. Links are followed; a dangling one says so.
std::optional<std::string> unreadable_file_reason(const fs::path& path);

// First candidate under the roots that is a regular file (and executable for the executable variant);
// file-not-found error "缺少文件: {rel}" otherwise, unless a candidate exists but cannot be used: then a
// runtime error naming the first such file and the reason.
fs::path find_project_file(const std::vector<fs::path>& roots, const std::string& rel, bool executable);

fs::path require_project_file(const std::vector<std::string>& components);
fs::path require_project_executable(const std::vector<std::string>& components);
fs::path require_asset_path(const std::string& name, const std::string& search_subdir = "assets/sounds");

// The directory assets/<leaf> under the first base with an assets directory, created when missing.
fs::path _resolve_asset_dir(const std::string& leaf);
fs::path resolve_asset_dir_from(const std::string& leaf, const fs::path& code_dir, const fs::path& cwd);

// The user's own assets/<leaf>: $XDG_DATA_HOME/tovak-mac/assets/<leaf>, else ~/.local/share/tovak-mac/...,
// created when missing; where a recording goes when the project's folder cannot take it. Runtime error when
// neither variable gives a usable base or the directory cannot be made.
fs::path user_data_asset_dir(const std::string& leaf);

}  // namespace tovak
