// The PDF reader program: the file's bytes on standard input, its text on standard output.
//
// The application never runs the PDF library itself. A damaged or hostile file can crash the
// library, and a crash cannot be caught inside a process: in the application it would end every
// answer being written. Here it ends only this program, which the application then reports.
//
// Output: "ok {pages}\n" and the text (pages ended by form feeds), or "error\n" and the library's
// error text. The library's own messages go to standard error, which the application logs.

#include <iostream>
#include <iterator>
#include <vector>

#include "pdf_reader/pdf_reading.hpp"

int main() {
    std::ios::sync_with_stdio(false);
    std::vector<char> bytes((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
    talvoria::attachments::start_pdf_library();
    std::cout << talvoria::attachments::read_pdf(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    std::cout.flush();
    return std::cout ? 0 : 1;
}
