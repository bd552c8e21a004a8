// The PDF reader program's reading: the library opens the bytes and interprets each page, and the
// collector lays the characters it draws out into lines.

#include "pdf_reader/pdf_reading.hpp"

#include <poppler/Error.h>
#include <poppler/GfxState.h>
#include <poppler/GlobalParams.h>
#include <poppler/OutputDev.h>
#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <string>

#include "documents/attachments_pdf_text.hpp"
#include "platform/encoding.hpp"

namespace talvoria::attachments {

namespace {

// The library's last error message of the current reading.
std::string last_error;
// The library may complain about every object of a damaged file, and the application keeps what
// this program writes on its standard error: the first messages tell what went wrong.
constexpr int k_reported_errors = 100;
int reported_errors = 0;

void report_error(ErrorCategory category, Goffset position, const char* message) {
    (void)category;
    last_error = message;
    if (++reported_errors > k_reported_errors) {
        if (reported_errors == k_reported_errors + 1)
            std::cerr << "poppler: further messages left out\n";
        return;
    }
    std::cerr << "poppler: " << message;
    if (position >= 0)
        std::cerr << " (at byte " << position << ")";
    std::cerr << '\n';
}

// Walks the pages as the library interprets them and hands each character to the collector.
class CollectingOutput : public OutputDev {
public:
    explicit CollectingOutput(PDFDoc& document) : m_document(document) {}

    PdfText collected;

    bool upsideDown() override { return false; }
    bool useDrawChar() override { return true; }
    bool interpretType3Chars() override { return false; }
    bool needNonText() override { return false; }
    // Once nothing more is collected, a form is no longer interpreted: a page can draw a form that
    // draws another a million times, and only the forms themselves would still be walked.
    bool useDrawForm() override { return collected.stopped(); }
    void drawForm(Ref) override {}

    void startPage(int page_number, GfxState*, XRef*) override {
        const PDFRectangle* box = m_document.getPage(page_number)->getMediaBox();
        collected.begin_page(box->y1, box->y2);
    }
    void endPage() override { collected.end_page(); }
    void beginString(GfxState*, const GooString*) override { collected.begin_word(); }

    void drawChar(GfxState* state, double x, double y, double dx, double dy, double, double,
                  CharCode, int, const Unicode* unicode, int unicode_length) override {
        if (collected.stopped())
            return;
        const double* text = state->getTextMat();
        const double* ctm = state->getCTM();
        double scaling = state->getHorizScaling();
        // The text matrix with horizontal scaling, times the current transformation; the
        // position is the glyph's origin (rise included) in device space.
        double a0 = scaling * text[0], b0 = scaling * text[1], c0 = text[2], d0 = text[3];
        std::array<double, 6> matrix = {
            a0 * ctm[0] + b0 * ctm[2],        a0 * ctm[1] + b0 * ctm[3],
            c0 * ctm[0] + d0 * ctm[2],        c0 * ctm[1] + d0 * ctm[3],
            x * ctm[0] + y * ctm[2] + ctm[4], x * ctm[1] + y * ctm[3] + ctm[5],
        };
        double font_size = state->getFontSize();
        double size = std::sqrt(
            std::fabs(font_size * (matrix[0] + matrix[2]) * font_size * (matrix[1] + matrix[3])));
        double advance = std::hypot(dx * ctm[0] + dy * ctm[2], dx * ctm[1] + dy * ctm[3]);
        double width = size > 0 ? advance / size : 0;
        std::string character;
        // A value past U+10FFFF names no character and is left out.
        for (int index = 0; index < unicode_length; ++index) {
            if (unicode[index] <= 0x10FFFF)
                platform::append_utf8(character, unicode[index]);
        }
        collected.character(matrix, width, font_size, character);
    }

private:
    PDFDoc& m_document;
};

std::string open_failure(int code) {
    if (!last_error.empty())
        return last_error;
    switch (code) {
        case errEncrypted:
            return "the file is encrypted";
        case errDamaged:
            return "the file is damaged";
        case errOpenFile:
            return "the file couldn't be opened";
        default:
            return "error code " + std::to_string(code);
    }
}

// Asked by the library between the operations of a page: the page stops once nothing more is
// collected.
bool reading_stopped(void* data) {
    return static_cast<const PdfText*>(data)->stopped();
}

}  // namespace

void start_pdf_library() {
    globalParams = std::make_unique<GlobalParams>();
    setErrorCallback(report_error);
}

void read_pdf(std::span<const std::uint8_t> bytes, const PdfBounds& bounds, std::ostream& out) {
    last_error.clear();
    // The document owns the stream; the stream only borrows the bytes.
    PDFDoc document(new MemStream(reinterpret_cast<const char*>(bytes.data()), 0,
                                  static_cast<Goffset>(bytes.size()), Object(objNull)));
    if (!document.isOk()) {
        out << "error\n" << open_failure(document.getErrorCode());
        return;
    }
    CollectingOutput output(document);
    output.collected.bounds = bounds;
    int pages = document.getNumPages();
    for (int page = 1; page <= pages && !output.collected.stopped(); ++page) {
        document.displayPage(&output, page, 72, 72, 0, true, false, false, reading_stopped,
                             &output.collected);
    }
    const PdfText& collected = output.collected;
    if (collected.too_long) {
        out << "error\nits text is too long to read";
        return;
    }
    // A reading that stopped early still tells how many pages the document has.
    auto count = collected.cut ? static_cast<std::uint32_t>(std::max(pages, 0)) : collected.pages;
    out << (collected.cut ? "cut " : "ok ") << count << '\n' << collected.text;
}

}  // namespace talvoria::attachments
