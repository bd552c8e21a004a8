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
    if (text.size() + character_text.size() + 2 > k_pdf_text_bytes)
        too_long = true;
    if (too_long)
        return;
    auto [a, b, c, d, e, f] = matrix;
    double size = std::sqrt(std::fabs(font_size * (a + c) * font_size * (b + d)));
    double x = e;
    double y = page_height - f;
    if (first_of_word) {
        double drop = std::fabs(y - last_y);
        if (drop > 1.5 * size)
            text += '\n';
        // A move down and back to the left starts a line even below the paragraph threshold.
        if (x < last_end && drop > 0.5 * size)
            text += '\n';
        if (x > last_end + 0.2 * size)
            text += ' ';
    }
    text.append(character_text);
    first_of_word = false;
    last_end = x + width * size;
    last_y = y;
}

void PdfText::end_page() {
    if (!too_long)
        text += '\f';
}

}  // namespace talvoria::attachments
