#pragma once

// Crash capture: the crash marker that a fatal failure leaves in the data folder, and the pending
// crash that the next start makes of it for the page to offer in a report.
//
// The hook covers an uncaught exception (through std::set_terminate) and the fatal signals
// SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. Each writes the crash text
//
//     Talvoria/0.3.0 linux
//     thread: {the failing thread's name, or "unnamed"}
//     at: {where it failed}
//     {what failed}
//
//     {the stack, one frame per line}
//
// cut to at most 65,536 bytes at a character boundary, and then hands the failure to whatever
// handled it before, so the program ends as it would have without the hook. A signal handler may
// only do what is safe inside one: the text is rendered into a buffer prepared at start and the
// marker is written with open, write and close alone.
//
// The handlers run on an alternate signal stack, so that a thread whose stack overflowed can still
// run them: the starting thread's is made here, and every thread the program starts makes its own
// (platform/threads.hpp).
//
// This file depends on nothing of the program but the C and C++ libraries, Boost.Stacktrace and
// that signal stack, so that a test program can carry it outside the sanitizers, whose own
// handlers would otherwise be the ones it hands the failure to.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvoria::feedback {

inline constexpr const char* k_crash_marker_name = "last-crash.txt";
inline constexpr const char* k_pending_crash_name = "pending-crash.txt";

// The longest crash text, in bytes.
inline constexpr std::size_t k_crash_text_limit = 65'536;

// The paths the feedback commands work with, made once during setup.
class FeedbackFiles {
public:
    // Names the paths only: nothing is moved and no hook is installed.
    FeedbackFiles(std::filesystem::path log_folder, const std::filesystem::path& data_folder);

    // Names the crash files in `data_folder`, moves a crash marker that an earlier run left
    // behind to the pending crash (replacing an older one; without a marker the pending crash
    // stays as it is), and installs the crash hook.
    static FeedbackFiles start(std::filesystem::path log_folder,
                               const std::filesystem::path& data_folder);

    const std::filesystem::path& log_folder() const { return m_log_folder; }
    const std::filesystem::path& crash_marker() const { return m_crash_marker; }
    const std::filesystem::path& pending_crash() const { return m_pending_crash; }

private:
    std::filesystem::path m_log_folder;
    std::filesystem::path m_crash_marker;
    std::filesystem::path m_pending_crash;
};

// The crash text's template filled in: the product and system line, "thread: ", "at: ", the
// description, an empty line and the stack.
std::string crash_text(std::string_view thread, std::string_view at, std::string_view description,
                       std::string_view stack);

// The length of the longest start of `text` that is at most `limit` bytes long and does not end
// inside a character. Safe inside a signal handler.
std::size_t whole_characters_within(std::string_view text, std::size_t limit);

// Writes a failure that the program survives (an exception that escaped a command) to the crash
// marker, with the calling thread's name and stack. Does nothing before the hook is installed.
void record_survived_failure(std::string_view at, std::string_view description);

}  // namespace talvoria::feedback
