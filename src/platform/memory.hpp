#pragma once

// What the program keeps of the memory it used only while starting. Start-up builds and frees far
// more than an idle window needs, and the C library's allocator and the kernel keep both the freed
// heap pages and every page of the program's file that start-up touched (with the pages the
// kernel mapped around each of them) until something asks for them back.

#include <cstddef>

namespace talvoria::platform {

// Caps the C library's allocator at one arena per processor this program may run on. Without a
// cap every thread that allocates may get an arena of its own (up to eight per core), and each
// keeps the pages freed in it; threads beyond the processors' number cannot allocate at the same
// moment anyway. Call it before the program starts its first thread.
void limit_allocator_arenas();

struct ReleasedMemory {
    // The resident pages of the program's file given back.
    std::size_t program_bytes = 0;
    // Whether the allocator had free pages to give back.
    bool heap_trimmed = false;
};

// Gives back what start-up left behind: the allocator's free pages, and the resident pages of the
// program's own code and read-only data. Those stay in the kernel's page cache, so code that runs
// again finds its pages there without reading the disk; only the mappings that were never written
// are dropped, so nothing the program wrote is lost. Blocks for a few milliseconds.
ReleasedMemory release_start_up_memory();

}  // namespace talvoria::platform
