#pragma once

// The threads the program starts. A signal handler runs on the stack of the thread that took the
// signal, so on a thread whose stack has overflowed the crash hook's handler cannot run at all and
// the crash leaves no record. Every thread of the program's own therefore runs its work with a
// stack of its own for signal handlers: start_thread gives it one, and a thread made some other
// way (pthread_create with a larger stack) makes a SignalStack first thing.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>

namespace talvoria::platform {

// The room of one thread's signal stack: the crash hook walks and names the stack's frames there.
inline constexpr std::size_t k_signal_stack_size = 256 * 1024;

// Gives the calling thread an alternate signal stack until it ends, unless the thread has one
// already (the sanitizers give one to every thread they know), and takes it away again when it
// ends. It must end on the thread that made it, before the thread does.
class SignalStack {
public:
    SignalStack();
    ~SignalStack();
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

private:
    // None when the thread kept the stack it had, or the system refused this one.
    std::unique_ptr<char[]> m_stack;
};

// How many processors this program may run on (its affinity, within the CPU time its control
// group allows), at most `at_most`; 4, within that bound, when the system does not say. For work
// split over a few threads of its own.
unsigned usable_processors(unsigned at_most);

// How many processors this program may run on (its affinity); none when the system does not say.
unsigned allowed_processors();

// The threads that number-crunching work such as a local model's engine should run: one for each
// physical core among the processors this program may run on, within the CPU time its control
// group allows; at least 1. Two threads on the two halves of one core only slow each other down.
unsigned compute_threads();

// compute_threads read from the files below `root` (its /proc and /sys), for the processors
// numbered in `allowed`.
unsigned compute_threads_in(const std::filesystem::path& root, std::span<const unsigned> allowed);

// The whole processors' worth of CPU time that the control groups of this program allow, rounded
// up, read from the files below `root`; none when no limit is set or none can be read.
std::optional<unsigned> cpu_quota(const std::filesystem::path& root);

// The most threads that the spread of one import's work takes (its text's parse, its columns'
// typing and counting), however many processors there are.
inline constexpr unsigned k_most_spread_threads = 8;

// Runs `work` for each index below `count`, spread over up to `at_most` threads, this one among
// them: each takes the next index not yet taken. Returns once every index is done.
void run_spread(std::size_t count, unsigned at_most, const std::function<void(std::size_t)>& work);

// A new thread that runs `work` with a SignalStack of its own.
template <typename F>
std::thread start_thread(F work) {
    return std::thread([work = std::move(work)]() mutable {
        const SignalStack signal_stack;
        work();
    });
}

}  // namespace talvoria::platform
