#pragma once

// The start of a child program: one new process that shares this one's memory until it runs its
// program (as vfork does), and in between makes only system calls: its process group, its
// standard streams, its working folder, the descriptor limit and the file mode mask it starts
// with, default signal handling, then the program. No other program runs in between, so the
// child's "$0" is what it was given and a program named relative to the working folder starts.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace talvoria::platform {

enum class ProcessGroup {
    Inherit,  // the child stays in the application's process group
    New,      // the child leads a new process group whose id is its process id
    // The child leads a new session, and so a new process group, with no controlling terminal.
    // For shells that would otherwise try to take over the terminal the application was started
    // from.
    NewSession,
};

struct ChildStart {
    // The file to run (a path; a relative one is found from the working folder) and the
    // arguments it gets, its own name first.
    std::string file{};
    std::vector<std::string> argv{};
    // Every variable of the child's environment, "NAME=value".
    std::vector<std::string> environment{};
    // The descriptor that becomes each standard stream, or -1 for the application's own. They
    // must be 3 or more, so that setting up one stream never closes the source of another.
    std::array<int, 3> streams{-1, -1, -1};
    // A terminal device that becomes all three streams and the controlling terminal of the new
    // session (ProcessGroup::NewSession only), in place of `streams`.
    std::optional<std::string> terminal{};
    std::optional<std::string> working_folder{};
    ProcessGroup group = ProcessGroup::Inherit;
};

// Starts `start` and answers the child's process id. When the program cannot run, the child ends
// before it would have run it and the answer is the system's error number of the step that failed.
struct StartFailure {
    int error_number = 0;
};
std::variant<pid_t, StartFailure> start_child(const ChildStart& start);

// What a child sets up for itself before its program when something else starts it (GLib's
// launch of a desktop handler runs this between its fork and its exec): the descriptor limit and
// the file mode mask that the application's children start with. Makes only system calls.
void set_up_child_limits();

// The soft limit of open descriptors that every child starts with: the one this program started
// with, recorded before it raised its own for its listeners (platform/listener.hpp). Programs
// written for the usual limit must not inherit the raised one (a program using select() aborts on
// a descriptor past 1024). Until it is recorded, children get this program's own limit.
void keep_descriptor_limit_for_children(std::uint64_t soft);

// The soft descriptor limit a child must be given when it differs from this process's own.
std::optional<std::uint64_t> childrens_descriptor_limit();

// Gives this process back the soft limit and the file mode mask that its children start with,
// for a program image that replaces it (a restart), which sets both again itself; answers whether
// the descriptor limit was changed.
bool put_back_child_limits();

}  // namespace talvoria::platform
