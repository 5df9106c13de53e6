#include "tovak_mac/platform/proc/proc_process_table.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "tovak_mac/base/errors.hpp"

namespace tovak::platform::proc {

namespace {

class ProcProcessTable : public ProcessTable {
  public:
    std::string process_list_text() override {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::directory_iterator it("/proc", ec);
        if (ec) throw ChildProcessError("无法读取进程列表 /proc: " + ec.message());
        std::vector<std::pair<long long, std::string>> rows;
        for (const auto& entry : it) {
            const std::string name = entry.path().filename().string();
            long long pid = 0;
            auto [ptr, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
            if (perr != std::errc() || ptr != name.data() + name.size()) continue;
            std::error_code lerr;
            fs::path exe = fs::read_symlink(entry.path() / "exe", lerr);
            if (lerr) continue;  // kernel threads, other users' processes, processes that just ended
            std::string path = exe.string();
            // One process per line: a line break inside a path must not be able to forge another line.
            for (auto& ch : path)
                if (ch == '\n' || ch == '\r') ch = '?';
            rows.emplace_back(pid, std::move(path));
        }
        std::sort(rows.begin(), rows.end());
        std::string text;
        for (const auto& [pid, path] : rows) text += std::to_string(pid) + " " + path + "\n";
        return text;
    }
};

}  // namespace

std::unique_ptr<ProcessTable> make_proc_process_table() {
    return std::make_unique<ProcProcessTable>();
}

std::optional<std::string> process_name(long long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) return name;
    return std::nullopt;
}

}  // namespace tovak::platform::proc
