// A program that installs the crash hook in a data folder and then fails in the way its second
// argument names, so that tests see what the hook leaves behind and how the program ends:
//
//   talvoria-crashing-program DATA_FOLDER start | survive | throw | long-message | abort | null |
//                                         overflow-on-worker | overflow-on-blocking-pool |
//                                         overflow-on-own-thread
//
// "start" only installs the hook and exits normally; "survive" records a failure that the program
// survives (as the command boundary does) and exits normally too. The "overflow-on-…" kinds run
// out of stack on a thread that the program starts the way the app starts its threads: a worker
// of the runtime, a thread of its blocking pool, or a thread of its own.

#include <pthread.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "account/crash_capture.hpp"
#include "platform/runtime.hpp"
#include "platform/threads.hpp"

namespace {

// Each call keeps a buffer that the next call's result is added to, so that the calls can be
// neither folded into a loop nor left out; the stack runs out long before the depth's limit.
int recurse(int depth) {
    volatile char buffer[1024];
    buffer[0] = static_cast<char>(depth);
    if (depth == std::numeric_limits<int>::max())
        return buffer[0];
    return recurse(depth + 1) + buffer[0];
}

// Names the calling thread, so that the record shows which thread failed, and overflows its stack.
int overflow() {
    pthread_setname_np(pthread_self(), "overflowing");
    return recurse(0);
}

[[noreturn]] void overflow_on_thread(std::string_view kind) {
    talvoria::platform::Runtime runtime(1, 1);
    if (kind == "overflow-on-worker") {
        runtime.post([] { (void)overflow(); });
    } else if (kind == "overflow-on-blocking-pool") {
        runtime.spawn([&runtime]() -> talvoria::platform::Task<void> {
            auto overflowing = runtime.blocking([] { return overflow(); });
            (void)co_await std::move(overflowing);
        }());
    } else {
        talvoria::platform::start_thread([] { (void)overflow(); }).detach();
    }
    // The overflow ends the program; this thread only waits for it.
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Builds the message at run time, so that nothing about the failure is known when compiling.
std::string long_message() {
    std::string message;
    // Three-byte characters throughout: wherever the limit falls, it falls inside one two times
    // in three.
    while (message.size() < 70'000)
        message += "\xE2\x82\xAC";  // the euro sign
    return message;
}

[[noreturn]] void fail_with(std::string_view kind) {
    if (kind == "throw")
        throw std::runtime_error("the checksum did not match");
    if (kind == "long-message")
        throw std::length_error(long_message());
    if (kind == "abort")
        std::abort();
    if (kind.starts_with("overflow-on-"))
        overflow_on_thread(kind);
    if (kind == "null") {
        // The address comes from outside the compiler's view, so the store really happens.
        auto* target = reinterpret_cast<volatile int*>(std::strtoul("0", nullptr, 10));
        *target = 1;
    }
    std::fprintf(stderr, "unknown failure %s\n", std::string(kind).c_str());
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: %s DATA_FOLDER start|survive|throw|long-message|abort|null|"
                     "overflow-on-worker|overflow-on-blocking-pool|overflow-on-own-thread\n",
                     argv[0]);
        return 2;
    }
    // No core files: a test that makes the program crash should not fill the disk.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    pthread_setname_np(pthread_self(), "crash-worker");
    std::filesystem::path data_folder = argv[1];
    talvoria::feedback::FeedbackFiles::start(data_folder / "logs", data_folder);
    std::string_view kind = argv[2];
    if (kind == "start")
        return 0;
    if (kind == "survive") {
        talvoria::feedback::record_survived_failure(
            "command take_numbers", "command take_numbers failed unexpectedly: no numbers");
        return 0;
    }
    fail_with(kind);
}
