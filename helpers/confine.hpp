#pragma once

// The bounds every helper program sets on itself before it touches what it was given. A helper
// runs a library over bytes or statements that someone else chose, and a file of a few kilobytes
// can ask such a library for gigabytes or for a loop without end. The application stops a helper
// at its time limit and reads no more than it needs of its answer; these bounds make sure that
// until then the helper cannot take the machine's memory, processor or disk either.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace talvoria::helpers {

struct Bounds {
    // The most address space the program may map, its libraries and their heaps included. An
    // allocation past it fails as it would on a full machine. No bound when 0.
    std::uint64_t address_space = 0;
    // The most processor time it may use, in seconds; past it the kernel ends the program. No
    // bound when 0.
    std::uint64_t processor_seconds = 0;
    // The longest file it may write, when it is bounded.
    std::optional<std::uint64_t> file_bytes;
};

inline void set_limit(int resource, std::uint64_t value) {
    rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    // A limit that cannot be set leaves the others and the application's deadline in force.
    (void)setrlimit(resource, &limit);
}

// The address space the program holds now, from the kernel's count of its mapped pages.
inline std::uint64_t mapped_bytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file)
        return 0;
    unsigned long long pages = 0;
    int read = std::fscanf(file, "%llu", &pages);
    std::fclose(file);
    return read == 1 ? pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Ends the program with the application, and bounds what it may take from now on.
inline void confine(const Bounds& bounds) {
    // The application reads the answer or ends this program; if the application itself ends
    // first, so does this program.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1)
        _exit(1);
    if (bounds.address_space > 0)
        set_limit(RLIMIT_AS, bounds.address_space);
    if (bounds.processor_seconds > 0)
        set_limit(RLIMIT_CPU, bounds.processor_seconds);
    if (bounds.file_bytes)
        set_limit(RLIMIT_FSIZE, *bounds.file_bytes);
    set_limit(RLIMIT_CORE, 0);
    // A file at its size limit then fails as a write, which the program reports.
    signal(SIGXFSZ, SIG_IGN);
}

// What a reader program may take besides the file it was given. The application hands each
// reader a file of a known largest size, so the reader's bound is what it holds of the file and
// this working room: enough for a real document's text or a workbook's cells, far from the
// gigabytes a file built to inflate would ask for.
inline constexpr std::uint64_t k_reader_working_bytes = 512ull * 1024 * 1024;
// Processor time: the application stops a reader well before this; the bound holds a reader whose
// application is gone or blocked.
inline constexpr std::uint64_t k_reader_processor_seconds = 60;

// Standard input to its end, held in a string of its own size.
inline std::string read_all_input() {
    std::string input;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
        if (count == 0)
            break;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        input.append(buffer, static_cast<std::size_t>(count));
    }
    input.shrink_to_fit();
    return input;
}

// A reader program's input, read under the bound on processor time. The bounds that depend on
// the input are set once it is held: memory to what the input holds and the working room, and
// files (a reader that hands its library a copy of the input) to the input's size.
inline std::string confined_reader_input() {
    confine({0, k_reader_processor_seconds, std::nullopt});
    auto before = mapped_bytes();
    auto input = read_all_input();
    set_limit(RLIMIT_AS, before + input.size() + k_reader_working_bytes);
    set_limit(RLIMIT_FSIZE, input.size());
    return input;
}

}  // namespace talvoria::helpers
