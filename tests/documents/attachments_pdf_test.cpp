#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "documents/attachments.hpp"
#include "platform/encoding.hpp"
#include "support/pdf_drawing.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::attachments {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

using testing::k_pdf_font_size;
using testing::pdf_of;
using testing::pdf_words;

double advance_of(cairo_t* context, const char* text) {
    cairo_text_extents_t extents;
    cairo_text_extents(context, text, &extents);
    return extents.x_advance;
}

std::span<const std::uint8_t> pdf_bytes(const std::string& text) {
    return platform::as_bytes(text);
}

TEST(Pdf, PagesKeepTheirNumbersAndWordsTheirPlaces) {
    auto three = pdf_of({pdf_words("First page"), {}, pdf_words("Third page")});
    auto one = pdf_of({pdf_words("Only page")});
    // Runs on one baseline: the gap before "cd" is just under a fifth of the font size, the gap
    // before "ef" just over; "gh" starts more than one and a half sizes lower and back at the
    // left, which gives two line breaks.
    auto runs = pdf_of({[](cairo_t* context) {
        double x = 20;
        auto run = [&](const char* text, double gap, double y) {
            x += gap;
            cairo_move_to(context, x, y);
            cairo_show_text(context, text);
            // A change of colour closes cairo's run of glyphs, so each call is a string of its own.
            cairo_set_source_rgb(context, gap / 10, 0, 0);
            x += advance_of(context, text);
        };
        run("ab", 0, 40);
        run("cd", 0.19 * k_pdf_font_size, 40);
        run("ef", 0.21 * k_pdf_font_size, 40);
        x = 20;
        run("gh", 0, 40 + 1.6 * k_pdf_font_size);
    }});

    struct Case {
        std::string name;
        std::string bytes;
        std::string text;
        std::uint32_t pages;
    };
    // The first character of a document is measured against the top left corner, so the text
    // starts with a line break and a space; on later pages against the last character before.
    const Case cases[] = {
        {"three pages", three, "[Page 1]\n\n First page\n\n[Page 3]\nThird page", 3},
        {"one page", one, "\n Only page", 1},
        {"runs", runs, "\n abcd ef\n\ngh", 1},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.name);
        auto text = pdf_text(pdf_bytes(expected.bytes));
        ASSERT_TRUE(text.ok()) << text.error().message;
        EXPECT_EQ(text->text, expected.text);
        EXPECT_EQ(text->pages, expected.pages);
    }

    // Each page's own text, untouched: the first still starts with its line break and space.
    auto pages = pdf_pages(pdf_bytes(pdf_of({pdf_words("One"), {}, pdf_words("Three")})));
    ASSERT_TRUE(pages.ok()) << pages.error().message;
    EXPECT_EQ(*pages, (std::vector<std::string>{"\n One", "", "Three"}));
}

// A file that draws its text over and over gives its text until the collector's limit, and then
// nothing more: the reader program then answers that the text is too long.
TEST(Pdf, TextPastTheLimitIsDroppedAndMarked) {
    PdfText collected;
    collected.begin_page(0, 800);
    const std::string piece(1 << 20, 'a');
    const std::array<double, 6> matrix = {1, 0, 0, 1, 10, 700};
    for (std::size_t drawn = 0; drawn < 2 * k_pdf_text_bytes / piece.size(); ++drawn)
        collected.character(matrix, 1, 12, piece);
    collected.end_page();
    EXPECT_TRUE(collected.too_long);
    EXPECT_LE(collected.text.size(), k_pdf_text_bytes);
    EXPECT_GE(collected.text.size(), k_pdf_text_bytes - 2 * piece.size());
    EXPECT_FALSE(collected.text.ends_with('\f'));
}

TEST(Pdf, FailuresOfTheReaderBecomeSentences) {
    TempFolder folder;
    auto one = pdf_of({pdf_words("Only page")});
    auto picture = pdf_of({[](cairo_t* context) {
        cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 16, 16);
        cairo_set_source_surface(context, image, 10, 10);
        cairo_paint(context);
        cairo_surface_destroy(image);
    }});
    std::ofstream(folder / "scan.pdf", std::ios::binary) << picture;
    std::ofstream(folder / "letter.PDF", std::ios::binary) << one;

    auto scanned = read(folder / "scan.pdf");
    EXPECT_EQ(scanned.error,
              "This PDF has no text (probably scanned pages): take screenshots of the pages and "
              "attach those for a vision model.");
    EXPECT_FALSE(scanned.pages.has_value());
    auto letter = read(folder / "letter.PDF");
    EXPECT_EQ(letter.text, "\n Only page");
    EXPECT_EQ(letter.pages, 1);

    auto truncated = pdf_raw(pdf_bytes(one.substr(0, 40)));
    ASSERT_FALSE(truncated.ok());
    EXPECT_TRUE(truncated.error().message.starts_with("Couldn't read this PDF: "))
        << truncated.error().message;
    EXPECT_GT(truncated.error().message.size(), std::string("Couldn't read this PDF: ").size());

    // A reader that crashes, and one that is not there at all.
    auto crashing = folder / "crashing-reader";
    std::ofstream(crashing) << "#!/bin/sh\ncat >/dev/null\nkill -SEGV $$\n";
    fs::permissions(crashing, fs::perms::owner_all);
    // A reader that never finishes, as on a file built to make it loop, is stopped at its limit.
    auto stalling = folder / "stalling-reader";
    std::ofstream(stalling) << "#!/bin/sh\ncat >/dev/null\nexec sleep 600\n";
    fs::permissions(stalling, fs::perms::owner_all);
    for (const auto& reader : {crashing, folder / "missing-reader", stalling}) {
        SCOPED_TRACE(reader.string());
        auto crashed = pdf_raw(pdf_bytes(one), reader, std::chrono::milliseconds(300));
        ASSERT_FALSE(crashed.ok());
        EXPECT_EQ(crashed.error().message, "Couldn't read this PDF (unusual format).");
    }
}

}  // namespace
}  // namespace talvoria::attachments
