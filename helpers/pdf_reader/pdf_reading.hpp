#pragma once

// What the PDF reader program does with a file's bytes, apart from its standard input and output.

#include <cstdint>
#include <ostream>
#include <span>

#include "documents/attachments_pdf_text.hpp"

namespace talvoria::attachments {

// Sets up the PDF library for this process and sends its messages to standard error. Call once,
// before the first `read_pdf`.
void start_pdf_library();

// Writes the program's answer for the PDF to `out`: "ok {pages}\n" and the text (pages ended by
// form feeds), "cut {pages}\n" and the text when it reached `bounds.characters`, or "error\n" and
// the library's error text (also when the text passes `bounds.bytes`).
void read_pdf(std::span<const std::uint8_t> bytes, const PdfBounds& bounds, std::ostream& out);

}  // namespace talvoria::attachments
