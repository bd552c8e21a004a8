// Word 97-2003 documents as users attach them: the compound file, the piece table of the main
// document and of each document embedded in it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "documents/attachments.hpp"
#include "fuzz/fuzz_target.hpp"

TALVORIA_FUZZ_TARGET(word97) {
    (void)talvoria::attachments::word97_text(std::span<const std::uint8_t>(data, size));
    return 0;
}
