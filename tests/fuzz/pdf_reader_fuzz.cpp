// PDF files as the PDF reader program reads them: the library opens the bytes and the collector
// lays out every character the pages draw. The answer must always be one the application reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <sstream>

#include "documents/attachments.hpp"
#include "fuzz/fuzz_target.hpp"
#include "pdf_reader/pdf_reading.hpp"
#include "platform/encoding.hpp"

TALVORIA_FUZZ_TARGET(pdf_reader) {
    using namespace talvoria;
    [[maybe_unused]] static const bool started = [] {
        attachments::start_pdf_library();
        return true;
    }();
    std::ostringstream answer;
    attachments::read_pdf(std::span<const std::uint8_t>(data, size), attachments::PdfBounds(),
                          answer);
    auto read = attachments::pdf_answer(answer.str());
    // Text the reader lays out is always UTF-8, whatever the file's fonts map their codes to.
    if (read && !platform::is_valid_utf8(read->text))
        std::abort();
    return 0;
}
