/*
 * Checks that reading a workbook stays within a memory bound when a small archive inflates to far
 * more than it weighs. Each case builds its archive from streamed entries, which give their size
 * up front and hand out their bytes through a callback, writes it to a temporary folder and passes
 * the path to `read` while the growth in peak memory is measured. The result must then be either a
 * fixed refusal or a text cut to the limit. The builders fill in the part names, so a case
 * supplies only markup.
 */
#include "documents/attachments_sheets.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "documents/attachments.hpp"
#include "platform/text.hpp"
#include "support/files.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_folder.hpp"
#include "support/zip_archive.hpp"

namespace talvoria::attachments {
namespace {

using testing::repeated;
using testing::StreamedEntry;
using testing::TempFolder;
using testing::write_file;
using testing::zip_of_streamed;

constexpr std::uint64_t k_mib = 1024 * 1024;

// A piece of text that is written as it is.
StreamedEntry plain(std::string name, std::string text) {
    // Taken before the lambda's capture moves the text away, after which its length could no
    // longer be asked for.
    auto size = text.size();
    return {std::move(name), size,
            [text = std::move(text)](const auto& out) { out(std::string_view(text)); }};
}

// An entry made of a head, `copies` copies of a middle, and a tail.
StreamedEntry built(std::string name, std::string head, std::string middle, std::uint64_t copies,
                    std::string tail) {
    // Counted in 64 bits and before the strings are moved: "ab" with 48 * k_mib copies is 96 MiB.
    // The same figure, a length in bytes and not a number of copies, goes to `repeated`.
    auto middle_size = middle.size() * copies;
    auto size = head.size() + middle_size + tail.size();
    return {std::move(name), size,
            [head = std::move(head), middle = repeated(std::move(middle), middle_size),
             tail = std::move(tail)](const auto& out) {
                out(std::string_view(head));
                middle(out);
                out(std::string_view(tail));
            }};
}

// A one-sheet Office Open XML workbook around the sheet part (and the shared strings part, when
// given).
std::string xlsx_of(StreamedEntry sheet, std::optional<StreamedEntry> strings = std::nullopt) {
    std::vector<StreamedEntry> entries = {
        plain("xl/workbook.xml",
              "<workbook><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
              "</workbook>"),
        plain("xl/_rels/workbook.xml.rels",
              "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
              "</Relationships>"),
    };
    // Replaces whatever name the caller gave, which is why the cases pass an empty one. It has to
    // match the relationship's target, which is taken relative to xl/.
    sheet.name = "xl/worksheets/sheet1.xml";
    entries.push_back(std::move(sheet));
    if (strings) {
        strings->name = "xl/sharedStrings.xml";
        entries.push_back(std::move(*strings));
    }
    return zip_of_streamed(entries);
}

std::string ods_of(StreamedEntry content) {
    content.name = "content.xml";
    return zip_of_streamed(
        {plain("mimetype", "application/vnd.oasis.opendocument.spreadsheet"), std::move(content)});
}

// Opens one table named S and leaves it open: a case adds whole rows and then `k_ods_tail`, which
// closes the same elements in reverse.
constexpr std::string_view k_ods_head =
    "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" xmlns:text=\"x\">"
    "<office:body><office:spreadsheet><table:table table:name=\"S\">";
constexpr std::string_view k_ods_tail =
    "</table:table></office:spreadsheet></office:body></office:document-content>";

// Small workbooks that describe gigabytes, each read as an attachment would be: the reader keeps
// what its text can use (a cut text) or refuses the file, and never holds what the file describes.
TEST(Sheets, WorkbooksBuiltToBeHeldWholeKeepOnlyWhatTheirTextCanUse) {
    struct Case {
        std::string_view what;
        std::string file_name;
        // A function and not a finished string, so that an archive is held in memory only during
        // its own turn in the loop.
        std::function<std::string()> make;
        std::optional<std::string_view> error;  // else the text is cut to the limit
        std::uint64_t most = 64 * k_mib;        // the most memory the reading may take
    };
    const std::string sheet_head = "<worksheet><sheetData><row r=\"1\">";
    const std::string sheet_tail = "</row></sheetData></worksheet>";
    const std::vector<Case> cases = {
        {"an inline string of 512 MiB", "inline.xlsx",
         [&] {
             return xlsx_of(built("", sheet_head + "<c r=\"A1\" t=\"inlineStr\"><is><t>", "ab",
                                  48 * k_mib, "</t></is></c>" + sheet_tail));
         },
         std::nullopt},
        {"a shared string of rich-text runs making 512 MiB", "runs.xlsx",
         [&] {
             // A run is 24 bytes of markup and text with 10 characters to show, so 4 * k_mib runs
             // make 96 MiB of XML and 40 MiB of text, all in the one string the cell points to.
             return xlsx_of(
                 plain("", sheet_head + "<c r=\"A1\" t=\"s\"><v>0</v></c>" + sheet_tail),
                 built("", "<sst><si>", "<r><t>many words</t></r>", 4 * k_mib, "</si></sst>"));
         },
         std::nullopt},
        {"twenty million empty shared strings", "empty.xlsx",
         [&] {
             // The cell needs only string 0, yet 20,000,000 elements of 5 bytes each make up the
             // table. This case has a larger memory bound than the others.
             return xlsx_of(plain("", sheet_head + "<c r=\"A1\" t=\"s\"><v>0</v></c>" + sheet_tail),
                            built("", "<sst>", "<si/>", 20'000'000, "</sst>"));
         },
         k_sheet_too_big, 2 * k_workbook_kept_budget},
        {"a tag with an attribute value of 512 MiB", "attribute.xlsx",
         [&] {
             // The cell's opening tag ends only after 96 MiB of attribute value, so a reader that
             // gathers whole tags would have to hold all of it.
             return xlsx_of(built("", sheet_head + "<c r=\"A1\" t=\"", "x", 96 * k_mib,
                                  "\"><v>1</v></c>" + sheet_tail));
         },
         k_sheet_too_big},
        {"a cell of runs of a billion spaces", "spaces.ods",
         [&] {
             // 2,000,000 elements of 1,000,000,000 spaces each describe 2 * 10^15 characters in a
             // single cell.
             return ods_of(built(
                 "", std::string(k_ods_head) + "<table:table-row><table:table-cell><text:p>x",
                 "<text:s text:c=\"1000000000\"/>", 2'000'000,
                 "y</text:p></table:table-cell></table:table-row>" + std::string(k_ods_tail)));
         },
         std::nullopt},
        {"a value repeated over every row and column", "repeats.ods",
         [&] {
             // 1,048,576 rows of 16,384 cells are 17,179,869,184 cells, written as one row element
             // around one cell element.
             return ods_of(
                 plain("", std::string(k_ods_head) +
                               "<table:table-row table:number-rows-repeated=\"1048576\">"
                               "<table:table-cell table:number-columns-repeated=\"16384\" "
                               "office:value-type=\"string\"><text:p>x</text:p></table:table-cell>"
                               "</table:table-row>" +
                               std::string(k_ods_tail)));
         },
         std::nullopt},
    };

    TempFolder folder;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        auto path = folder.path() / test.file_name;
        // Building and writing come before the measurement, and the archive's string is gone at
        // the end of this statement, so the growth measured is that of `read`.
        write_file(path, test.make());
        Attachment attachment;
        auto growth = testing::peak_memory_growth([&] { attachment = read(path); });
        EXPECT_LT(growth, test.most);
        if (test.error) {
            EXPECT_EQ(attachment.error, std::string(*test.error));
            continue;
        }
        // These checks have to end the test when they fail, because the lines below dereference
        // the text.
        ASSERT_FALSE(attachment.error) << *attachment.error;
        ASSERT_TRUE(attachment.text);
        EXPECT_TRUE(attachment.truncated);
        EXPECT_EQ(platform::count_characters(*attachment.text), k_text_limit);
        // Fits one column as well as many: a second column would follow this prefix as " | B".
        EXPECT_TRUE(attachment.text->starts_with("## Sheet: S\nColumns: A"));
    }
}

}  // namespace
}  // namespace talvoria::attachments
