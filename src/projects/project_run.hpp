#pragma once

// One-off command lines run for a project: a test suite, a build, an install, the project's
// checks. A line runs through "sh -c" in a process group of its own, with no keyboard input and a
// time limit; its output streams to the page while it runs and is kept, bounded, for the answer.
// A run that is stopped or runs out of time ends together with everything it started.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::platform {
class CancelFlag;
}
namespace talvoria::shell {
class Channel;
}

namespace talvoria::project_run {

namespace fs = std::filesystem;

inline constexpr std::size_t k_output_cap = 1'048'576;
inline constexpr std::size_t k_kept_half = k_output_cap / 2;
inline constexpr std::size_t k_piece_size = 8192;
inline constexpr std::size_t k_longest_command_line = 2000;
inline constexpr std::chrono::seconds k_default_limit{120};
inline constexpr std::chrono::seconds k_longest_limit{600};

// The result of one command line.
struct Ran {
    // The exit code when the command ended by itself; none when a signal ended it, or it timed
    // out or was stopped.
    std::optional<std::int32_t> exit_code{};
    std::string output{};
    double seconds = 0;
    bool timed_out = false;
    bool stopped = false;
    // More output came than the cap keeps: the middle is missing.
    bool cut = false;
};
void to_json(platform::Json& out, const Ran& ran);

// The process that runs `line`: "sh" with "-c" and the line, leading a process group of its own
// so that the whole group can be ended at once, with no input, both output streams piped and the
// process killed if it is dropped. The caller adds the working folder and the environment.
struct ShellProcess {
    platform::Command command;
    platform::ProcessGroup group = platform::ProcessGroup::New;
};
ShellProcess shell(std::string_view line);

// Starts the process; a failure is "The command couldn't start: {}" with the reason.
Result<platform::Process> start(const ShellProcess& process);

// The output a run keeps: everything up to the cap; past it, the first and the latest half of
// the cap, joined without a marker.
class OutputBuffer {
public:
    void add(std::string_view piece);
    bool cut() const { return m_cut; }
    // The kept bytes in order.
    std::string bytes() const;

private:
    // Until the cap is passed, the bytes in order. After that, the first half followed by a ring
    // of the latest half whose oldest byte is at `m_ring_start`, so that an append copies no more
    // than the piece itself.
    std::string m_bytes;
    std::size_t m_ring_start = 0;
    bool m_cut = false;
};

// The time limit of a run: 120 seconds when none is given, at most 600.
std::chrono::seconds limit_of(std::optional<std::uint64_t> seconds);

// Runs one command line in `folder` and answers how it ended; fails only when the line is not
// one command line or the shell cannot start. Every piece of output goes to `on_output` as text,
// with a character cut between two reads carried to the next piece of its stream; the run never
// waits for the page, which gets the head and the latest tail of what it lagged behind. Ends at the
// command's end, at `limit`, or when `cancel` is set or closed; the two last end the command's
// whole process group.
platform::Task<Result<Ran>> run_with(const fs::path& folder, std::string_view line,
                                     std::chrono::milliseconds limit,
                                     const platform::CancelFlag& cancel,
                                     const shell::Channel& on_output,
                                     std::vector<std::pair<std::string, std::string>> extra);

}  // namespace talvoria::project_run
