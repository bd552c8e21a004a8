/*
 * Checks how documents are recognised by name and how their bytes become numbered units of text,
 * tables and passages. Tests of read_document write a file into a temporary folder and read it
 * back, while the others call the text and markup functions directly on strings. Small builders
 * assemble zip and markup inputs, and tables are compared after their cells are spelled as
 * strings. Case lists run in a loop under SCOPED_TRACE, so a mismatch names its case. An EXPECT
 * lets the remaining cases run, while an ASSERT guards values that later lines dereference or
 * index and ends the test.
 */
#include "data/docs.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/encoding.hpp"
#include "support/files.hpp"
#include "support/pdf_drawing.hpp"
#include "support/temp_folder.hpp"
#include "support/zip_archive.hpp"

namespace talvoria::data::docs {
namespace {

using testing::TempFolder;

// A cell as the tests spell it: · for Empty, a text in quotes, a number, TRUE or FALSE.
std::string spelled(const cells::Cell& cell) {
    // The quotes keep a text apart from a number: the text 1815 is spelled with quotes and the
    // number 1815 without, so a cell of the wrong type fails the comparison.
    switch (cell.type()) {
        case cells::Cell::Type::Empty:
            return "·";
        case cells::Cell::Type::Text:
            return fmt::format("\"{}\"", cell.text());
        case cells::Cell::Type::Number:
            return fmt::format("{}", cell.number());
        // These two leave the switch and take the cell's own display form, which is where TRUE and
        // FALSE come from.
        case cells::Cell::Type::Bool:
        case cells::Cell::Type::DateTime:
            break;
    }
    return cell.shown();
}

using SpelledRows = std::vector<std::vector<std::string>>;

// Rows keep their own lengths, with no padding to the widest one, so comparing the result also
// checks how many cells a row has.
SpelledRows spelled_rows(const cells::Sheet& sheet) {
    SpelledRows rows;
    for (const auto& row : sheet.rows) {
        rows.emplace_back();
        for (const auto& cell : row)
            rows.back().push_back(spelled(cell));
    }
    return rows;
}

std::string repeated(char letter, std::size_t count) {
    return std::string(count, letter);
}

// The body goes in unescaped, so callers pass finished markup. The package holds just a content
// type entry and the document part.
std::string word_document(std::string_view body) {
    return testing::zip_of(
        {{"[Content_Types].xml", "<Types/>"},
         {"word/document.xml", fmt::format("<w:document><w:body>{}</w:body></w:document>", body)}});
}

// One shape with two paragraphs, which the reader is expected to give as two lines: "Title" and
// "Point" become "Title\nPoint".
std::string slide_xml(std::string_view first, std::string_view second) {
    return fmt::format(
        "<p:sld><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>{}</a:t></a:r></a:p><a:p><a:r>"
        "<a:t>{}</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>",
        first, second);
}

// Word's table markup: cells of paragraphs, rows with their properties, as Word writes them.
std::string word_cell(std::string_view text) {
    // The text is not escaped, so a caller can close the paragraph and open another inside the
    // same cell, as the "Town  of" cell in the reading test does.
    return fmt::format("<w:tc><w:tcPr/><w:p><w:r><w:t>{}</w:t></w:r></w:p></w:tc>", text);
}

// The row carries an attribute, and its properties element starts with the same letters as the row
// element. Finding rows therefore takes more than looking for an exact tag or a bare prefix.
std::string word_row(std::initializer_list<std::string_view> texts) {
    std::string row = "<w:tr w:rsidR=\"00A1\"><w:trPr><w:cantSplit/></w:trPr>";
    for (auto text : texts)
        row += word_cell(text);
    return row + "</w:tr>";
}

TEST(DocsFileKinds, ExtensionOfTheFinalComponentDecides) {
    struct Case {
        std::string_view path;
        std::string_view kind;
        std::string_view mime;
    };
    // A leading dot starts a hidden name, not an extension, so ".bmp" is a document, while the
    // second dot in "..bmp" does start one. A dot in a folder name does not count, and letter case
    // is ignored. The mime type falls back to image/png for every name here that is not JPEG, BMP,
    // GIF or WebP.
    const Case cases[] = {
        {"Report.PDF", "document", "image/png"},    {".bmp", "document", "image/png"},
        {"Photo.JPEG", "image", "image/jpeg"},      {"data.TSV", "table", "image/png"},
        {"README", "document", "image/png"},        {"picture.tiff", "document", "image/png"},
        {"scans.v2/page", "document", "image/png"}, {"/home/user/..bmp", "image", "image/bmp"},
        {"archive.tar.xlsb", "table", "image/png"}, {"anim.gif", "image", "image/gif"},
        {"hero.webp", "image", "image/webp"},       {"shot.jpg", "image", "image/jpeg"},
        {"notes.", "document", "image/png"},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.path);
        EXPECT_EQ(kind_name(kind_of(expected.path)), expected.kind);
        EXPECT_EQ(image_mime(expected.path), expected.mime);
    }
}

TEST(DocsReading, EachFormatGivesItsUnitsAndTables) {
    TempFolder folder;
    // The blank middle page has to stay in the result as unit 2 with empty text, so that the third
    // page keeps its number.
    auto pdf =
        testing::pdf_of({testing::pdf_words("First page"), {}, testing::pdf_words("Third page")});
    auto one_slide = testing::zip_of({{"ppt/slides/slide1.xml", slide_xml("Title", "Point")}});
    // The entries are stored out of order, and sorting them by name would put slide10 before
    // slide2. Slides go by the number in the name but are then counted from 1, so slide10 becomes
    // unit 3. The rels entry must not count as a slide.
    auto three_slides = testing::zip_of({{"ppt/slides/slide10.xml", slide_xml("Ten", "X")},
                                         {"ppt/slides/slide2.xml", slide_xml("Two", "Y")},
                                         {"ppt/slides/slide1.xml", slide_xml("One", "Z")},
                                         {"ppt/slides/_rels/slide1.xml.rels", "<r/>"}});
    // Three tables, of which the middle one qualifies: the first has one row and the last one
    // column. It is still called table 2, because the skipped one counts. Its blank row is dropped
    // and its two-paragraph cell becomes "Town of birth", while the document's text keeps the
    // double space and the line break.
    auto report = word_document(
        "<w:p><w:r><w:t>Intro</w:t></w:r></w:p>"
        "<w:tbl>" +
        word_row({"only", "row"}) +
        "</w:tbl>"
        "<w:tbl><w:tblPr/>" +
        word_row({"Name", "Town  of</w:t></w:r></w:p><w:p><w:t>birth"}) + word_row({"", " "}) +
        word_row({"Ada", "London"}) +
        "</w:tbl>"
        "<w:tbl>" +
        word_row({"one"}) + word_row({"column"}) + "</w:tbl>");

    // The defaults suit a format without tables whose units are pages. An empty table means that
    // the document must have none.
    struct Case {
        std::string_view name;
        std::string bytes;
        std::vector<Unit> units;
        std::string_view unit = "pages";
        SpelledRows table = {};
        std::string_view table_name = "";
    };
    // A JSON list of records gives a table and no units, while a single record or a list of
    // numbers stays text without a unit number. A file of three spaces is still read successfully,
    // unlike the file of zero bytes in the failure test.
    const Case cases[] = {
        {"scan.pdf", pdf, {{1, "First page"}, {2, ""}, {3, "Third page"}}},
        {"deck.pptx", one_slide, {{1, "Title\nPoint"}}, "slides"},
        {"deck.pptx", three_slides, {{1, "One\nZ"}, {2, "Two\nY"}, {3, "Ten\nX"}}, "slides"},
        {"Report.docx",
         report,
         {{std::nullopt, "Intro\nonly\nrow\nName\nTown  of\nbirth\n\nAda\nLondon\none\ncolumn"}},
         "pages",
         {{"\"Name\"", "\"Town of birth\""}, {"\"Ada\"", "\"London\""}},
         "Report table 2"},
        {"people.json",
         R"([{"name": "Ada", "born": 1815}, {"name": "Alan"}])",
         {},
         "pages",
         {{"\"name\"", "\"born\""}, {"\"Ada\"", "1815"}, {"\"Alan\"", "·"}},
         "people"},
        {"one.json", R"({"name": "Ada"})", {{std::nullopt, R"({"name": "Ada"})"}}},
        {"numbers.json", "[1, 2]", {{std::nullopt, "[1, 2]"}}},
        {"page.HTML",
         "<h1>Title</h1><p>Body &amp; soul</p>",
         {{std::nullopt, "Title\nBody & soul"}}},
        {"letter.rtf",
         "{\\rtf1{\\fonttbl{\\f0 Arial;}}Dear\\par Ada}",
         {{std::nullopt, "Dear\nAda"}}},
        {"notes", "one\r\ntwo\r\n", {{std::nullopt, "one\ntwo\n"}}},
        {"blank.txt", "   ", {{std::nullopt, "   "}}},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.name);
        // The name matters because its extension takes part in choosing the reader. Two cases
        // share deck.pptx, so the second write has to replace the first.
        auto path = folder / expected.name;
        testing::write_file(path, expected.bytes);
        auto document = read_document(path);
        ASSERT_TRUE(document.ok()) << document.error().message;
        EXPECT_EQ(document->pages, expected.units);
        EXPECT_EQ(document->unit, expected.unit);
        if (expected.table.empty()) {
            EXPECT_TRUE(document->tables.empty());
            continue;
        }
        ASSERT_EQ(document->tables.size(), 1u);
        EXPECT_EQ(document->tables[0].name, expected.table_name);
        EXPECT_EQ(spelled_rows(document->tables[0]), expected.table);
    }
}

TEST(DocsReading, FailuresAreSentencesForTheUser) {
    TempFolder folder;
    // The length is given because the bytes include a zero; built from the literal alone, the
    // string would end after its first byte.
    const std::string binary("\x01\x00\x02", 3);
    const std::string unreadable_kind =
        "This kind of file can't be read. Text, code, PDF, Word (.doc, .docx), PowerPoint "
        "(.pptx), Excel and images work; save it in one of those formats.";
    struct Case {
        std::string_view name;
        std::string bytes;
        std::string error;
    };
    // A PDF whose pages are all blank fails, whereas one blank page among others is kept. The same
    // binary bytes are refused under a .html name, so a known extension does not get them accepted
    // as text. An empty error marks the case where just the start of the message is compared.
    const Case cases[] = {
        {"blank.pdf", testing::pdf_of({{}, {}}),
         "This PDF has no text (probably scanned pages). Save the pages as images and add those "
         "instead: they are read by a model that can see images."},
        {"broken.pdf", "%PDF-1.4 nothing more", ""},
        {"empty.txt", "", "No text found in this file."},
        {"empty.pptx", testing::zip_of({{"ppt/presentation.xml", "<p/>"}}),
         "No text found in this file."},
        {"data.bin", binary, unreadable_kind},
        {"page.html", binary, unreadable_kind},
        {"broken.docx", "not a zip", "Couldn't open this document."},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.name);
        auto path = folder / expected.name;
        testing::write_file(path, expected.bytes);
        auto document = read_document(path);
        ASSERT_FALSE(document.ok());
        if (expected.error.empty()) {
            EXPECT_TRUE(document.error().message.starts_with("Couldn't read this PDF"))
                << document.error().message;
        } else {
            EXPECT_EQ(document.error().message, expected.error);
        }
    }

    // Both messages end in the system's own error text. A folder gets past opening and fails at
    // the read, so its sentence says "read" where the missing file's says "open".
    auto missing = read_document(folder / "missing.txt");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "Couldn't open this file: No such file or directory");
    auto a_folder = read_document(folder.path());
    ASSERT_FALSE(a_folder.ok());
    EXPECT_EQ(a_folder.error().message, "Couldn't read this file: Is a directory");
}

// The limit is 200 × 1024 × 1024 = 209,715,200 bytes and is itself allowed. One byte more still
// rounds to 200 MB, which is why the message shows the same figure twice.
TEST(DocsReading, TheSizeLimitIsCheckedBeforeReading) {
    TempFolder folder;
    // Sparse files of zeros: the one at the limit is read (and found to be no text), the one a
    // byte longer is refused unread.
    for (auto [size, error] : std::initializer_list<std::pair<std::uintmax_t, std::string_view>>{
             {209'715'200,
              "This kind of file can't be read. Text, code, PDF, Word (.doc, .docx), PowerPoint "
              "(.pptx), Excel and images work; save it in one of those formats."},
             {209'715'201, "This file is too big (200 MB); the limit is 200 MB"}}) {
        SCOPED_TRACE(size);
        auto path = folder / "large.txt";
        // resize_file needs an existing file, so an empty one is written first. Growing it fills
        // the new length with zero bytes, which are not accepted as text.
        testing::write_file(path, "");
        std::filesystem::resize_file(path, size);
        auto document = read_document(path);
        ASSERT_FALSE(document.ok());
        EXPECT_EQ(document.error().message, error);
    }
}

TEST(DocsSlides, HeadingLinesStartUnits) {
    struct Case {
        std::string_view text;
        std::vector<Unit> units;
    };
    // Text before the first heading is unit 1, so "intro" and slide 1 both carry that number;
    // repeated numbers are kept as separate units. A heading's number may have a plus sign and
    // trailing white space. With a letter, a minus sign or no number the line stays ordinary text,
    // as it does for 4294967296, one above the largest 32-bit unsigned value. Empty text gives no
    // units.
    const Case cases[] = {
        {"Only slide\n  with two lines  ", {{1, "Only slide\n  with two lines"}}},
        {"intro\n## Slide 1\nA\n## Slide 2\nB", {{1, "intro"}, {1, "A"}, {2, "B"}}},
        {"## Slide +3 \r\nC\n## Slide x\nD\n## Slide -4\n## Slide\n",
         {{3, "C\n## Slide x\nD\n## Slide -4\n## Slide"}}},
        {"## Slide 4294967296\nE", {{1, "## Slide 4294967296\nE"}}},
        {"## Slide 4294967295\n## Slide 2\n## Slide 2", {{4294967295, ""}, {2, ""}, {2, ""}}},
        {"", {}},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.text);
        EXPECT_EQ(slides(expected.text), expected.units);
    }
}

TEST(DocsPassages, LinesJoinUpToTheLimitAndNeverAcrossUnits) {
    // Three sentences of 399 letters and a full stop, then 300 letters: 1,500 characters.
    std::string sentences;
    // Each round adds 399 letters and a full stop, 400 characters, so the three together fill a
    // passage of 1,200 exactly.
    for (char letter : {'a', 'b', 'c'})
        sentences += repeated(letter, 399) + ".";
    // Copied before the 300 letters are added, so it holds precisely the first passage expected
    // below.
    std::string three_sentences = sentences;
    sentences += repeated('d', 300);
    // "é" is two bytes and one character: a cut in bytes would split it or cut too early.
    std::string accented;
    // 1,300 letters take 2,600 bytes. A passage ends after 1,200 of them, at byte 2,400, which is
    // where the expected value is cut, and 100 letters remain.
    for (int count = 0; count < 1300; ++count)
        accented += "\xC3\xA9";

    struct Case {
        std::string_view name;
        std::vector<Unit> units;
        std::vector<Passage> passages;
    };
    // Lines of 600 and 600 stay together although the newline makes 1,201 characters, while 700
    // and 600 are parted. A single blank line between lines disappears, and two or more become
    // one. Lines are trimmed at both ends, and the pieces of a long line keep their unit's number.
    // Units of white space give no passage, and short units are not merged even when both would
    // fit.
    const Case cases[] = {
        {"700 and 600",
         {{1, repeated('a', 700) + "\n" + repeated('b', 600)}},
         {{1, repeated('a', 700)}, {1, repeated('b', 600)}}},
        {"600 and 600",
         {{1, repeated('a', 600) + "\n" + repeated('b', 600)}},
         {{1, repeated('a', 600) + "\n" + repeated('b', 600)}}},
        {"one blank line", {{std::nullopt, "a\n\nb"}}, {{std::nullopt, "a\nb"}}},
        {"two blank lines", {{std::nullopt, "a\n \n\t\nb"}}, {{std::nullopt, "a\n\nb"}}},
        {"three blank lines", {{std::nullopt, "a\n\n\n\nb"}}, {{std::nullopt, "a\n\nb"}}},
        {"trimmed lines", {{std::nullopt, "\n  a  \r\n\tb\n\n"}}, {{std::nullopt, "a\nb"}}},
        {"3,000 letters",
         {{2, repeated('x', 3000)}},
         {{2, repeated('x', 1200)}, {2, repeated('x', 1200)}, {2, repeated('x', 600)}}},
        {"1,500 characters of sentences",
         {{1, sentences}},
         {{1, three_sentences}, {1, repeated('d', 300)}}},
        {"characters, not bytes",
         {{1, accented}},
         {{1, accented.substr(0, 2400)}, {1, accented.substr(2400)}}},
        {"a chunk of white space", {{1, "x." + std::string(1300, ' ') + "y"}}, {{1, "x.\ny"}}},
        {"different pages",
         {{1, "a"}, {2, "b"}, {std::nullopt, "c"}},
         {{1, "a"}, {2, "b"}, {std::nullopt, "c"}}},
        {"spaces", {{1, "     "}, {2, ""}}, {}},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(passages(expected.units), expected.passages);
    }
}

TEST(DocsPassages, OverLongLinesSplitAtSentenceEnds) {
    struct Case {
        std::string_view name;
        std::string line;
        std::vector<std::string> pieces;
    };
    // The first piece is 600 letters, "! ", 597 letters and "?", exactly 1,200 characters once the
    // space after it is trimmed. A sentence too long for a piece is cut by length: 1,300 letters
    // come out as 1,199 and 101, the full stop staying with the rest. In the last case the
    // trailing spaces must not produce an empty piece.
    const Case cases[] = {
        {"sentences filling a piece",
         repeated('a', 600) + "! " + repeated('b', 597) + "? " + repeated('c', 10),
         {repeated('a', 600) + "! " + repeated('b', 597) + "?", repeated('c', 10)}},
        {"a sentence too long for a piece",
         "Short. " + repeated('z', 1300) + ". End",
         {"Short.", repeated('z', 1199), repeated('z', 101) + ".", "End"}},
        {"white space after a long sentence",
         repeated('q', 1201) + "." + std::string(5, ' '),
         {repeated('q', 1200), "q."}},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(split_long(expected.line), expected.pieces);
    }
}

TEST(DocsMarkup, HtmlBecomesLinesOfText) {
    struct Case {
        std::string_view html;
        std::string_view text;
    };
    // Script, style, noscript and svg vanish with their contents, and one left open swallows the
    // rest of the text. Elsewhere "<" starts a tag that runs to the next ">", so "if a < b then c
    // > d" loses its middle. Entities are decoded once, so "&amp;amp;" gives "&amp;", and an
    // unlisted one such as "&copy;" stays as written. White space, no-break spaces included,
    // collapses to one space, and blank lines are dropped.
    const Case cases[] = {
        {"<P>One</P><p>Two<BR/>Three</p>", "One\nTwo\nThree"},
        {"<SCRIPT>if (a < b) {}</SCRIPT>After", "After"},
        {"<script>x</script\n>Kept<noscript>n</NoScript><svg><text>s</text></svg>!", "Kept!"},
        {"Before<style>p { color: red }", "Before"},
        {"Before<script>never closed</script", "Before"},
        {"<table><tr><td>a</td><td>b</td></tr></table>", "| a | b"},
        {"if a < b then c > d", "if a d"},
        {"rest a < b", "rest a"},
        {"&amp;amp; &copy; a&nbsp;&nbsp;b", "&amp; &copy; a b"},
        {"&lt;i&gt; &quot;q&quot; it&#39;s", "<i> \"q\" it's"},
        {"<html><head><title>T</title></head><body>Text</body></html>", "T\nText"},
        {"<ul><li>one<li>two</ul><h2>Head</h2>tail", "one\ntwo\nHead\ntail"},
        {"  spaced \t  out \r\n\r\n\xC2\xA0\nnext", "spaced out\nnext"},
        {"unclosed <b", "unclosed"},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.html);
        EXPECT_EQ(html_text(expected.html), expected.text);
    }
}

TEST(DocsMarkup, RtfKeepsTheDocumentsOwnText) {
    struct Case {
        std::string_view rtf;
        std::string_view text;
    };
    // Font, colour, style, info, header, footer and picture groups are dropped with their
    // contents. The space that ends a control word belongs to it, so "\tab b" gives a tab and "b".
    // Raw line breaks in the source are not text, surplus closing braces are ignored, and three
    // paragraph ends in a row leave one blank line.
    const Case cases[] = {
        {"{\\rtf1{\\fonttbl{\\f0 Arial;}}Hello\\par World}", "Hello\nWorld"},
        {"\\{b\\} and \\\\", "{b} and \\"},
        {"caf\\'e9", "cafe9"},
        {"Caf\\u233?s", "Caf?s"},
        {"{\\info{\\title Secret}}Body", "Body"},
        {"{\\*\\generator Writer;}Text", "Writer;Text"},
        {"{\\colortbl;\\red0\\green0\\blue0;}{\\stylesheet{\\s0 Normal;}}a\\tab b\\line c",
         "a\tb\nc"},
        {"Hel\r\nlo}}} world", "Hello world"},
        {"A  \\par \\par \\par B", "A\n\nB"},
        {"{\\header Page}{\\pict 0a0b}{\\footer f}Kept", "Kept"},
        {"a\\~b", "ab"},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.rtf);
        EXPECT_EQ(rtf_text(expected.rtf), expected.text);
    }
}

TEST(DocsMarkup, JsonListsOfRecordsBecomeOneTable) {
    struct Case {
        std::string_view json;
        SpelledRows rows;  // none: not a table
    };
    // Columns follow the order in which keys first appear, so "c", first met in the second record,
    // comes last. A missing key and a null both give an empty cell, and nested values become
    // compact JSON text with their own key order. Inside an object a list needs two records to
    // count. Where "z" and "b" both qualify, "b" is taken although "z" stands first in the text. A
    // list that mixes records with other values, or broken JSON, gives no table.
    const Case cases[] = {
        {R"([{"b": 1, "a": "x"}, {"a": "y", "c": true}])",
         {{"\"b\"", "\"a\"", "\"c\""}, {"1", "\"x\"", "·"}, {"·", "\"y\"", "TRUE"}}},
        {R"({"meta": {"n": 1}, "rows": [{"a": 1}, {"a": 2}]})", {{"\"a\""}, {"1"}, {"2"}}},
        {R"({"meta": {"n": 1}, "rows": [{"a": 1}]})", {}},
        {R"({"z": [{"a": 1}, {"a": 2}], "b": [{"c": 1}, {"c": 2}], "a": [1, 2]})",
         {{"\"c\""}, {"1"}, {"2"}}},
        {R"({"a": 1})", {}},
        {"[1, 2, 3]", {}},
        {R"([{"a": 1}, 2])", {}},
        {"[{\"a\": 1}, {\"a\": 2}", {}},
        {R"([{"a": null, "b": [1, 2], "c": {"y": 1, "x": "é"}},
             {"a": -3, "b": 1.5, "c": "z", "d": false}])",
         {{"\"a\"", "\"b\"", "\"c\"", "\"d\""},
          {"·", "\"[1,2]\"", "\"{\"y\":1,\"x\":\"é\"}\"", "·"},
          {"-3", "1.5", "\"z\"", "FALSE"}}},
        // The order is the records' own, whatever else the text holds or however a name is
        // written: a value spelling a later column's name does not move that column forward.
        {R"([{"a": "c", "b": 1, "c": 2}, {"a": "d", "b": 3, "c": 4}])",
         {{"\"a\"", "\"b\"", "\"c\""}, {"\"c\"", "1", "2"}, {"\"d\"", "3", "4"}}},
        {R"({"note": "c", "rows": [{"a": 1, "b": 2}, {"b": 3, "c": 4}]})",
         {{"\"a\"", "\"b\"", "\"c\""}, {"1", "2", "·"}, {"·", "3", "4"}}},
        {R"([{"\u0061b": 1, "c": 2}, {"c": 3}])", {{"\"ab\"", "\"c\""}, {"1", "2"}, {"·", "3"}}},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.json);
        auto table = json_table(expected.json, "data");
        if (expected.rows.empty()) {
            EXPECT_FALSE(table.has_value());
            continue;
        }
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(table->name, "data");
        EXPECT_EQ(spelled_rows(*table), expected.rows);
    }

    // Nesting deeper than any list of records is not read as one.
    std::string deep = "[{\"a\": " + std::string(200, '[') + std::string(200, ']') + "}, {}]";
    // The text is valid JSON and holds two records, so the 200 nested lists are what rules it out.
    EXPECT_FALSE(json_table(deep, "deep").has_value());
}

// A list of records built to be parsed or laid out into far more than it weighs: records that
// each bring keys of their own make a table of the first columns only, and a text of tens of
// millions of empty records stays text instead of being parsed.
TEST(DocsMarkup, JsonTablesKeepWhatASheetUses) {
    // Record 0 brings key0, record 1 brings key1 and so on, so a full layout would need 2,000
    // columns for 2,000 values.
    std::string records = "[";
    for (int record = 0; record < 2'000; ++record)
        records += fmt::format("{}{{\"key{}\": {}}}", record ? "," : "", record, record);
    records += "]";
    auto table = json_table(records, "wide");
    ASSERT_TRUE(table.has_value());
    // The header is row 0, so record 299 stands in row 300, with its value in column 299. Rows are
    // as wide as the header even where a record fills a single cell or none of the kept columns.
    ASSERT_EQ(table->rows.size(), 2'001u);
    ASSERT_EQ(table->rows[0].size(), cells::k_max_columns);
    EXPECT_EQ(table->rows[0][299].text(), "key299");
    EXPECT_EQ(table->rows[300][299].number(), 299);
    EXPECT_EQ(table->rows[301].size(), cells::k_max_columns);

    // The finished text is about 30 MB of valid JSON: "{}" and then ten million repeats of ",{}".
    std::string empty = "[{}";
    for (int record = 0; record < 10'000'000; ++record)
        empty += ",{}";
    empty += "]";
    EXPECT_FALSE(json_table(empty, "empty").has_value());
}

TEST(DocsMarkup, WordTablesNeedTwoRowsAndTwoColumns) {
    struct Case {
        std::string_view name;
        std::string body;
        std::vector<std::pair<std::string, SpelledRows>> tables;
    };
    // A row of empty or white-space cells is not counted, which leaves that table with one row.
    // Columns are judged by the widest row, so a table whose other row has a single cell still
    // qualifies, and short rows are not padded. Numbers count the skipped tables too, which makes
    // the ragged one "Plan table 2".
    const Case cases[] = {
        {"one row", "<w:tbl>" + word_row({"a", "b"}) + "</w:tbl>", {}},
        {"one column", "<w:tbl>" + word_row({"a"}) + word_row({"b"}) + "</w:tbl>", {}},
        {"blank rows do not count",
         "<w:tbl>" + word_row({"a", "b"}) + word_row({"", "\t"}) + "</w:tbl>",
         {}},
        {"ragged rows, numbered among all tables",
         "<w:tbl>" + word_row({"x"}) + "</w:tbl><w:tbl>" + word_row({"a", "b", "c"}) +
             word_row({"1"}) + "</w:tbl>",
         {{"Plan table 2", {{"\"a\"", "\"b\"", "\"c\""}, {"\"1\""}}}}},
        {"a cell with attributes is no cell",
         "<w:tbl><w:tr><w:tc w:x=\"1\">a</w:tc><w:tc>b</w:tc></w:tr>" + word_row({"c", "d"}) +
             "</w:tbl>",
         {{"Plan table 1", {{"\"b\""}, {"\"c\"", "\"d\""}}}}},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.name);
        auto bytes = word_document(expected.body);
        auto tables = docx_tables(platform::as_bytes(bytes), "Plan");
        ASSERT_TRUE(tables.ok()) << tables.error().message;
        // The loop below indexes the expected tables by the actual count, so differing sizes have
        // to end the test here.
        ASSERT_EQ(tables->size(), expected.tables.size());
        for (std::size_t index = 0; index < tables->size(); ++index) {
            EXPECT_EQ((*tables)[index].name, expected.tables[index].first);
            EXPECT_EQ(spelled_rows((*tables)[index]), expected.tables[index].second);
        }
    }

    // A package without the main document part gives an empty list, not an error, and a table in
    // another part is not picked up.
    auto no_document = testing::zip_of({{"word/styles.xml", "<w:tbl></w:tbl>"}});
    auto none = docx_tables(platform::as_bytes(no_document), "Plan");
    ASSERT_TRUE(none.ok()) << none.error().message;
    EXPECT_TRUE(none->empty());
    // The byte FF cannot occur in UTF-8, so the part is refused as a whole and the message names
    // the entry.
    auto not_text = testing::zip_of({{"word/document.xml", "<w:tbl>\xFF</w:tbl>"}});
    auto broken = docx_tables(platform::as_bytes(not_text), "Plan");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().message, "The entry word/document.xml is not valid UTF-8 text.");
}

TEST(DocsMarkup, SegmentsBetweenMarkers) {
    struct Case {
        std::string_view text;
        std::string_view open;
        std::string_view close;
        std::vector<std::string_view> segments;
    };
    // A segment starts with its opening marker and stops before the closing one; an unclosed last
    // one is dropped. A marker ending in a letter does not match where the name goes on, so
    // "<w:tr" skips "<w:trPr", "<w:tr2" and an accented letter, while "(" matches right before
    // "a". An empty closing marker gives one empty segment.
    const Case cases[] = {
        {"<w:trPr/><w:tr>a</w:tr>", "<w:tr", "</w:tr>", {"<w:tr>a"}},
        {"<w:tr w:rsidR=\"1\">x</w:tr><w:tr>y", "<w:tr", "</w:tr>", {"<w:tr w:rsidR=\"1\">x"}},
        {"<w:tr\xC3\xA9>a</w:tr><w:tr2>b</w:tr>", "<w:tr", "</w:tr>", {}},
        {"(a)(b)(c", "(", ")", {"(a", "(b"}},
        {"x<w:tr", "<w:tr", "", {""}},
        {"nothing here", "<w:tbl>", "</w:tbl>", {}},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.text);
        EXPECT_EQ(between(expected.text, expected.open, expected.close), expected.segments);
    }
}

}  // namespace
}  // namespace talvoria::data::docs
