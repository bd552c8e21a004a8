#include "platform/memory.hpp"

#include <malloc.h>

#include "platform/threads.hpp"

namespace talvoria::platform {

namespace {

// The most arenas worth having: more processors than this are rare on a desktop, and a thread
// beyond the arenas' number shares one.
constexpr unsigned k_most_arenas = 64;

}  // namespace

void limit_allocator_arenas() {
    mallopt(M_ARENA_MAX, static_cast<int>(usable_processors(k_most_arenas)));
}

bool release_start_up_memory() {
    return malloc_trim(0) != 0;
}

}  // namespace talvoria::platform
