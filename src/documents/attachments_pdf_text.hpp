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

// What a reading of a PDF collects: at most `characters` characters, which is all its caller can
// use (the reading then stops, and the text is marked cut), and at most `bytes` bytes of text, past
// which the file is refused. No bound on characters when it is 0.
struct PdfBounds {
    std::uint64_t characters = 0;
    std::uint64_t bytes = k_pdf_text_bytes;
};

struct PdfText {
    PdfBounds bounds;
    std::string text;
    std::uint64_t characters = 0;
    bool too_long = false;  // the text passed `bounds.bytes`; what follows was dropped
    bool cut = false;       // the text holds `bounds.characters`; what follows was not collected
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

    // Whether nothing more will be collected, so that the reading can stop.
    bool stopped() const { return too_long || cut; }

private:
    // Adds `piece` unless the text is stopped, and stops it at its bounds.
    void add(std::string_view piece);
};

}  // namespace talvoria::attachments
