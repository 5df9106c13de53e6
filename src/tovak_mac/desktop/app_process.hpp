#pragma once
// Finding a running application's process by the bundle path of its executable.
#include <string>
#include <vector>

namespace tovak {

// The pid of the first process whose executable lies under "/Applications/{app_name}.app/" (crash reporters
// skipped); RuntimeError "找不到进程: {app_name}" when none runs. A process list that cannot be read reaches
// the caller as a ChildProcessError.
long long require_pid_for_app(const std::string& app_name);

// Every such process, in the order of the process list; empty when none runs.
std::vector<long long> pids_for_app(const std::string& app_name);

}  // namespace tovak
