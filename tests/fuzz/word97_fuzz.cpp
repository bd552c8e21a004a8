// Word 97-2003 documents as users attach them: the compound file, the piece table of the main
// document and of each document embedded in it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "documents/attachments.hpp"
#include "fuzz/fuzz_target.hpp"

#ifdef TALVORIA_LIBFUZZER
// libgsf loses some of its own allocations while it opens certain damaged compound files, though
// the reader releases the file and every error it is given; those leaks are the library's. Their
// stacks are walked in full, so that they show the library and nothing of ours is passed over.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgsf-1.so\n";
}
#endif

TALVORIA_FUZZ_TARGET(word97) {
    (void)talvoria::attachments::word97_text(std::span<const std::uint8_t>(data, size));
    return 0;
}
