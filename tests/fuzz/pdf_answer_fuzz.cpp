// The PDF reader program's answer as the application reads it: a damaged or hostile file may make
// the program print anything before it ends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "documents/attachments.hpp"
#include "fuzz/fuzz_target.hpp"

TALVORIA_FUZZ_TARGET(pdf_answer) {
    (void)talvoria::attachments::pdf_answer(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
