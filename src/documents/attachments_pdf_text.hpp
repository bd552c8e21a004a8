#pragma once

// The collector that lays out the characters of PDF pages into lines of text. It knows nothing of
// the PDF reader that drives it, so that the small reader program and the application share it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvoria::attachments {

// The most text a PDF may give: far more than the text of any real document of the largest size
// that is read. A file that draws its text over and over (a form that shows a form a million times)
// stops being collected there and is refused.
inline constexpr std::size_t k_pdf_text_bytes = 256u * 1024 * 1024;

struct PdfText {
    std::string text;
    bool too_long = false;  // the text passed `k_pdf_text_bytes`; what follows was dropped
    double page_height = 0;
    double last_end = 0;  // x where the previous character ended
    double last_y = 0;    // y of the previous character, measured from the top of the page
    std::uint32_t pages = 0;
    bool first_of_word = false;

    // The page's media box, lower and upper y.
    void begin_page(double lower_y, double upper_y);
    // Each string that a text-showing operator shows begins a word.
    void begin_word();
    // `matrix`: the text rendering matrix [a b c d e f] without the font size; `width`: the
    // glyph's advance per unit of font size; `font_size`: the size the text state sets.
    void character(const std::array<double, 6>& matrix, double width, double font_size,
                   std::string_view character_text);
    // Ends the page with a form feed.
    void end_page();
};

}  // namespace talvoria::attachments
