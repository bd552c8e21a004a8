#pragma once

// What the program keeps of the memory it used only while starting. Start-up builds and frees far
// more than an idle window needs, and the C library's allocator keeps the freed heap pages until
// something asks for them back.

namespace talvoria::platform {

// Caps the C library's allocator at one arena per processor this program may run on. Without a
// cap every thread that allocates may get an arena of its own (up to eight per core), and each
// keeps the pages freed in it; threads beyond the processors' number cannot allocate at the same
// moment anyway. Call it before the program starts its first thread.
void limit_allocator_arenas();

// Gives back the allocator's free pages that start-up left behind; answers whether there were
// any. Blocks for a few milliseconds.
bool release_start_up_memory();

}  // namespace talvoria::platform
