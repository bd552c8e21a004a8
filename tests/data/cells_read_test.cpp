/*
 * Runs table files through read_file and checks the sheets, rows and typed cells that come back.
 * Inputs are written to a TempFolder, read, and compared as a Grid, where a cell is a short string
 * of its kind and value. Workbooks come from helpers: xlsx_of and ods_of wrap XML in a zip,
 * xlsb_of assembles binary records, and write_xls runs a Python script. sniff_delimiter and decode
 * are also called directly. The last test feeds in very large or repetitive content and limits the
 * memory that reading and previewing may take.
 */
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/cells.hpp"
#include "data/store_sheets.hpp"
#include "documents/attachments.hpp"
#include "support/files.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_folder.hpp"
#include "support/zip_archive.hpp"

namespace talvoria::data::cells {
namespace {

using namespace std::string_literals;
using testing::TempFolder;
using testing::write_file;
using testing::zip_of;

// A sheet's rows with each cell written as its kind and value: "t:x" for a text, "n:1.5" for a
// number, "b:TRUE", "d:2024-03-15" and "" for an empty cell.
using Grid = std::vector<std::vector<std::string>>;

// The kind goes in front so that comparing strings also compares types: the text 1 is "t:1" and
// the number 1 is "n:1", and an empty text, "t:", differs from an empty cell.
std::string described(const Cell& cell) {
    switch (cell.type()) {
        case Cell::Type::Empty:
            return "";
        case Cell::Type::Text:
            return "t:" + std::string(cell.text());
        case Cell::Type::Number:
            return "n:" + cell.shown();
        case Cell::Type::Bool:
            return "b:" + cell.shown();
        case Cell::Type::DateTime:
            return "d:" + std::string(cell.text());
    }
    return "?";
}

Grid grid_of(const Sheet& sheet) {
    Grid grid;
    for (const auto& row : sheet.rows) {
        grid.emplace_back();
        for (const auto& cell : row)
            grid.back().push_back(described(cell));
    }
    return grid;
}

struct Expected {
    std::string name;
    Grid grid;
};

// An ASSERT that fails here leaves this function but not the calling test, so the remaining files
// are still checked. The size check must come before the loop, which indexes the sheets by the
// positions of the expected ones.
void expect_sheets(const Result<std::vector<Sheet>>& sheets,
                   const std::vector<Expected>& expected) {
    ASSERT_TRUE(sheets.ok()) << sheets.error().message;
    ASSERT_EQ(sheets->size(), expected.size());
    for (std::size_t index = 0; index < expected.size(); ++index) {
        EXPECT_EQ((*sheets)[index].name, expected[index].name);
        EXPECT_EQ(grid_of((*sheets)[index]), expected[index].grid) << expected[index].name;
    }
}

// ---- text tables --------------------------------------------------------------------------------

TEST(TableFiles, TextTablesDecodeSniffAndParse) {
    // Cells of a delimited file come back as texts: "1,5" stays "t:1,5" and is not made a number.
    // A blank line is a row holding one empty text, while an empty file gives a sheet with no
    // rows. CR, LF and CRLF each end a row.
    struct Case {
        std::string file;
        std::string bytes;
        Grid rows;
    };
    // Bytes that contain zeros carry the s suffix, because a plain literal would stop at the first
    // zero. Literals are split where the next character would join the escape before it: "\0"
    // followed by 1 would be read as "\01". wide.csv ends in a single byte, "!", that makes no
    // UTF-16 unit and is dropped; wide.tsv ends in D8 00, half of a surrogate pair, which becomes
    // U+FFFD.
    const Case cases[] = {
        {"bom.csv",
         "\xEF\xBB\xBF"
         "a;b;c\n1;2;3\n4;5;6\n",
         {{"t:a", "t:b", "t:c"}, {"t:1", "t:2", "t:3"}, {"t:4", "t:5", "t:6"}}},
        {"pairs.csv", "a,b\n1,2\n", {{"t:a", "t:b"}, {"t:1", "t:2"}}},
        {"single.csv", "one two\nthree\n", {{"t:one two"}, {"t:three"}}},
        // A blank before a quote is dropped and quoting starts; fields are not trimmed; a quote
        // after field text is literal.
        {"quotes.csv",
         "x, \"y\", z\nx,a\"b\",c\n",
         {{"t:x", "t:y", "t: z"}, {"t:x", "t:a\"b\"", "t:c"}}},
        {"decimal.csv", "a;b\n1,5;2,5\n", {{"t:a", "t:b"}, {"t:1,5", "t:2,5"}}},
        {"inside.csv",
         "\"two\r\nlines, one comma\",\"say \"\"hi\"\"\"\n",
         {{"t:two\r\nlines, one comma", "t:say \"hi\""}}},
        {"after.csv", "\"ab\"cd,e\n", {{"t:abcd", "t:e"}}},
        {"unterminated.csv", "a,\"b\nc", {{"t:a", "t:b\nc"}}},
        {"cp1252.csv", "\x80,caf\xE9\n", {{"t:\u20AC", "t:caf\u00E9"}}},
        {"wide.csv",
         "\xFF\xFE"
         "a\0,\0\xE9\0\n\0"
         "1\0,\0"
         "2\0!"s,
         {{"t:a", "t:\u00E9"}, {"t:1", "t:2"}}},
        {"wide.tsv",
         "\xFE\xFF\0a\0\t\0b\0\r\0\n\0c\0\t\xD8\0"s,
         {{"t:a", "t:b"}, {"t:c", "t:\uFFFD"}}},
        // The extension does not choose the delimiter.
        {"commas.tsv", "x,y\n1,2\n", {{"t:x", "t:y"}, {"t:1", "t:2"}}},
        {"blank.txt", "a|b\n\n1|2", {{"t:a", "t:b"}, {"t:"}, {"t:1", "t:2"}}},
        {"breaks.csv", "a,b\r1,2\r\n3,4", {{"t:a", "t:b"}, {"t:1", "t:2"}, {"t:3", "t:4"}}},
        {"empty.csv", "", {}},
        {"REPORT.CSV", "a\n", {{"t:a"}}},
    };
    TempFolder folder;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.file);
        write_file(folder / test.file, test.bytes);
        auto stem = std::filesystem::path(test.file).stem().string();
        expect_sheets(read_file(folder / test.file), {{stem, test.rows}});
    }
}

// A long text is parsed in pieces cut at line ends, which may fall inside a quoted field.
TEST(TableFiles, LongTextsReadAsTheyWouldInOnePiece) {
    struct Case {
        const char* name;
        std::string text;
        Grid rows;
    };
    // Each row has one lone quotation mark inside an unquoted field, where it is literal. A
    // splitter that merely counted the marks would take about half the line ends for quoted ones.
    auto plain = [] {
        Case made{"plain.csv", "", {}};
        for (int row = 0; row < 100'000; ++row) {
            made.text += fmt::format("{},a\"b,{}\r\n", row, row % 7);
            made.rows.push_back({fmt::format("t:{}", row), "t:a\"b", fmt::format("t:{}", row % 7)});
        }
        return made;
    };
    // Most line ends stand inside quotes.
    auto quoted_lines = [] {
        // Of the 21 line ends in a record, 20 are inside the quoted field, so a cut at a line end
        // picked blindly would mostly split a field. The file text doubles the inner quotes; the
        // expected text has them once.
        Case made{"quoted.csv", "", {}};
        for (int row = 0; row < 6'000; ++row) {
            std::string inside;
            for (int line = 0; line < 20; ++line)
                inside += fmt::format("say \"\"{}\"\"\n", line);
            made.text += fmt::format("{},\"{}\",end\n", row, inside);
            std::string unquoted;
            for (int line = 0; line < 20; ++line)
                unquoted += fmt::format("say \"{}\"\n", line);
            made.rows.push_back({fmt::format("t:{}", row), "t:" + unquoted, "t:end"});
        }
        return made;
    };
    // One quoted field holds every line end but the last.
    auto one_field = [] {
        std::string inside;
        for (int line = 0; line < 250'000; ++line)
            inside += "xxxx\n";
        return Case{"one.csv",
                    "a,\"" + inside + "\",b\n1,2",
                    {{"t:a", "t:" + inside, "t:b"}, {"t:1", "t:2"}}};
    };
    TempFolder folder;
    for (const Case& test : {plain(), quoted_lines(), one_field()}) {
        SCOPED_TRACE(test.name);
        // Keeps each text above 1,048,576 bytes, so an edit to a generator can't turn it into a
        // short text unnoticed. The plain one has 100,000 rows of about 13 bytes.
        ASSERT_GT(test.text.size(), 1u << 20);
        write_file(folder / test.name, test.text);
        auto sheets = read_file(folder / test.name);
        ASSERT_TRUE(sheets.ok()) << sheets.error().message;
        ASSERT_EQ(sheets->size(), 1u);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both grids, which can hold
        // 100,000 rows; the row counts checked next give a first hint instead.
        EXPECT_TRUE(grid_of(sheets->front()) == test.rows);
        EXPECT_EQ(sheets->front().rows.size(), test.rows.size());
    }
}

TEST(TableFiles, DelimiterIsTheOneThatSplitsLinesAlike) {
    struct Case {
        std::string_view text;
        char delimiter;
    };
    // In "a;b;c,d\n1,2\n3,4\n" the comma gives 2 fields in all three lines, while the semicolon
    // gives 3 and then 1 and 1, so the comma wins although the semicolon splits the first line
    // further. Text that no candidate splits, blank text included, falls back to the comma.
    const Case cases[] = {
        {"a,b\n1,2\n", ','},
        {"a;b\n1,5;2,5\n", ';'},  // "," scores 0: the first line has no comma
        {"a\tb\tc\n1\t2\t3\n", '\t'},
        {"a|b\n1|2\n", '|'},
        {"one\ntwo\n", ','},
        {"", ','},
        {"\n  \r\n\t\n", ','},
        // Delimiters inside quotes do not count.
        {"\"a,b\";c\n\"1,2\";3\n", ';'},
        // Equal scores: the earlier candidate.
        {"a,b;c\n", ','},
        // More lines alike beat more fields in the first line.
        {"a;b;c,d\n1,2\n3,4\n", ','},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(sniff_delimiter(test.text), test.delimiter);
    }

    // Only the first 20 non-blank lines count: lines split by ";" outvote the commas after them.
    std::string late_commas;
    // A blank line follows each "x;y", so the 20 lines that count stretch over 40 and end just
    // before the first comma line.
    for (int line = 0; line < 20; ++line)
        late_commas += "x;y\n\n";
    for (int line = 0; line < 100; ++line)
        late_commas += "1,2,3\n";
    EXPECT_EQ(sniff_delimiter(late_commas), ';');
}

TEST(TableFiles, DecodeTakesByteOrderMarksThenUtf8ThenWindows1252) {
    EXPECT_EQ(decode("\xEF\xBB\xBFna\xC3\xAFve"), "naïve");
    EXPECT_EQ(decode("\xEF\xBB"), "\u00EF\u00BB");  // too short for a mark, not UTF-8
    EXPECT_EQ(decode("\xFF\xFEh\0i\0!"s), "hi");
    EXPECT_EQ(decode("\xFE\xFF\0h\0i"s), "hi");
    // The little-endian units D83D and DE00 form one pair: in hex, (D83D - D800) * 400 + (DE00 -
    // DC00) + 10000 is 1F600.
    EXPECT_EQ(decode("\xFF\xFE\x3D\xD8\x00\xDE"s), "\U0001F600");
    EXPECT_EQ(decode("\xFF\xFE\x00\xDC"s), "\uFFFD");
    // E9 followed by a space isn't valid UTF-8, so the whole text is read as Windows-1252. That
    // code page assigns nothing to 81 and 9D, which are kept as the control characters with the
    // same numbers and not replaced.
    EXPECT_EQ(decode("caf\xE9 \x81\x9D"), "caf\u00E9 \u0081\u009D");
    EXPECT_EQ(decode(""), "");
}

TEST(TableFiles, RefusalsNameTheirReason) {
    TempFolder folder;
    write_file(folder / "report.numbers", "a,b\n");
    write_file(folder / "README", "a,b\n");
    // The .csv name gets past the extension check, so what refuses it is the attempt to read it.
    std::filesystem::create_directory(folder / "folder.csv");
    write_file(folder / "fake.xlsx", "name,age\n");
    // One byte over the limit, without the blocks on disk.
    write_file(folder / "huge.csv", "");
    std::filesystem::resize_file(folder / "huge.csv", k_table_file_limit + 1);

    struct Case {
        std::string file;
        std::string message;
    };
    // Sizes are shown in whole megabytes, so a file one byte over the limit reads as 512 MB, the
    // same as the limit. "No such file or directory" and "Is a directory" are the system's own
    // texts. README has no extension, which leaves just the dot between the quotation marks.
    const Case cases[] = {
        {"missing.csv", "Couldn't open this file: No such file or directory"},
        {"huge.csv", "This file is too big (512 MB); the limit is 512 MB"},
        {"report.numbers", "\u201c.numbers\u201d files can't be added as data; use CSV or Excel"},
        {"README", "\u201c.\u201d files can't be added as data; use CSV or Excel"},
        {"folder.csv", "Couldn't read this file: Is a directory"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.file);
        auto sheets = read_file(folder / test.file);
        ASSERT_FALSE(sheets.ok());
        EXPECT_EQ(sheets.error().message, test.message);
    }

    auto fake = read_file(folder / "fake.xlsx");
    ASSERT_FALSE(fake.ok());
    EXPECT_TRUE(fake.error().message.starts_with("Couldn't open this spreadsheet: "))
        << fake.error().message;
}

// ---- workbooks ----------------------------------------------------------------------------------

// An xlsx of hand-written parts. Styles: 0 general, 1 a date and time, 2 a time of day, 3 an
// elapsed time.
std::string xlsx_of(std::string_view date1904, const std::vector<std::string>& sheet_parts) {
    // One index ties a sheet's places together: for index 0, "Sheet 1" refers to rId1, rId1 leads
    // to worksheets/sheet1.xml, and that target, taken relative to xl/, is the entry
    // xl/worksheets/sheet1.xml. They have to stay in step or the sheet can't be found.
    std::string book =
        fmt::format("<workbook xmlns:r=\"r\"><workbookPr date1904=\"{}\"/><sheets>", date1904);
    std::string relations = "<Relationships>";
    testing::ZipEntries entries;
    for (std::size_t index = 0; index < sheet_parts.size(); ++index) {
        book += fmt::format("<sheet name=\"Sheet {}\" sheetId=\"{}\" r:id=\"rId{}\"/>", index + 1,
                            index + 1, index + 1);
        relations += fmt::format("<Relationship Id=\"rId{}\" Target=\"worksheets/sheet{}.xml\"/>",
                                 index + 1, index + 1);
        entries.push_back(
            {fmt::format("xl/worksheets/sheet{}.xml", index + 1), sheet_parts[index]});
    }
    entries.push_back({"xl/workbook.xml", book + "</sheets></workbook>"});
    entries.push_back({"xl/_rels/workbook.xml.rels", relations + "</Relationships>"});
    // Cells refer to these by position: 0 is "Name" and 1 is "Alice", joined from two formatted
    // runs. The phonetic text in rPh must not be added to it.
    entries.push_back({"xl/sharedStrings.xml",
                       "<sst><si><t>Name</t></si><si><r><t>Ali</t></r><r><t>ce</t></r>"
                       "<rPh><t>ignored</t></rPh></si></sst>"});
    // A cell's s attribute is a position in cellXfs, which then names the number format. Format 20
    // has no numFmt entry since it is a built-in one, h:mm; 164 and 165 are defined here.
    entries.push_back({"xl/styles.xml",
                       "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd "
                       "hh:mm\"/><numFmt numFmtId=\"165\" formatCode=\"[h]:mm\"/></numFmts>"
                       "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/><xf numFmtId=\"20\"/>"
                       "<xf numFmtId=\"165\"/></cellXfs></styleSheet>"});
    return zip_of(entries);
}

// The data starts at B2, so row 1 and column A must vanish from the result. In C3, 45366 is
// 2024-03-15 in the 1900 date system and 0.7708333333 * 24 is 18.5 hours, giving 18:30:00. D3 has
// an elapsed-time style and C4 a time of day, so both stay numbers. The error in E3 becomes an
// empty cell, which keeps F3 in its column.
const std::string k_xlsx_data =
    "<worksheet><sheetData>"
    "<row r=\"2\"><c r=\"B2\" t=\"s\"><v>0</v></c><c r=\"C2\" t=\"inlineStr\"><is><t>When</t></is>"
    "</c><c r=\"D2\" t=\"inlineStr\"><is><t>Took</t></is></c></row>"
    "<row r=\"3\"><c r=\"B3\" t=\"s\"><v>1</v></c><c r=\"C3\" s=\"1\"><v>45366.7708333333</v></c>"
    "<c r=\"D3\" s=\"3\"><v>1.5</v></c><c r=\"E3\" t=\"e\"><v>#DIV/0!</v></c>"
    "<c r=\"F3\" t=\"b\"><v>1</v></c></row>"
    "<row r=\"4\"><c r=\"B4\"><v>12</v></c><c r=\"C4\" s=\"2\"><v>0.75</v></c>"
    "<c r=\"D4\" t=\"d\"><v>2024-01-31T13:05:09</v></c><c r=\"E4\" t=\"str\"><v>sum</v></c></row>"
    "</sheetData></worksheet>";

// An OpenDocument spreadsheet: a first empty row and column, repeats, and every value type.
std::string ods_of(const std::string& tables) {
    return zip_of({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet"},
                   {"content.xml",
                    "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" "
                    "xmlns:text=\"x\" xmlns:calcext=\"c\"><office:body><office:spreadsheet>" +
                        tables + "</office:spreadsheet></office:body></office:document-content>"}});
}

// The last row group describes 1,048,570 rows of 16,384 empty cells, some 17 billion, so it must
// not be expanded. The repeated 7 and its row must be, and give two equal rows with two sevens
// each. The annotation isn't part of "Name". The duration stays text, and so does 2024-02-30,
// which is no real date; both texts come from the value attribute, not from what is displayed. The
// sheet "Blank" holds spaces alone and is left out of the result.
const std::string k_ods_tables =
    "<table:table table:name=\"Data\">"
    "<table:table-row><table:table-cell table:number-columns-repeated=\"1024\"/></table:table-row>"
    "<table:table-row><table:table-cell/>"
    "<table:table-cell office:value-type=\"string\"><text:p>Name</text:p>"
    "<office:annotation><text:p>a comment</text:p></office:annotation></table:table-cell>"
    "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-03-15T18:30:00\">"
    "<text:p>15/03/24</text:p></table:table-cell>"
    "<table:table-cell office:value-type=\"time\" office:time-value=\"PT36H00M00S\">"
    "<text:p>36:00</text:p></table:table-cell>"
    "<table:table-cell office:value-type=\"float\" office:value=\"\" calcext:value-type=\"error\">"
    "<text:p>#DIV/0!</text:p></table:table-cell>"
    "<table:table-cell office:value-type=\"boolean\" office:boolean-value=\"false\">"
    "<text:p>FALSE</text:p></table:table-cell></table:table-row>"
    "<table:table-row table:number-rows-repeated=\"2\"><table:table-cell/>"
    "<table:table-cell office:value-type=\"float\" office:value=\"7\" "
    "table:number-columns-repeated=\"2\"><text:p>7</text:p></table:table-cell>"
    "<table:table-cell office:value-type=\"date\" office:date-value=\"2024-02-30\">"
    "<text:p>?</text:p></table:table-cell></table:table-row>"
    "<table:table-row table:number-rows-repeated=\"1048570\"><table:table-cell "
    "table:number-columns-repeated=\"16384\"/></table:table-row></table:table>"
    "<table:table table:name=\"Blank\"><table:table-row><table:table-cell "
    "office:value-type=\"string\"><text:p>  </text:p></table:table-cell></table:table-row>"
    "</table:table>";

// ---- the binary workbook, record by record ----

std::string varint(std::uint32_t value) {
    // Seven bits go out at a time, lowest first, with the high bit set while more follow: 131
    // becomes 83 01. The do-while writes one byte even for 0, which record type 0 and empty bodies
    // need.
    std::string bytes;
    do {
        std::uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value)
            byte |= 0x80;
        bytes += static_cast<char>(byte);
    } while (value);
    return bytes;
}

// Low byte first. Bits above the lower 16 are dropped, so u32 passes its two halves separately:
// 0x12345678 comes out as 78 56 34 12.
std::string u16(std::uint32_t value) {
    return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8 & 0xFF)};
}

std::string u32(std::uint32_t value) {
    return u16(value & 0xFFFF) + u16(value >> 16);
}

std::string f64(double value) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &value, 8);
    return bytes;
}

// A counted UTF-16 text (ASCII only here).
std::string wide(std::string_view text) {
    // The count is in characters, not bytes: "Name" is 04 00 00 00 and then 8 bytes.
    std::string bytes = u32(static_cast<std::uint32_t>(text.size()));
    for (char character : text)
        bytes += std::string{character, '\0'};
    return bytes;
}

// The size counts the body alone. record(144) has none and comes out as 90 01 00.
std::string record(std::uint32_t type, const std::string& body = "") {
    return varint(type) + varint(static_cast<std::uint32_t>(body.size())) + body;
}

// A cell record's column and style.
std::string at(std::uint32_t column, std::uint32_t style = 0) {
    return u32(column) + u32(style);
}

// Cells refer to strings and styles by position, so the order of records matters. A cell's style
// counts from the records after 617; the one between 626 and 627 belongs to another list and must
// not shift the index, so style 1 has format 164. In a compact number the low two bits are flags,
// 2 for an integer and 1 for a division by 100: (12 << 2) | 2 is 12, and (-150 << 2) | 3 is -150 /
// 100 = -1.5.
std::string xlsb_of(bool date1904) {
    std::string book = record(131) + record(153, u32(date1904 ? 1 : 0) + u32(0) + wide("")) +
                       record(143) + record(156, u32(0) + u32(1) + wide("rId1") + wide("Data")) +
                       record(156, u32(0) + u32(2) + wide("rId2") + wide("Nothing")) + record(144) +
                       record(132);
    std::string strings = record(159, u32(2) + u32(2)) + record(19, "\0"s + wide("Name")) +
                          record(19, "\0"s + wide("Alice")) + record(160);
    // Styles: 0 general, 1 a custom date, 2 the built-in elapsed time.
    std::string styles =
        record(278) + record(615, u32(1)) + record(44, u16(164) + wide("dd/mm/yyyy")) +
        record(616) + record(626, u32(1)) +
        record(47, u16(0xFFFF) + u16(0) + std::string(12, '\0')) + record(627) +
        record(617, u32(3)) + record(47, u16(0) + u16(0) + std::string(12, '\0')) +
        record(47, u16(0) + u16(164) + std::string(12, '\0')) +
        record(47, u16(0) + u16(46) + std::string(12, '\0')) + record(618) + record(279);
    // Row 2 (index 1) from column B: strings, an integer and a hundredth as compact numbers, a
    // real, a date, a duration, a boolean, an error and a formula's number.
    std::string sheet = record(129) + record(145) + record(0, u32(1) + std::string(13, '\0')) +
                        record(7, at(1) + u32(0)) + record(6, at(2) + wide("When")) +
                        record(1, at(3)) + record(2, at(4) + u32((12u << 2) | 2)) +
                        record(2, at(5) + u32((static_cast<std::uint32_t>(-150) << 2) | 3)) +
                        record(0, u32(2) + std::string(13, '\0')) + record(7, at(1) + u32(1)) +
                        record(5, at(2, 1) + f64(45366.0)) + record(5, at(3, 2) + f64(1.25)) +
                        record(4, at(4) + "\x01") + record(3, at(5) + "\x07") +
                        record(9, at(6) + f64(2.5) + u16(0) + u32(0)) +
                        record(62, at(7) + "\0"s + wide("rich")) + record(146) + record(130);
    std::string empty = record(129) + record(145) + record(146) + record(130);
    // The two targets cover both forms a relationship may take: relative to xl/, and absolute from
    // the root of the zip with a leading slash.
    return zip_of({
        {"xl/workbook.bin", book},
        {"xl/_rels/workbook.bin.rels",
         "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.bin\"/>"
         "<Relationship Id=\"rId2\" Target=\"/xl/worksheets/sheet2.bin\"/></Relationships>"},
        {"xl/sharedStrings.bin", strings},
        {"xl/styles.bin", styles},
        {"xl/worksheets/sheet1.bin", sheet},
        {"xl/worksheets/sheet2.bin", empty},
    });
}

// An Excel 97-2003 workbook written by xlwt, the way such files reach users from other programs.
void write_xls(const std::filesystem::path& target, bool date1904, const TempFolder& folder) {
    // xlwt turns the dates into serial numbers itself, by the date system set in dates_1904. The
    // two kinds of file therefore hold different serials for the same dates, and reading must give
    // the same days back. Writing starts at row 1, column 1, counted from 0, which leaves an empty
    // first row and column to trim.
    std::string script = fmt::format(
        "import sys, datetime, xlwt\n"
        "book = xlwt.Workbook()\n"
        "book.dates_1904 = {}\n"
        "dates = xlwt.easyxf(num_format_str='YYYY-MM-DD')\n"
        "stamps = xlwt.easyxf(num_format_str='YYYY-MM-DD HH:MM')\n"
        "sheet = book.add_sheet('People')\n"
        "sheet.write(1, 1, 'Name')\n"
        "sheet.write(1, 2, 'Born')\n"
        "sheet.write(2, 1, 'Alice')\n"
        "sheet.write(2, 2, datetime.datetime(2024, 3, 15), dates)\n"
        "sheet.write(3, 1, 1.5)\n"
        "sheet.write(3, 2, datetime.datetime(2024, 3, 15, 18, 30), stamps)\n"
        "book.add_sheet('Empty')\n"
        "book.save(sys.argv[1])\n",
        date1904 ? "True" : "False");
    write_file(folder / "make_xls.py", script);
    auto command = fmt::format("/usr/bin/python3 '{}' '{}'", (folder / "make_xls.py").string(),
                               target.string());
    // The script needs xlwt installed for /usr/bin/python3; without it the exit status isn't 0. A
    // failed ASSERT returns from this helper only, and the calling test goes on.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(TableFiles, WorkbooksGiveTypedCellsOfTheirUsedRange) {
    TempFolder folder;
    write_file(folder / "book.xlsx",
               xlsx_of("0", {k_xlsx_data, "<worksheet><sheetData/></worksheet>"}));
    // 43904.5 counted from 1904-01-01 is noon on 2024-03-15, the day that is 45366 in the 1900
    // system: the two differ by 1462. Neither the row nor its cells say where they are, so their
    // place follows from their order.
    write_file(folder / "book1904.XLSM",
               xlsx_of("1", {"<worksheet><sheetData><row><c s=\"1\"><v>43904.5</v></c>"
                             "<c s=\"1\"><v>-3</v></c></row></sheetData></worksheet>"}));
    write_file(folder / "book.ods", ods_of(k_ods_tables));
    write_file(folder / "book.xlsb", xlsb_of(false));
    // The serial 45366 is the same in both xlsb files, so here it lands 1462 days later, on
    // 2028-03-16.
    write_file(folder / "book1904.xlsb", xlsb_of(true));
    write_xls(folder / "book.xls", false, folder);
    write_xls(folder / "book1904.xls", true, folder);

    const Grid xls_grid = {
        {"t:Name", "t:Born"}, {"t:Alice", "d:2024-03-15"}, {"n:1.5", "d:2024-03-15 18:30:00"}};
    struct Case {
        std::string file;
        std::vector<Expected> sheets;
    };
    // A row ends at its last cell with a value, so rows of one sheet can differ in length, while
    // gaps before that cell stay as "". Sheets without data have no entry: "Sheet 2" of book.xlsx,
    // "Blank", "Nothing" and "Empty" are missing on purpose.
    const Case cases[] = {
        {"book.xlsx",
         {{"Sheet 1",
           {{"t:Name", "t:When", "t:Took"},
            {"t:Alice", "d:2024-03-15 18:30:00", "n:1.5", "", "b:TRUE"},
            // A time of day below one day stays a number.
            {"n:12", "n:0.75", "d:2024-01-31 13:05:09", "t:sum"}}}}},
        // The 1904 date system counts from 1904-01-01; a serial out of range stays a number.
        {"book1904.XLSM", {{"Sheet 1", {{"d:2024-03-15 12:00:00", "n:-3"}}}}},
        {"book.ods",
         {{"Data",
           {{"t:Name", "d:2024-03-15 18:30:00", "t:PT36H00M00S", "", "b:FALSE"},
            {"n:7", "n:7", "t:2024-02-30"},
            {"n:7", "n:7", "t:2024-02-30"}}}}},
        {"book.xlsb",
         {{"Data",
           {{"t:Name", "t:When", "", "n:12", "n:-1.5"},
            {"t:Alice", "d:2024-03-15", "n:1.25", "b:TRUE", "", "n:2.5", "t:rich"}}}}},
        {"book1904.xlsb",
         {{"Data",
           {{"t:Name", "t:When", "", "n:12", "n:-1.5"},
            {"t:Alice", "d:2028-03-16", "n:1.25", "b:TRUE", "", "n:2.5", "t:rich"}}}}},
        {"book.xls", {{"People", xls_grid}}},
        {"book1904.xls", {{"People", xls_grid}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.file);
        expect_sheets(read_file(folder / test.file), test.sheets);
    }
}

TEST(TableFiles, WorkbookFailuresAreSentences) {
    TempFolder folder;
    write_file(folder / "empty.xlsx", xlsx_of("0", {"<worksheet><sheetData/></worksheet>",
                                                    "<worksheet><sheetData><row><c t=\"inlineStr\">"
                                                    "<is><t> </t></is></c></row></sheetData>"
                                                    "</worksheet>"}));
    write_file(folder / "empty.ods", ods_of("<table:table table:name=\"A\"/>"));
    // Entities that would expand a few bytes into gigabytes: the part is refused at its
    // document type declaration.
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">]>";
    // lol3 comes to 10 * 10 * 3 = 300 characters, so even a reader that expanded it would finish.
    // It would then find a cell with text, and the expected message wouldn't match.
    write_file(folder / "entities.xlsx",
               xlsx_of("0", {laughs + "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>"
                                      "&lol3;</t></is></c></row></sheetData></worksheet>"}));
    write_file(folder / "entities.ods",
               zip_of({{"content.xml",
                        laughs + "<document-content><body><spreadsheet><table name=\"T\">"
                                 "<table-row><table-cell><p>&lol3;</p></table-cell></table-row>"
                                 "</table></spreadsheet></body></document-content>"}}));
    // A zip entry compressed by a method that no reader knows: the size check cannot unpack it.
    auto damaged = zip_of({{"xl/workbook.xml", "<workbook/>"}});
    // A zip entry states its compression method twice: 8 bytes into the local header, which opens
    // the archive, and 10 bytes into the central directory record that begins with PK 01 02. Both
    // are changed, so the two still agree.
    damaged[8] = 7;
    damaged[damaged.find("PK\x01\x02") + 10] = 7;
    write_file(folder / "damaged.xlsx", damaged);
    std::istringstream damaged_stream(damaged);
    // The expected text is taken from the size check itself, so the case demands that read_file
    // pass that error on unchanged, whatever its wording.
    auto damaged_check = attachments::check_workbook_size(damaged_stream);
    ASSERT_FALSE(damaged_check.ok());

    struct Case {
        std::string file;
        std::string message;
    };
    // The refused declaration shows up differently by format: the xlsx counts as having no data,
    // while the ods error names the line and the part.
    const Case cases[] = {
        {"empty.xlsx", "This spreadsheet has no data"},
        {"empty.ods", "This spreadsheet has no data"},
        {"entities.xlsx", "This spreadsheet has no data"},
        {"entities.ods",
         "Couldn't open this spreadsheet: a document type declaration is not allowed (line 1 of "
         "content.xml)"},
        {"damaged.xlsx", damaged_check.error().message},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.file);
        auto sheets = read_file(folder / test.file);
        ASSERT_FALSE(sheets.ok());
        EXPECT_EQ(sheets.error().message, test.message);
    }
}

// Table files that describe far more than they weigh, each read and previewed as a picked file is:
// the reader keeps what the sheet can use (the first columns, a cell's text up to the cut, one copy
// of a text many cells show) or refuses the file, and holds little more than the file itself.
TEST(TableFiles, FilesBuiltToBeHeldWholeKeepOnlyWhatTheirSheetsUse) {
    constexpr std::uint64_t k_mib = 1024 * 1024;
    const std::size_t cut = attachments::k_cell_text_bytes;
    // make is a function so that the large inputs are built one at a time, when their turn comes.
    // A case that expects an error has no check, hence the test for an empty function in the loop.
    struct Case {
        std::string_view what;
        std::string file_name;
        std::function<std::string()> make;
        std::optional<std::string_view> error;
        std::function<void(const std::vector<Sheet>&)> check;
    };
    // The written return type matters: without it the lambda would return a copy of the sheet, and
    // that memory would count in the measurement. There must be at least one sheet, because a
    // failed EXPECT doesn't stop the call to front.
    auto one_sheet = [](const std::vector<Sheet>& sheets) -> const Sheet& {
        EXPECT_EQ(sheets.size(), 1u);
        return sheets.front();
    };
    // The cells all point at shared string 0. With a text of 1 MiB in 5,000 cells, a copy for each
    // would take close to 5 GiB, so the memory limit can hold only if they share one. cells is
    // used in tens: 10 makes one row.
    auto shared_strings_book = [](const std::string& text, int cells) {
        std::string sheet = "<worksheet><sheetData>";
        for (int row = 1; row <= cells / 10; ++row) {
            sheet += fmt::format("<row r=\"{}\">", row);
            for (int column = 0; column < 10; ++column)
                sheet += "<c t=\"s\"><v>0</v></c>";
            sheet += "</row>";
        }
        sheet += "</sheetData></worksheet>";
        return zip_of(
            {{"xl/workbook.xml",
              "<workbook><sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets>"
              "</workbook>"},
             {"xl/_rels/workbook.xml.rels",
              "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
              "</Relationships>"},
             {"xl/sharedStrings.xml", "<sst><si><t>" + text + "</t></si></sst>"},
             {"xl/worksheets/sheet1.xml", sheet}});
    };
    const std::vector<Case> cases = {
        {"one line of twenty million fields", "line.csv",
         [] {
             std::string line(40'000'000, ',');
             for (std::size_t at = 0; at < line.size(); at += 2)
                 line[at] = 'a';
             return line;
         },
         std::nullopt,
         [&](const std::vector<Sheet>& sheets) {
             const Sheet& sheet = one_sheet(sheets);
             ASSERT_EQ(sheet.rows.size(), 1u);
             // The columns a sheet can have, and one more that says the row goes on.
             EXPECT_EQ(sheet.rows[0].size(), k_max_columns + 1);
             EXPECT_EQ(store::preview(sheets)[0].columns.size(), k_max_columns);
         }},
        {"a header of 64 MB", "label.csv",
         [] { return std::string(64'000'000, 'x') + ",b\n1,2\n"; }, std::nullopt,
         [&](const std::vector<Sheet>& sheets) {
             const Sheet& sheet = one_sheet(sheets);
             // Two limits apply in turn: the reader cuts the text to k_cell_text_bytes, then the
             // preview shortens the label to k_header_characters. The first row serves as the
             // header, so the sample holds just "1" and "2".
             EXPECT_EQ(sheet.rows[0][0].text().size(), cut);
             auto previews = store::preview(sheets);
             ASSERT_EQ(previews[0].columns.size(), 2u);
             EXPECT_EQ(previews[0].columns[0].label, std::string(store::k_header_characters, 'x'));
             EXPECT_EQ(previews[0].sample, (std::vector<std::vector<std::string>>{{"1", "2"}}));
         }},
        {"a quoted field of 64 MB of doubled quotes", "quotes.csv",
         [] { return "name\n\"" + std::string(64'000'000, '"') + "\"\n"; }, std::nullopt,
         [&](const std::vector<Sheet>& sheets) {
             const Sheet& sheet = one_sheet(sheets);
             ASSERT_EQ(sheet.rows.size(), 2u);
             // The 64 million marks inside the outer pair stand for 32 million, and the cell keeps
             // as many as fit in the cut.
             EXPECT_EQ(sheet.rows[1][0].text(), std::string(cut, '"'));
             EXPECT_EQ(store::preview(sheets)[0].sample[0][0],
                       std::string(store::k_preview_cell_characters, '"'));
         }},
        {"forty million blank lines", "blank.csv", [] { return std::string(40'000'000, '\n'); },
         attachments::k_sheet_too_big, nullptr},
        {"a shared string of a mebibyte in 5,000 cells", "shared.xlsx",
         [&] { return shared_strings_book(std::string(1 << 20, 'w'), 5'000); }, std::nullopt,
         [&](const std::vector<Sheet>& sheets) {
             const Sheet& sheet = one_sheet(sheets);
             ASSERT_EQ(sheet.rows.size(), 500u);
             for (const Row& row : sheet.rows) {
                 ASSERT_EQ(row.size(), 10u);
                 for (const Cell& cell : row)
                     ASSERT_EQ(cell.text().size(), std::size_t{1} << 20);
             }
             EXPECT_EQ(sheet.rows[499][9].text(), std::string(1 << 20, 'w'));
         }},
        {"a shared string past the cut", "long.xlsx",
         [&] { return shared_strings_book(std::string(3 * cut, 'w'), 10); }, std::nullopt,
         [&](const std::vector<Sheet>& sheets) {
             EXPECT_EQ(one_sheet(sheets).rows[0][0].text(), std::string(cut, 'w'));
         }},
    };

    TempFolder folder;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        auto path = folder / test.file_name;
        std::uint64_t file_size = 0;
        {
            // The inner block frees the generated bytes before the file is read; just their count
            // is kept for the limit below.
            auto bytes = test.make();
            file_size = bytes.size();
            write_file(path, bytes);
        }
        Result<std::vector<Sheet>> sheets = Error("not read");
        // The check runs inside the measured call, so the memory that store::preview takes counts
        // too. The bound grows with the file: for the line of 40,000,000 bytes it is 40,000,000 +
        // 67,108,864, about 107 million.
        auto growth = testing::peak_memory_growth([&] {
            sheets = read_file(path);
            if (sheets && test.check)
                test.check(*sheets);
        });
        // The text of a delimited file is held whole, as it is read; what the reader keeps
        // besides stays small.
        EXPECT_LT(growth, file_size + 64 * k_mib);
        if (test.error) {
            ASSERT_FALSE(sheets.ok());
            EXPECT_EQ(sheets.error().message, *test.error);
        } else {
            ASSERT_TRUE(sheets.ok()) << sheets.error().message;
        }
    }
}

}  // namespace
}  // namespace talvoria::data::cells
