/*
 * Checks how files become attachments: `read` picks a way of reading, and gives text, a picture as
 * a data address, or one sentence that says why not. The helpers build the input in memory, as
 * Word, PowerPoint and workbook archives, and turn one list of sheets into three workbook formats
 * that must give the same text. The lower layers are also called directly: the text of Office
 * parts, the unpacking with its budget, and the workbook reader, which hands its cells to a
 * recording receiver. That receiver shows which cells arrive, in what order, and what happens when
 * it stops early.
 */
#include "documents/attachments.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "documents/attachments_workbook.hpp"
#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "support/files.hpp"
#include "support/picture_headers.hpp"
#include "support/temp_folder.hpp"
#include "support/zip_archive.hpp"

namespace talvoria::attachments {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

using Entries = testing::ZipEntries;

using testing::zip_of;

// The body goes in as raw markup, so a caller that wants a literal "&" or "<" in the text has to
// escape it first.
std::string docx_of(const std::string& body) {
    return zip_of({{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml", "<?xml version=\"1.0\"?><w:document><w:body>" + body +
                                             "</w:body></w:document>"}});
}

// The span owns nothing. A string made inside a call lives until that statement ends, but one
// whose bytes a `Workbook` or `ZipArchive` is opened on is kept in a variable that outlives it.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return platform::as_bytes(text);
}

TEST(Attachments, ReadingNamesTheFileAndTellsWhyItCannotBeAttached) {
    TempFolder folder;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it. The text is 8 bytes long, the size expected below.
    std::ofstream(folder / "notes.md") << "# Notes\n";
    fs::create_directories(folder / "photos");
    // Exactly at the limit, which is still accepted: only a larger file is refused.
    write_file(folder / "exact.csv", std::string(k_size_limit, 'a'));
    // A sparse file: the size is all that matters, not the bytes.
    std::ofstream(folder / "big.csv").close();
    // 30 * 1024 * 1024 bytes are reported as "30 MB", so a megabyte in these messages is 1024 *
    // 1024 bytes.
    fs::resize_file(folder / "big.csv", 30 * 1024 * 1024);

    struct Case {
        fs::path path;
        std::string name;
        std::uint64_t size;
        std::optional<std::string> error;
    };
    // A file that is too large still reports its real size, while a folder and a missing path
    // share one sentence and report 0. The root path has no last component to take a name from, so
    // its name falls back to "file".
    const Case cases[] = {
        {folder / "notes.md", "notes.md", 8, std::nullopt},
        {folder / "exact.csv", "exact.csv", k_size_limit, std::nullopt},
        {folder / "big.csv", "big.csv", 30 * 1024 * 1024, "Too large (30 MB); the limit is 25 MB."},
        {folder / "photos", "photos", 0, "This isn't a file (folders can't be attached yet)."},
        {folder / "gone.txt", "gone.txt", 0, "This isn't a file (folders can't be attached yet)."},
        {"/", "file", 0, "This isn't a file (folders can't be attached yet)."},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.path.string());
        // The namespace is needed here: the variable has the same name as the function and hides
        // it from its own declaration on.
        auto read = attachments::read(expected.path);
        EXPECT_EQ(read.name, expected.name);
        EXPECT_EQ(read.kind, "text");
        EXPECT_EQ(read.size, expected.size);
        EXPECT_EQ(read.error, expected.error);
        // Text and error exclude each other: exactly one of them is present in each of these
        // cases.
        EXPECT_EQ(read.text.has_value(), !expected.error.has_value());
        EXPECT_FALSE(read.file_id.has_value());
    }
}

TEST(Attachments, ReadChoosesTheReaderByExtensionAndCutsLongText) {
    TempFolder folder;
    const std::string refused =
        "This kind of file can't be read. Text, code, PDF, Word (.doc, .docx), PowerPoint "
        "(.pptx), Excel and images work; save it in one of those formats.";
    // The two strings put their zero byte on either side of a boundary. Here it is at index 8191,
    // inside the first 8192 bytes, and the file is refused as binary; in `zero_after` it is at
    // index 8192, and the file is read as text with the zero kept.
    std::string zero_inside(8191, 'a');
    zero_inside.push_back('\0');
    std::string zero_after(8192, 'a');
    zero_after.push_back('\0');
    // "é" is two bytes: the cut counts characters, not bytes.
    std::string long_text;
    // 400,001 characters take 800,002 bytes. The cut drops one character and leaves 800,000 bytes,
    // while the case with exactly 400,000 characters comes through whole and isn't marked as cut.
    for (int index = 0; index < 400'001; ++index)
        long_text += "é";

    struct Case {
        std::string name;
        std::string content;
        std::optional<std::string> text;  // expected text, when the reading succeeds
        std::optional<std::string> error;
        bool truncated = false;
    };
    // Several rules meet in this table. "\r\n" becomes "\n" but a lone "\r" stays; the byte E9,
    // which isn't valid UTF-8 there, becomes the replacement character EF BF BD; text of nothing
    // but white space counts as no text; the extension is matched without regard to case; and a
    // name without an extension is still read as text.
    const Case cases[] = {
        {"notes.TXT", "a\r\nb\rc", "a\nb\rc", std::nullopt},
        {"Makefile", "all:\n\tmake\n", "all:\n\tmake\n", std::nullopt},
        {"table.csv", "a,b\n1,2\n", "a,b\n1,2\n", std::nullopt},
        {"bad.txt", "caf\xE9", "caf\xEF\xBF\xBD", std::nullopt},
        {"zero.log", zero_inside, std::nullopt, refused},
        {"late-zero.log", zero_after, zero_after, std::nullopt},
        {"blank.txt", "  \n\t\n ", std::nullopt, "No text found in this file."},
        {"long.txt", long_text, long_text.substr(0, 800'000), std::nullopt, true},
        {"exact.txt", long_text.substr(0, 800'000), long_text.substr(0, 800'000), std::nullopt},
        {"letter.docx", "plain text, not a zip", std::nullopt, "Couldn't open this document."},
        {"empty.docx", docx_of("<w:p></w:p>"), std::nullopt, "No text found in this file."},
        {"Letter.DOCX", docx_of("<w:p><w:r><w:t>Dear Ann</w:t></w:r></w:p>"), "Dear Ann",
         std::nullopt},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.name);
        write_file(folder / expected.name, expected.content);
        auto read = attachments::read(folder / expected.name);
        EXPECT_EQ(read.kind, "text");
        // The size is that of the file on disk, so it isn't changed by the cut, by the replaced
        // bytes or by a refusal, and for a .docx it is the size of the archive and not of its
        // text.
        EXPECT_EQ(read.size, expected.content.size());
        EXPECT_EQ(read.text, expected.text);
        EXPECT_EQ(read.error, expected.error);
        EXPECT_EQ(read.truncated, expected.truncated);
        EXPECT_FALSE(read.image.has_value());
        EXPECT_FALSE(read.pages.has_value());
    }
}

TEST(Attachments, PicturesTravelAsDataAddressesOfTheirOwnBytes) {
    TempFolder folder;
    // One content serves all three names, though only the first is a JPEG name. The type in the
    // address therefore follows the extension, and the bytes pass through unchanged: what comes
    // after the header isn't picture data, and the file is still accepted.
    const std::string bytes = testing::jpeg_header(640, 480) + "not even decoded";
    for (auto [name, mime] : {std::pair{"Photo.JPEG", "image/jpeg"},
                              {"shot.png", "image/png"},
                              {"a.webp", "image/webp"}}) {
        SCOPED_TRACE(name);
        write_file(folder / name, bytes);
        auto read = attachments::read(folder / name);
        EXPECT_EQ(read.kind, "image");
        EXPECT_EQ(read.image,
                  fmt::format("data:{};base64,{}", mime, platform::base64_encode(bytes)));
        EXPECT_FALSE(read.text.has_value());
        EXPECT_FALSE(read.error.has_value());
    }
}

TEST(Attachments, APictureTooCostlyToDecodeTravelsAsItsReasonAlone) {
    TempFolder folder;
    // JPEG data under a .gif name: the check on cost goes by the bytes and not by the extension.
    // 7000 × 7000 is 49 million pixels, which 10,000 passes would each go over again.
    write_file(folder / "fox.gif", testing::progressive_jpeg(7000, 7000, 10'000));
    write_file(folder / "screen.png", testing::png_header(16384, 16384));
    auto scans = attachments::read(folder / "fox.gif");
    EXPECT_EQ(scans.kind, "image");
    EXPECT_FALSE(scans.image.has_value());
    EXPECT_EQ(scans.error,
              "This image takes too long to open (7000 × 7000 pixels drawn in 10000 passes).");
    // A picture can also be refused for its dimensions alone: 16384 × 16384 is 268,435,456 pixels,
    // read here from a header.
    EXPECT_EQ(attachments::read(folder / "screen.png").error,
              "This image is too big to open (16384 × 16384 pixels).");
}

TEST(Attachments, TravelAsTheNineFieldsInTheirOrderWithNullForAbsentValues) {
    Attachment attachment;
    attachment.name = "a.txt";
    attachment.size = 3;
    attachment.error = "No text found in this file.";
    // Comparing the dumped string, and not parsed values, is what fixes the order of the fields.
    // Those not set above show the defaults: kind "text", not truncated, and null for each absent
    // value. The member `file_id` is written as "fileId".
    EXPECT_EQ(platform::Json(attachment).dump(),
              R"({"name":"a.txt","kind":"text","size":3,"text":null,"image":null,)"
              R"("truncated":false,"error":"No text found in this file.","fileId":null,)"
              R"("pages":null})");
}

TEST(Attachments, OfficeTextReadsSlidesInOrderAndWordParagraphs) {
    auto slide = [](std::string_view text) {
        return fmt::format("<p:sld><a:p><a:r><a:t>{}</a:t></a:r></a:p></p:sld>", text);
    };
    // The slides are stored out of order on purpose. Sorted as text, slide10 would come before
    // slide3; sorted by number they are 1, 3 and 10. The relationships and the layout have similar
    // names and must be left out by the filter.
    auto slides = zip_of({{"ppt/slides/slide10.xml", slide("ten")},
                          {"ppt/slides/_rels/slide1.xml.rels", "<Relationships/>"},
                          {"ppt/slides/slide3.xml", slide("three")},
                          {"ppt/slides/slide1.xml", slide("one &amp; only")},
                          {"ppt/slideLayouts/slideLayout1.xml", slide("layout")}});
    // A single slide gets no heading, so its text is expected bare.
    auto one_slide = zip_of({{"ppt/slides/slide1.xml", slide("alone")}});
    // Covers unescaping that happens once ("&amp;lt;" ends as "&lt;"), a tab and a line break
    // inside a paragraph, spaces dropped at a line's end, and three empty paragraphs that shrink
    // to one blank line.
    auto word = docx_of(
        "<w:p><w:r><w:t>Escaped &amp;lt; stays</w:t></w:r></w:p>"
        "<w:p><w:r><w:t>left</w:t><w:tab/><w:t>right   </w:t></w:r></w:p>"
        "<w:p></w:p><w:p></w:p><w:p></w:p>"
        "<w:p><w:r><w:t>line</w:t><w:br/><w:t>break</w:t></w:r></w:p>");

    struct Case {
        std::string name;
        std::string bytes;
        PartFilter filter;
        std::string tag;
        std::string text;
    };
    // The headings count positions and not part numbers: slide3.xml is the second slide present
    // and becomes "Slide 2", and slide10.xml becomes "Slide 3". An archive without a matching part
    // isn't an error at this level; it gives empty text.
    const Case cases[] = {
        {"slides", slides, is_slide_part, "a:p",
         "## Slide 1\none & only\n\n## Slide 2\nthree\n\n## Slide 3\nten"},
        {"one slide", one_slide, is_slide_part, "a:p", "alone"},
        {"word", word, is_word_part, "w:p", "Escaped &lt; stays\nleft\tright\n\nline\nbreak"},
        {"word without its part", one_slide, is_word_part, "w:p", ""},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.name);
        auto text = office_text(bytes_of(expected.bytes), expected.filter, expected.tag);
        ASSERT_TRUE(text.ok()) << text.error().message;
        EXPECT_EQ(*text, expected.text);
    }
}

TEST(Attachments, XmlTextAndTidyFollowTheirOrderOfSteps) {
    struct XmlCase {
        std::string xml;
        std::string text;
    };
    // Tags are removed before entities are decoded, or the decoded "<tag>" would vanish as markup.
    // A tag ends at its first ">", even inside an attribute value: `<w:t attr="x>` is removed,
    // `y"` stays as text, and the stray ">" after it is dropped like the one in "1 > 0". Numeric
    // references such as "&#65;" are left as they stand.
    const XmlCase xml_cases[] = {
        {"<w:p><w:t>a &amp;lt; b</w:t></w:p>", "a &lt; b\n"},
        {"&lt;tag&gt; &quot;q&quot; &apos;s&apos; &#65;", "<tag> \"q\" 's' &#65;"},
        {"1 > 0 <w:t attr=\"x>y\">z</w:t>", "1  0 y\"z"},
        {"<w:r>a<w:tab/>b<w:br/>c<a:br/>d</w:r>", "a\tb\nc\nd"},
    };
    for (const auto& expected : xml_cases) {
        SCOPED_TRACE(expected.xml);
        EXPECT_EQ(xml_text(expected.xml, "w:p"), expected.text);
    }

    // Spaces at the ends of lines go first, so that lines holding only spaces become empty, and
    // then runs of empty lines shrink to one: "x \n \n \ny" gives "x\n\ny". The indent of an inner
    // line stays ("  b"), while the first line loses its own because the whole text is trimmed. A
    // no-break space counts as white space.
    const std::pair<std::string, std::string> tidy_cases[] = {
        {"  a  \r\n\n\n\n  b\t\n", "a\n\n  b"},
        {"\n\n x \n \n \ny", "x\n\ny"},
        {"a\u00A0\nb", "a\nb"},
        {" \n\t ", ""},
    };
    for (const auto& [text, tidied] : tidy_cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(tidy(text), tidied);
    }
}

TEST(Attachments, ArchivesThatInflateWithoutEndStopAtTheirBudget) {
    // Zeros deflate about a thousand to one: a small file that would inflate past the budget.
    auto bomb = docx_of(std::string(k_document_budget + 1, ' '));
    // Shows that the archive itself is small, so that the refusal below can only come from what it
    // inflates to.
    ASSERT_LT(bomb.size(), 1024u * 1024);
    auto text = office_text(bytes_of(bomb), is_word_part, "w:p");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, "This document is too big to read.");

    const auto two_entries = zip_of({{"a.xml", "12345"}, {"b.xml", "\xFF"}});
    auto archive = ZipArchive::open(bytes_of(two_entries));
    ASSERT_TRUE(archive.ok());
    // The budget is passed by reference and shared between calls: 7 bytes less the 5 of a.xml
    // leave 2, so reading the same entry again fails although it fitted the first time.
    std::uint64_t budget = 7;
    auto first = unzip_text(*archive, "a.xml", budget);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(*first, "12345");
    EXPECT_EQ(budget, 2u);
    auto too_big = unzip_text(*archive, "a.xml", budget);
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error().message, "This document is too big to read.");
    // A missing entry and one whose only byte, FF, can't occur in UTF-8 are both errors and not
    // empty text.
    EXPECT_FALSE(unzip_text(*archive, "missing.xml", budget).ok());
    EXPECT_FALSE(unzip_text(*archive, "b.xml", budget).ok());
}

// ---- spreadsheets -------------------------------------------------------------------------------

enum class Value { Text, Number, Date };

// The cells of a sheet must be listed by row and then by column. The XML writers below start a new
// row element whenever the row number changes and fill gaps going forward only, so an unsorted
// list would give a broken sheet.
struct Cell {
    int row;     // 1-based
    int column;  // 1-based
    Value kind;
    std::string value;  // a date as "YYYY-MM-DD"
};

struct Sheet {
    std::string name;
    std::vector<Cell> cells;
};

// Counts in base 26 without a zero, hence the "- 1" in both steps. For 28, 27 % 26 = 1 gives "B"
// and 27 / 26 = 1 goes round again for "A", so the result is "AB"; 16384 gives "XFD".
std::string letters_of(int column) {
    std::string letters;
    for (; column > 0; column = (column - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('A' + (column - 1) % 26));
    return letters;
}

// Enough for text between tags, where ">" may stand as it is: "Age & <years>" becomes "Age &amp;
// &lt;years>". Quotes aren't escaped, so the result doesn't suit attribute values.
std::string escaped(std::string_view text) {
    std::string out;
    for (char character : text) {
        if (character == '<')
            out += "&lt;";
        else if (character == '&')
            out += "&amp;";
        else
            out += character;
    }
    return out;
}

// Days since 1899-12-30, the 1900 date system's epoch, for the test's dates.
int serial_of(std::string_view date) {
    using namespace std::chrono;
    // Relies on the fixed places of "YYYY-MM-DD": the year at 0, the month at 5 and the day at 8.
    int year_number = std::stoi(std::string(date.substr(0, 4)));
    unsigned month_number = static_cast<unsigned>(std::stoi(std::string(date.substr(5, 2))));
    unsigned day_number = static_cast<unsigned>(std::stoi(std::string(date.substr(8, 2))));
    auto day = sys_days(year(year_number) / month(month_number) / day_number);
    // Both sides are whole days, so the difference needs no rounding: 2024-01-31 gives 45322.
    return static_cast<int>((day - sys_days(year(1899) / December / 30)).count());
}

std::string xlsx_of(const std::vector<Sheet>& sheets) {
    // The two lists grow together in the loop: sheet N is tied by rIdN to worksheets/sheetN.xml.
    // Sheet names go into the attribute unescaped, so they must not hold markup characters or
    // quotes.
    std::string book = "<workbook xmlns:r=\"r\"><sheets>";
    std::string relations = "<Relationships>";
    // One shared string, so that both ways of storing text are read.
    Entries entries{{"xl/sharedStrings.xml", "<sst><si><t>Name</t></si></sst>"},
                    {"xl/styles.xml",
                     "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy\\-mm\\-dd\"/>"
                     "</numFmts><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/></cellXfs>"
                     "</styleSheet>"}};
    for (std::size_t index = 0; index < sheets.size(); ++index) {
        book += fmt::format("<sheet name=\"{}\" sheetId=\"{}\" r:id=\"rId{}\"/>",
                            sheets[index].name, index + 1, index + 1);
        relations += fmt::format("<Relationship Id=\"rId{}\" Target=\"worksheets/sheet{}.xml\"/>",
                                 index + 1, index + 1);
        std::string data = "<worksheet><sheetData>";
        // 0 means that no row element is open, which works because rows count from 1. Rows without
        // cells are simply left out, and their absence has to be understood from the next row's
        // number.
        int open_row = 0;
        for (const auto& cell : sheets[index].cells) {
            if (cell.row != open_row) {
                if (open_row)
                    data += "</row>";
                data += fmt::format("<row r=\"{}\">", cell.row);
                open_row = cell.row;
            }
            auto reference = letters_of(cell.column) + std::to_string(cell.row);
            // Each branch stores its value in another way. A number has no type attribute; a date
            // is a serial number with style 1, the second xf, whose format 164 is what marks it as
            // a date; "Name" points to entry 0 of the shared strings; any other text stands inline
            // in the cell.
            if (cell.kind == Value::Number)
                data += fmt::format("<c r=\"{}\"><v>{}</v></c>", reference, cell.value);
            else if (cell.kind == Value::Date)
                data += fmt::format("<c r=\"{}\" s=\"1\"><v>{}</v></c>", reference,
                                    serial_of(cell.value));
            else if (cell.value == "Name")
                data += fmt::format("<c r=\"{}\" t=\"s\"><v>0</v></c>", reference);
            else
                data += fmt::format("<c r=\"{}\" t=\"inlineStr\"><is><t>{}</t></is></c>", reference,
                                    escaped(cell.value));
        }
        // Closes the last row. A sheet without cells never opened one, and a closing tag here
        // would break its XML.
        if (open_row)
            data += "</row>";
        data += "</sheetData></worksheet>";
        entries.push_back({fmt::format("xl/worksheets/sheet{}.xml", index + 1), data});
    }
    entries.push_back({"xl/workbook.xml", book + "</sheets></workbook>"});
    entries.push_back({"xl/_rels/workbook.xml.rels", relations + "</Relationships>"});
    return zip_of(entries);
}

// Rows and cells the way LibreOffice writes them: gaps as repeated empty cells and rows.
std::string ods_of(const std::vector<Sheet>& sheets) {
    std::string content =
        "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\">"
        "<office:body><office:spreadsheet>";
    for (const auto& sheet : sheets) {
        content += fmt::format("<table:table table:name=\"{}\">", sheet.name);
        int row = 1;
        std::size_t index = 0;
        while (index < sheet.cells.size()) {
            // `row` is the next row not yet written. In a sheet with rows 3 and 5, it is 4 after
            // row 3, so one repeated empty row fills the gap before row 5.
            int this_row = sheet.cells[index].row;
            if (this_row > row)
                content += fmt::format(
                    "<table:table-row table:number-rows-repeated=\"{}\"><table:table-cell "
                    "table:number-columns-repeated=\"16384\"/></table:table-row>",
                    this_row - row);
            content += "<table:table-row>";
            int column = 1;
            // Moves the same index as the outer loop, which is what ends that loop: each round
            // takes all the cells of one row.
            for (; index < sheet.cells.size() && sheet.cells[index].row == this_row; ++index) {
                const auto& cell = sheet.cells[index];
                // `column` works like `row`: after a cell in column 2 it is 3, so a cell in column
                // 4 is preceded by one empty cell.
                if (cell.column > column)
                    content +=
                        fmt::format("<table:table-cell table:number-columns-repeated=\"{}\"/>",
                                    cell.column - column);
                // What each cell displays differs on purpose from its value: a number shows "shown
                // differently" and a date "31/01/24", so only a reader that takes the attributes
                // gives the expected text. The comment attached to a text cell must not end up in
                // its text either.
                if (cell.kind == Value::Number)
                    content += fmt::format(
                        "<table:table-cell office:value-type=\"float\" office:value=\"{}\">"
                        "<text:p>shown differently</text:p></table:table-cell>",
                        cell.value);
                else if (cell.kind == Value::Date)
                    content += fmt::format(
                        "<table:table-cell office:value-type=\"date\" office:date-value=\"{}\">"
                        "<text:p>31/01/24</text:p></table:table-cell>",
                        cell.value);
                else
                    content += fmt::format(
                        "<table:table-cell office:value-type=\"string\"><text:p>{}</text:p>"
                        "<office:annotation><text:p>a comment</text:p></office:annotation>"
                        "</table:table-cell>",
                        escaped(cell.value));
                column = cell.column + 1;
            }
            // Empty cells up to the far right, and empty rows after the last one below, as padding
            // that must not widen the columns or add rows to the text.
            content +=
                "<table:table-cell table:number-columns-repeated=\"1000\"/></table:table-row>";
            row = this_row + 1;
        }
        content +=
            "<table:table-row table:number-rows-repeated=\"1048000\"><table:table-cell "
            "table:number-columns-repeated=\"16384\"/></table:table-row></table:table>";
    }
    content += "</office:spreadsheet></office:body></office:document-content>";
    return zip_of(
        {{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"}, {"content.xml", content}});
}

// An Excel 97-2003 workbook written by xlwt, the way such files reach users from other programs.
std::string xls_of(const std::vector<Sheet>& sheets, const TempFolder& folder) {
    // Writes a script and runs it, so the test needs /usr/bin/python3 with the xlwt module. Names
    // and texts go between single quotes as they are and must therefore hold no quote or
    // backslash.
    std::string script =
        "import sys, datetime, xlwt\n"
        "book = xlwt.Workbook()\n"
        "dates = xlwt.easyxf(num_format_str='YYYY-MM-DD')\n";
    for (const auto& sheet : sheets) {
        script += fmt::format("sheet = book.add_sheet('{}')\n", sheet.name);
        for (const auto& cell : sheet.cells) {
            // xlwt counts rows and columns from 0, the test's cells from 1.
            auto place = fmt::format("{}, {}", cell.row - 1, cell.column - 1);
            if (cell.kind == Value::Number)
                script += fmt::format("sheet.write({}, {})\n", place, cell.value);
            else if (cell.kind == Value::Date)
                script += fmt::format(
                    "sheet.write({}, datetime.datetime.strptime('{}', '%Y-%m-%d'), dates)\n", place,
                    cell.value);
            else
                script += fmt::format("sheet.write({}, '{}')\n", place, cell.value);
        }
    }
    script += "book.save(sys.argv[1])\n";
    write_file(folder / "make_xls.py", script);
    auto target = folder / "book.xls";
    auto command = fmt::format("/usr/bin/python3 '{}' '{}'", (folder / "make_xls.py").string(),
                               target.string());
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns nothing.
    // After a failure the function goes on and tries to read the file all the same.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(target);
}

TEST(Attachments, SheetsReadTheSameInEveryWorkbookFormat) {
    TempFolder folder;
    // The first sheet starts at B2, skips row 4, has a row 5 with nothing but spaces, and leaves
    // gaps at D2 and C3. The second has no cells at all.
    const std::vector<Sheet> sheets = {
        {"People",
         {{2, 2, Value::Text, "Name"},
          {2, 3, Value::Text, "Age & <years>"},
          {3, 2, Value::Text, "Alice"},
          {3, 4, Value::Number, "12"},
          {5, 2, Value::Text, "   "},
          {6, 2, Value::Text, "Bob"},
          {6, 3, Value::Number, "1.5"},
          {6, 4, Value::Date, "2024-01-31"}}},
        {"Empty", {}},
        {"Corner", {{1, 1, Value::Text, "only"}}},
    };
    // The columns run from the first used to the last used, B to D, and each row is filled up to
    // that width, so row 2 ends in a separator for the empty D2 and row 3 has nothing between its
    // two. Row 5 is left out because its only cell is blank, yet row 6 keeps its own number. A
    // sheet without cells still gets its heading.
    const std::string expected =
        "## Sheet: People\nColumns: B | C | D\n"
        "Row 2: Name | Age & <years> | \n"
        "Row 3: Alice |  | 12\n"
        "Row 6: Bob | 1.5 | 2024-01-31\n"
        "\n"
        "## Sheet: Empty\nColumns: \n"
        "\n"
        "## Sheet: Corner\nColumns: A\n"
        "Row 1: only\n"
        "\n";
    const std::pair<std::string, std::string> workbooks[] = {
        {"book.xlsx", xlsx_of(sheets)},
        {"book.ods", ods_of(sheets)},
        {"book.xls", xls_of(sheets, folder)},
    };
    for (const auto& [name, bytes] : workbooks) {
        SCOPED_TRACE(name);
        auto text = sheet_text(bytes_of(bytes));
        ASSERT_TRUE(text.ok()) << text.error().message;
        EXPECT_EQ(*text, expected);
        // The size check reads from a stream, here over the same bytes, and must let these
        // ordinary workbooks pass.
        std::istringstream stream(bytes);
        EXPECT_TRUE(check_workbook_size(stream).ok());
    }

    // Plain text is no workbook in any of the formats. Only the start of the message is fixed,
    // since the rest gives the particular reason.
    auto refused = sheet_text(bytes_of("name,age\n"));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().message.starts_with("Couldn't open this spreadsheet: "))
        << refused.error().message;
}

TEST(Attachments, SheetsVisitOnlyTheCellsTheyStore) {
    TempFolder folder;
    // The used range is the whole sheet, A1 to XFD1048576, with two cells in it.
    const std::vector<Sheet> corners = {
        {"Corners", {{1, 1, Value::Text, "first"}, {1048576, 16384, Value::Text, "last"}}}};
    std::string columns;
    std::string empty_cells;
    // Joins the letters of all 16,384 columns, A to XFD, and collects the 16,383 separators
    // between them. The same separators follow "first" in row 1 and come before "last" in row
    // 1048576. No row between the two appears in the text.
    for (int column = 1; column <= 16384; ++column) {
        columns += (column > 1 ? " | " : "") + letters_of(column);
        if (column > 1)
            empty_cells += " | ";
    }
    const std::string corners_text = "## Sheet: Corners\nColumns: " + columns + "\nRow 1: first" +
                                     empty_cells + "\nRow 1048576: " + empty_cells + "last\n\n";
    for (const auto& [name, bytes] :
         {std::pair{"xlsx", xlsx_of(corners)}, {"ods", ods_of(corners)}}) {
        SCOPED_TRACE(name);
        auto text = sheet_text(bytes_of(bytes));
        ASSERT_TRUE(text.ok()) << text.error().message;
        EXPECT_EQ(*text, corners_text);
    }

    // A value repeated down a million rows gives more text than survives the cut: the reader
    // stops early, and `read` still cuts the text and says so.
    const std::string repeated =
        zip_of({{"content.xml",
                 "<document-content><body><spreadsheet><table name=\"Tall\"><table-row "
                 "number-rows-repeated=\"1048576\"><table-cell office:value-type=\"string\" "
                 "number-columns-repeated=\"3\"><p>ünïcode</p></table-cell></table-row></table>"
                 "<table name=\"Never\"/></spreadsheet></body></document-content>"}});
    // The markup has no prefix on its element names, unlike that of `ods_of`, and must be read
    // just the same. "ünïcode" is 7 characters in 9 bytes, so a cut that counted bytes would miss
    // the expected length.
    write_file(folder / "tall.ods", repeated);
    auto read = attachments::read(folder / "tall.ods");
    ASSERT_TRUE(read.text.has_value()) << read.error.value_or("");
    EXPECT_TRUE(read.truncated);
    EXPECT_EQ(platform::count_characters(*read.text), k_text_limit);
    EXPECT_TRUE(read.text->starts_with(
        "## Sheet: Tall\nColumns: A | B | C\nRow 1: ünïcode | ünïcode | ünïcode\nRow 2: "));
    // The second table lies beyond the cut, so not even its heading may show.
    EXPECT_EQ(read.text->find("Never"), std::string::npos);
}

// Every value a sheet hands over, a line each, until it has taken `calls` lots of rows.
class RecordedCells : public WorkbookCells {
public:
    // Without an argument the count is so high that the receiver in practice takes the whole
    // sheet.
    explicit RecordedCells(std::size_t calls = std::numeric_limits<std::size_t>::max())
        : m_calls_left(calls) {}

    // Writes a line such as "R1 C2 1x1: 2.5" for each stored cell: row and column counted from 0,
    // then how many rows and columns it is repeated over. A repeated cell thus stays one line and
    // isn't spread out.
    void add_rows(std::uint64_t row, std::uint64_t rows,
                  std::span<const StoredCell> cells) override {
        for (const auto& cell : cells) {
            const auto& value = cell.value;
            // The first of these that is there wins: the ready-made display text, then the plain
            // text, then the number. An ISO date in the recorded lines therefore comes from one of
            // the two texts.
            auto shown = !value.shown.empty()  ? std::string(value.shown)
                         : !value.text.empty() ? std::string(value.text)
                                               : fmt::format("{}", value.number);
            lines +=
                fmt::format("R{} C{} {}x{}: {}\n", row, cell.column, rows, cell.columns, shown);
        }
        // Counts calls and not rows, as one call may stand for many repeated rows. The caller has
        // to ask `done` after each call and stop when it is true: another call at 0 would wrap the
        // unsigned count round to its highest value, and `done` would be false again.
        m_calls_left -= 1;
    }
    bool done() const override { return m_calls_left == 0; }

    std::string lines;

private:
    std::size_t m_calls_left;
};

TEST(Attachments, ASheetNamingAnEarlierSheetsPartIsLeftOut) {
    // Both relationships lead to one part, the first with a path relative to xl/ and the second
    // with one from the root. The targets differ as strings, so they have to be resolved before a
    // comparison can find the match.
    const std::string bytes = zip_of(
        {{"xl/workbook.xml",
          "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Own\" sheetId=\"1\" r:id=\"rId1\"/>"
          "<sheet name=\"Copy\" sheetId=\"2\" r:id=\"rId2\"/></sheets></workbook>"},
         {"xl/_rels/workbook.xml.rels",
          "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
          "<Relationship Id=\"rId2\" Target=\"/xl/worksheets/sheet1.xml\"/></Relationships>"},
         {"xl/worksheets/sheet1.xml",
          "<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>7</v></c></row></sheetData>"
          "</worksheet>"}});
    auto workbook = Workbook::open(bytes_of(bytes));
    ASSERT_TRUE(workbook.ok()) << workbook.error().message;
    RecordedCells own;
    ASSERT_TRUE(workbook->read_sheet(0, own).ok());
    EXPECT_EQ(own.lines, "R0 C0 1x1: 7\n");
    RecordedCells copy;
    // The refusal comes before any cell is handed over, so the receiver stays empty. The first
    // sheet isn't affected and has already been read in full.
    auto refused = workbook->read_sheet(1, copy);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "The sheet Copy shares its part with an earlier sheet.");
    EXPECT_EQ(copy.lines, "");
}

TEST(Attachments, OpenDocumentTablesReadTheSameInAnyOrder) {
    // Tables of different shapes, one of them empty and in the middle, so that cells ending up
    // under the wrong index would show in the comparison.
    const std::vector<Sheet> sheets = {
        {"First",
         {{1, 1, Value::Text, "a1"},
          {2, 3, Value::Number, "2.5"},
          {4, 2, Value::Date, "2024-01-31"}}},
        {"Empty", {}},
        {"Third", {{3, 3, Value::Text, "c3"}, {5, 1, Value::Text, "e1 & more"}}},
        {"Fourth", {{1, 2, Value::Number, "42"}}},
    };
    const std::string bytes = ods_of(sheets);
    // Takes the workbook as const: `read_sheet` can be called over and over on one workbook, with
    // any index, and from outside it doesn't count as a change.
    auto read = [](const Workbook& workbook, std::size_t index, RecordedCells& cells) {
        auto status = workbook.read_sheet(index, cells);
        EXPECT_TRUE(status.ok()) << status.error().message;
    };

    // Each table read from a workbook of its own, which parses from the start up to it.
    std::vector<std::string> alone;
    // These results serve as the standard for the orders below, where one workbook is shared by
    // several readings.
    for (std::size_t index = 0; index < sheets.size(); ++index) {
        auto workbook = Workbook::open(bytes_of(bytes));
        ASSERT_TRUE(workbook.ok()) << workbook.error().message;
        RecordedCells cells;
        read(*workbook, index, cells);
        alone.push_back(cells.lines);
    }
    // Spells out the standard itself, so that the later comparisons can't succeed merely because
    // two readings go wrong in the same way. Cell C2, in row 2 and column 3, is recorded as "R1
    // C2".
    EXPECT_EQ(alone[0], "R0 C0 1x1: a1\nR1 C2 1x1: 2.5\nR3 C1 1x1: 2024-01-31\n");
    EXPECT_EQ(alone[1], "");
    EXPECT_EQ(alone[2], "R2 C2 1x1: c3\nR4 C0 1x1: e1 & more\n");
    EXPECT_EQ(alone[3], "R0 C1 1x1: 42\n");

    // Forwards, backwards, jumping both ways, and with tables asked for twice in a row.
    const std::vector<std::size_t> orders[] = {
        {0, 1, 2, 3},
        {3, 2, 1, 0},
        {2, 0, 3, 1},
        {1, 1, 3, 3, 0, 2},
    };
    for (const auto& order : orders) {
        // One workbook for the whole order, so whatever it remembers from one table is still there
        // when the next is read.
        auto workbook = Workbook::open(bytes_of(bytes));
        ASSERT_TRUE(workbook.ok());
        for (auto index : order) {
            SCOPED_TRACE(fmt::format("table {} of order {}", index, fmt::join(order, ",")));
            RecordedCells cells;
            read(*workbook, index, cells);
            EXPECT_EQ(cells.lines, alone[index]);
        }
    }

    // A receiver that stops early leaves the rest of its table out of the next one, and the table
    // it stopped in reads whole when asked for again.
    auto workbook = Workbook::open(bytes_of(bytes));
    ASSERT_TRUE(workbook.ok());
    // Table 0 has cells in three rows, so stopping after one call leaves two of them unread.
    RecordedCells first_row(1);
    read(*workbook, 0, first_row);
    EXPECT_EQ(first_row.lines, "R0 C0 1x1: a1\n");
    // Goes on from the table left half read: past it to 2, back to 0 twice, then forward to 3.
    for (std::size_t index : {2, 0, 0, 3}) {
        RecordedCells cells;
        read(*workbook, index, cells);
        EXPECT_EQ(cells.lines, alone[index]) << "table " << index;
        // Leaves table 0 half read once more after each full reading, so the second 0 and the 3 in
        // the list also start from a reading that was broken off.
        if (index == 0) {
            RecordedCells again(1);
            read(*workbook, 0, again);
            EXPECT_EQ(again.lines, "R0 C0 1x1: a1\n");
        }
    }
}

}  // namespace
}  // namespace talvoria::attachments
