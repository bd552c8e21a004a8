// Zip archives as users attach them: the entry list, each entry inflated, the text of Word and
// PowerPoint files, and the size check of zip-based workbooks, over memory and over a stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>

#include "documents/attachments.hpp"
#include "fuzz/fuzz_target.hpp"

TALVORIA_FUZZ_TARGET(zip) {
    using namespace talvoria::attachments;
    std::span<const std::uint8_t> bytes(data, size);
    if (auto archive = ZipArchive::open(bytes)) {
        std::uint64_t budget = k_document_budget;
        for (const auto& name : archive->names()) {
            (void)archive->contains(name);
            (void)unzip_text(*archive, name, budget);
        }
        (void)archive->read("no such entry",
                            [](std::span<const std::uint8_t>) { return ZipArchive::Next::More; });
    }
    (void)office_text(bytes, is_word_part, "w:p");
    (void)office_text(bytes, is_slide_part, "a:p");
    (void)check_workbook_size(bytes);
    std::istringstream stream(std::string(reinterpret_cast<const char*>(data), size));
    (void)check_workbook_size(stream);
    return 0;
}
