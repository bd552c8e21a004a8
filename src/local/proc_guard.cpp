#include "local/proc_guard.hpp"

namespace talvoria::proc_guard {

platform::Task<Result<platform::Process>> spawn(platform::Command command,
                                                platform::ProcessGroup group) {
    // Starting a child does not wait on it: the launcher returns once the program runs or has
    // failed to start, so the calling task is not held up.
    co_return platform::spawn(command, group);
}

}  // namespace talvoria::proc_guard
