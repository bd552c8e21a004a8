#include "platform/process.hpp"
#include "projects/project_git.hpp"
#include "projects/projects.hpp"

namespace talvoria::project_git {

platform::Task<Status> project_terminal(store::Db& db, std::string id) {
    const std::filesystem::path root = CO_TRY(projects::root_of(db, id));
    // Debian names the installed terminal program through this alternative. The terminal is the
    // user's from now on: it outlives the application and keeps none of its streams.
    platform::Command command{
        .argv = {"x-terminal-emulator"},
        .working_folder = root,
        .input = platform::Stdio::Null,
        .output = platform::Stdio::Null,
        .errors = platform::Stdio::Null,
        .when_dropped = platform::WhenDropped::KeepRunning,
    };
    auto started = platform::spawn(command, platform::ProcessGroup::NewSession);
    if (!started.ok()) {
        co_return fail("Terminal couldn't open: {}",
                       platform::start_failure_reason(started.error().message));
    }
    co_return ok();
}

}  // namespace talvoria::project_git
