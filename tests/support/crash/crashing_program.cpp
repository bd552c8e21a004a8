// A program that installs the crash hook in a data folder and then fails in the way its second
// argument names, so that tests see what the hook leaves behind and how the program ends:
//
//   talvoria-crashing-program DATA_FOLDER start | survive | throw | long-message | abort | null
//
// "start" only installs the hook and exits normally; "survive" records a failure that the program
// survives (as the command boundary does) and exits normally too.

#include <pthread.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "account/crash_capture.hpp"

namespace {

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
        std::fprintf(stderr, "usage: %s DATA_FOLDER start|survive|throw|long-message|abort|null\n",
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
