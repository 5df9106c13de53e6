#pragma once
// The process table as Linux's /proc gives it; no window system involved.
#include <memory>
#include <optional>
#include <string>

#include "tovak_mac/platform/desktop.hpp"

namespace tovak::platform::proc {

// "pid executable-path" lines from /proc/*/exe, in pid order.
std::unique_ptr<ProcessTable> make_proc_process_table();

// The process's short name (/proc/pid/comm), or nothing when it cannot be read.
std::optional<std::string> process_name(long long pid);

}  // namespace tovak::platform::proc
