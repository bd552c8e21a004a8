#include "platform/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/threads.hpp"

namespace talvoria::platform {

namespace {

// The most arenas worth having: more processors than this are rare on a desktop, and a thread
// beyond the arenas' number shares one.
constexpr unsigned k_most_arenas = 64;

struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::size_t resident = 0;
    std::size_t written = 0;
};

std::size_t kilobytes_field(std::string_view line) {
    std::size_t value = 0;
    auto digits = line.find_first_of("0123456789");
    if (digits != std::string_view::npos)
        std::from_chars(line.data() + digits, line.data() + line.size(), value);
    return value * 1024;
}

// The read-only mappings of the program's file (its code, and the data that relocation never
// writes), with their resident and privately written bytes.
std::vector<Mapping> program_mappings() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error).string();
    std::vector<Mapping> mappings;
    if (error)
        return mappings;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Mapping* current = nullptr;
    while (std::getline(smaps, line)) {
        std::string_view view = line;
        auto space = view.find(' ');
        if (space != std::string_view::npos && view.substr(0, space).find('-') != view.npos) {
            // "start-end perms offset device inode path"
            current = nullptr;
            auto perms = view.substr(space + 1, 4);
            if (!view.ends_with(program) || (perms != "r--p" && perms != "r-xp"))
                continue;
            Mapping mapping;
            auto dash = view.find('-');
            std::from_chars(view.data(), view.data() + dash, mapping.start, 16);
            std::from_chars(view.data() + dash + 1, view.data() + space, mapping.end, 16);
            current = &mappings.emplace_back(mapping);
        } else if (current != nullptr && view.starts_with("Rss:")) {
            current->resident = kilobytes_field(view);
        } else if (current != nullptr && view.starts_with("Anonymous:")) {
            current->written = kilobytes_field(view);
        }
    }
    return mappings;
}

}  // namespace

void limit_allocator_arenas() {
    mallopt(M_ARENA_MAX, static_cast<int>(usable_processors(k_most_arenas)));
}

ReleasedMemory release_start_up_memory() {
    ReleasedMemory released;
    released.heap_trimmed = malloc_trim(0) != 0;
    for (const auto& mapping : program_mappings()) {
        // A page written in a private mapping exists only in this process: dropping it would
        // bring back the file's bytes in its place.
        if (mapping.written != 0 || mapping.resident == 0)
            continue;
        if (madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start,
                    MADV_DONTNEED) == 0) {
            released.program_bytes += mapping.resident;
        }
    }
    return released;
}

}  // namespace talvoria::platform
