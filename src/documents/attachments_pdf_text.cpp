// Kept free of every library but the standard one: the PDF reader program is built from it too.

#include "documents/attachments_pdf_text.hpp"

#include <cmath>

namespace talvoria::attachments {

void PdfText::begin_page(double lower_y, double upper_y) {
    pages += 1;
    page_height = upper_y - lower_y;
}

void PdfText::begin_word() {
    first_of_word = true;
}

void PdfText::character(const std::array<double, 6>& matrix, double width, double font_size,
                        std::string_view character_text) {
    if (stopped())
        return;
    auto [a, b, c, d, e, f] = matrix;
    double size = std::sqrt(std::fabs(font_size * (a + c) * font_size * (b + d)));
    double x = e;
    double y = page_height - f;
    if (first_of_word) {
        double drop = std::fabs(y - last_y);
        if (drop > 1.5 * size)
            add("\n");
        // A move down and back to the left starts a line even below the paragraph threshold.
        if (x < last_end && drop > 0.5 * size)
            add("\n");
        if (x > last_end + 0.2 * size)
            add(" ");
    }
    add(character_text);
    first_of_word = false;
    last_end = x + width * size;
    last_y = y;
}

void PdfText::end_page() {
    add("\f");
}

void PdfText::add(std::string_view piece) {
    if (stopped())
        return;
    if (bounds.characters > 0 && characters >= bounds.characters) {
        cut = true;
        return;
    }
    if (text.size() + piece.size() > bounds.bytes) {
        too_long = true;
        return;
    }
    text.append(piece);
    // Every byte but the continuation bytes of UTF-8 starts a character. The reader program is
    // built from this file without the platform's text functions.
    for (char byte : piece)
        characters +=
            (static_cast<unsigned char>(byte) & 0xC0) != 0x80;  // not UTF-8: no platform code here
}

}  // namespace talvoria::attachments
