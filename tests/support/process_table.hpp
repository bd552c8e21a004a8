#pragma once

// Looks at the system's process table (/proc) to confirm that processes a test started are
// gone. A zombie counts as gone: it runs nothing, and in containers whose first process does not
// reap orphans it may never disappear.

#include <sys/types.h>

#include <functional>
#include <vector>

namespace talvoria::testing {

// The processes of group `group` that are still alive.
std::vector<pid_t> live_group_members(pid_t group);

bool process_alive(pid_t process);

// Waits, checking often, until `condition` holds; false if it still does not after a long grace
// period (meant for a hung system, not as a measure of speed).
bool eventually(const std::function<bool()>& condition);

inline bool group_ends(pid_t group) {
    return eventually([group] { return live_group_members(group).empty(); });
}
inline bool process_ends(pid_t process) {
    return eventually([process] { return !process_alive(process); });
}

}  // namespace talvoria::testing
