#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/process.hpp"
#include "projects/project_git.hpp"
#include "projects/projects.hpp"

namespace talvoria::project_git {

namespace {

// The terminal programs a Linux desktop usually has, in the order they are tried: Debian's name
// for the one the system chose first, then the terminals of the common desktops, then those that
// many users install themselves, and xterm last, which almost every X system can offer. Each
// opens its first window in the folder it is started in.
constexpr std::string_view k_usual_terminals[] = {
    "x-terminal-emulator",
    "gnome-terminal",
    "kgx",
    "konsole",
    "xfce4-terminal",
    "mate-terminal",
    "lxterminal",
    "qterminal",
    "tilix",
    "terminator",
    "kitty",
    "alacritty",
    "foot",
    "wezterm",
    "xterm",
};

// The programs to try: the user's own choice in $TERMINAL comes before the usual ones.
std::vector<std::string> terminal_candidates() {
    std::vector<std::string> candidates;
    const char* chosen = std::getenv("TERMINAL");
    if (chosen != nullptr && *chosen != '\0')
        candidates.emplace_back(chosen);
    for (std::string_view name : k_usual_terminals) {
        if (candidates.empty() || candidates.front() != name)
            candidates.emplace_back(name);
    }
    return candidates;
}

// The first candidate that is there to run: a name on the PATH, or a path as it is given (whose
// start reports its own fault).
std::optional<std::string> first_present(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        if (candidate.find('/') != std::string::npos || platform::program_on_path(candidate))
            return candidate;
    }
    return std::nullopt;
}

}  // namespace

platform::Task<Status> project_terminal(store::Db& db, std::string id) {
    const std::filesystem::path root = CO_TRY(projects::root_of(db, id));
    const std::vector<std::string> candidates = terminal_candidates();
    const std::optional<std::string> program = first_present(candidates);
    if (!program) {
        co_return fail("Terminal couldn't open: none of these programs was found on the PATH: {}.",
                       fmt::join(candidates, ", "));
    }
    // The terminal is the user's from now on: it outlives the application and keeps none of its
    // streams.
    platform::Command command{
        .argv = {*program},
        .working_folder = root,
        .input = platform::Stdio::Null,
        .output = platform::Stdio::Null,
        .errors = platform::Stdio::Null,
        .when_dropped = platform::WhenDropped::KeepRunning,
    };
    auto started = platform::spawn(command, platform::ProcessGroup::NewSession);
    if (!started.ok()) {
        co_return fail("Terminal couldn't open: {}: {}", *program,
                       platform::start_failure_reason(started.error().message));
    }
    co_return ok();
}

}  // namespace talvoria::project_git
