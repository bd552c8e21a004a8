#pragma once

// What the PDF reader program does with a file's bytes, apart from its standard input and output.

#include <cstdint>
#include <span>
#include <string>

namespace talvoria::attachments {

// Sets up the PDF library for this process and sends its messages to standard error. Call once,
// before the first `read_pdf`.
void start_pdf_library();

// The program's answer for the PDF: "ok {pages}\n" and the text (pages ended by form feeds), or
// "error\n" and the library's error text.
std::string read_pdf(std::span<const std::uint8_t> bytes);

}  // namespace talvoria::attachments
