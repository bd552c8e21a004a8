#pragma once

// How much memory a piece of work made this process hold at its peak: the kernel's high-water mark
// of the process's resident memory, reset just before the work, less what the process held then.
// The tests of the readers of outside files use it to show that a file built to make a reader keep
// gigabytes does not.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace talvoria::testing {

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in bytes.
inline std::uint64_t process_status_bytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) {
            std::istringstream value(line.substr(field.size()));
            std::uint64_t kib = 0;
            value >> kib;
            return kib * 1024;
        }
    }
    return 0;
}

template <typename Work>
std::uint64_t peak_memory_growth(Work&& work) {
    const std::uint64_t before = process_status_bytes("VmRSS:");
    // Writing 5 sets the high-water mark back to what the process holds now.
    std::ofstream("/proc/self/clear_refs") << "5";
    work();
    const std::uint64_t peak = process_status_bytes("VmHWM:");
    return peak > before ? peak - before : 0;
}

}  // namespace talvoria::testing
