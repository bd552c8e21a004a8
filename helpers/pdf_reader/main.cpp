// The PDF reader program: the file's bytes on standard input, its text on standard output.
//
// The application never runs the PDF library itself. A damaged or hostile file can crash the
// library, and a crash cannot be caught inside a process: in the application it would end every
// answer being written. Here it ends only this program, which the application then reports.
//
// Arguments: the most characters of text the caller can use, after which the reading stops, and
// the most bytes of text, past which the file is refused; without them, only the program's own
// bound on text holds.
//
// Output: "ok {pages}\n" and the text (pages ended by form feeds), "cut {pages}\n" and the text
// when the reading stopped at the caller's characters, or "error\n" and the library's error text.
// The library's own messages go to standard error, which the application logs.

#include <cstdlib>
#include <iostream>

#include "confine.hpp"
#include "pdf_reader/pdf_reading.hpp"

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    auto bytes = talvoria::helpers::confined_reader_input();
    talvoria::attachments::PdfBounds bounds;
    // The characters the caller can use, and the most bytes of text before the file is refused.
    if (argc > 2) {
        bounds.characters = std::strtoull(argv[1], nullptr, 10);
        bounds.bytes = std::strtoull(argv[2], nullptr, 10);
    }
    talvoria::attachments::start_pdf_library();
    talvoria::attachments::read_pdf(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, bounds, std::cout);
    std::cout.flush();
    return std::cout ? 0 : 1;
}
