#pragma once

// PDF files drawn with cairo for the tests of the PDF readers: pages of words at known places.

#include <cairo-pdf.h>
#include <cairo.h>

#include <functional>
#include <string>
#include <vector>

namespace talvoria::testing {

inline constexpr double k_pdf_font_size = 10;

using PdfPage = std::function<void(cairo_t*)>;

// A PDF drawn by cairo, one call of `draw` per page (an empty function leaves the page blank).
inline std::string pdf_of(const std::vector<PdfPage>& pages) {
    std::string out;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(
        [](void* data, const unsigned char* bytes, unsigned int length) {
            static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(bytes), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out, 300, 400);
    cairo_t* context = cairo_create(surface);
    cairo_select_font_face(context, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                           CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(context, k_pdf_font_size);
    for (const auto& draw : pages) {
        if (draw)
            draw(context);
        cairo_show_page(context);
    }
    cairo_destroy(context);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return out;
}

// A page with `text` written on one line near its top left corner.
inline PdfPage pdf_words(std::string text) {
    return [text](cairo_t* context) {
        cairo_move_to(context, 20, 40);
        cairo_show_text(context, text.c_str());
    };
}

}  // namespace talvoria::testing
