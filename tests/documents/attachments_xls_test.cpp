#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "documents/attachments.hpp"
#include "documents/attachments_sheets.hpp"
#include "documents/attachments_workbook.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::attachments {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// Workbooks on which the workbook library reads past its own buffers while opening them.
const fs::path k_damaged = fs::path(TALVORIA_SOURCE_DIR) / "tests/documents/damaged-workbooks";

// Notes each cell as "row,column=value" in order of arrival, so a whole sheet can be compared with
// one list.
class TextCells : public WorkbookCells {
public:
    std::vector<std::string> seen;
    void add_rows(std::uint64_t row, std::uint64_t, std::span<const StoredCell> cells) override {
        for (const auto& cell : cells) {
            // Joins both text fields, so the test needn't know which one is filled; a number
            // replaces them.
            auto value = std::string(cell.value.text) + std::string(cell.value.shown);
            if (cell.value.type == WorkbookValue::Type::Number)
                value = std::to_string(cell.value.number);
            seen.push_back(std::to_string(row) + "," + std::to_string(cell.column) + "=" + value);
        }
    }
};

TEST(XlsReader, DamagedWorkbooksGetASentenceInsteadOfACrash) {
    for (const auto& name : {"overread-1.xls", "overread-2.xls"}) {
        SCOPED_TRACE(name);
        auto bytes = platform::read_whole_file(k_damaged / name);
        ASSERT_TRUE(bytes.ok()) << bytes.error().message;
        // The same file goes in as bytes and as a path; sheet_text puts its own opening words
        // before the reason that Workbook::open gives bare.
        auto text = sheet_text(platform::as_bytes(*bytes));
        ASSERT_FALSE(text.ok());
        EXPECT_EQ(text.error().message, "Couldn't open this spreadsheet: the workbook is damaged");
        auto opened = Workbook::open(k_damaged / name);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message, "the workbook is damaged");
    }
}

TEST(XlsReader, AFailingReaderProgramMeansADamagedWorkbook) {
    TempFolder folder;
    auto bytes = platform::read_whole_file(k_damaged / "overread-1.xls");
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    // Each script first drains its input, so its failure comes after the workbook has been taken
    // in. The unnamed stream closes at the end of its statement, before the file is made
    // executable and run.
    auto write_program = [&](const std::string& name, const std::string& script) {
        auto path = folder / name;
        std::ofstream(path) << "#!/bin/sh\ncat >/dev/null\n" << script;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    };
    // "failing" prints a well-formed answer with one sheet, so only its exit status 3 gives it
    // away; "garbling" is the reverse, a clean exit with a bad answer. "stalling" uses exec so
    // that sleep takes over the shell's own process, and far outlasts the 300 ms allowed.
    // "missing" is never written.
    const std::vector<fs::path> programs = {
        write_program("crashing", "kill -SEGV $$\n"),
        write_program("stalling", "exec sleep 600\n"),
        write_program("failing", "printf 'xls\\nS\\003\\0\\0\\0One'\nexit 3\n"),
        write_program("garbling", "printf 'not an answer'\n"),
        folder / "missing",
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program.string());
        auto opened = sheets::open_legacy_workbook(platform::as_bytes(*bytes), program,
                                                   std::chrono::milliseconds(300));
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message, "the workbook is damaged");
    }
}

TEST(XlsReader, AnswersThatDoNotHoldTogetherAreRefused) {
    using namespace std::string_literals;
    // A record is a tag, a four-byte length with the low byte first, then that many bytes. The s
    // suffix keeps the zero bytes, which would end a plain C string.
    const std::string sheet = "S\3\0\0\0One"s;
    const std::string text = "T\2\0\0\0hi"s;
    // After the tag come row 1 in four bytes, column 2 in two, a kind in one and the number of the
    // text in four, counted from 0.
    const std::string cell = "V\1\0\0\0\2\0\0\0\0\0\0"s;
    struct Case {
        const char* what;
        std::string answer;
        std::string error;
    };
    // Every answer but the first opens with the "xls" heading, so each fails for the reason it
    // names. The four bytes after "E" are a signed number: -26 gives the damaged sentence, -7 the
    // one about another kind of file.
    const Case cases[] = {
        {"no heading", sheet, "the workbook is damaged"},
        {"a name cut short", "xls\nS\x09\0\0\0One"s, "the workbook is damaged"},
        {"a cell before any sheet", "xls\n"s + text + cell, "the workbook is damaged"},
        {"a cell of a text not yet given", "xls\n"s + sheet + cell, "the workbook is damaged"},
        {"a cell cut short", "xls\n"s + sheet + text + cell.substr(0, 6),
         "the workbook is damaged"},
        {"a text of no known kind", "xls\n"s + sheet + text + "V\1\0\0\0\2\0\7\0\0\0\0"s,
         "the workbook is damaged"},
        {"an unknown record", "xls\n"s + sheet + "Z", "the workbook is damaged"},
        {"a refusal after a sheet", "xls\n"s + sheet + "E\346\377\377\377"s,
         "the workbook is damaged"},
        {"a refusal", "xls\nE\346\377\377\377"s, "the workbook is damaged"},
        {"a file of another kind", "xls\nE\371\377\377\377"s,
         "the file is not an Excel 97-2003 workbook"},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.what);
        auto source = sheets::legacy_workbook_of_answer(expected.answer);
        ASSERT_FALSE(source.ok());
        EXPECT_EQ(source.error().message, expected.error);
    }

    // A whole answer: a sheet that couldn't be read fails alone, and a text shown twice is stored
    // once.
    auto source = sheets::legacy_workbook_of_answer("xls\n"s + "S\3\0\0\0BadF"s + sheet + text +
                                                    cell + "V\4\0\0\0\0\0\0\0\0\0\0"s);
    ASSERT_TRUE(source.ok()) << source.error().message;
    EXPECT_EQ((*source)->names(), (std::vector<std::string>{"Bad", "One"}));
    TextCells bad;
    // The failure shows only when this sheet is read; its name is listed all the same, so "One"
    // keeps index 1.
    auto failed = (*source)->read(0, bad);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "the workbook is damaged");
    TextCells one;
    ASSERT_TRUE((*source)->read(1, one).ok());
    // Both cells name text 0, the first at row 1, column 2 and the second at row 4, column 0.
    EXPECT_EQ(one.seen, (std::vector<std::string>{"1,2=hi", "4,0=hi"}));
}

}  // namespace
}  // namespace talvoria::attachments
