// Small files built to cost gigabytes or minutes, read as the chat and the knowledge base read
// them: each reader stops at what its result can use or refuses the file with its sentence, and
// neither the app nor the reader program it starts holds what the file describes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/cells.hpp"
#include "data/docs.hpp"
#include "documents/attachments.hpp"
#include "documents/attachments_sheets.hpp"
#include "documents/attachments_workbook.hpp"
#include "platform/encoding.hpp"
#include "platform/text.hpp"
#include "support/files.hpp"
#include "support/peak_memory.hpp"
#include "support/temp_folder.hpp"
#include "support/zip_archive.hpp"

// A namespace of its own: the tests of a folder are compiled together.
namespace talvoria::attachments::reader_bounds {
namespace {

using testing::StreamedEntry;
using testing::TempFolder;
using testing::write_file;
using testing::zip_of_streamed;

constexpr std::uint64_t k_mib = 1024 * 1024;

// ---- files --------------------------------------------------------------------------------------

// A PDF whose one page draws a form that draws another, `levels` deep, each `fan` times, the
// innermost showing `fan` letters: fan^(levels + 1) characters from a couple of kilobytes.
std::string nested_forms_pdf(int levels, int fan) {
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "",  // the page, once the forms are numbered
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    auto stream = [](std::string_view dictionary, std::string_view content) {
        return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dictionary, content.size(),
                           content);
    };
    objects.push_back(stream("", "/X Do"));
    // Object 6 is the innermost form; each next one draws the one before.
    std::string letters(static_cast<std::size_t>(fan), 'a');
    objects.push_back(
        stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << "
               "/Font << /F1 4 0 R >> >>",
               fmt::format("BT /F1 12 Tf 10 700 Td ({}) Tj ET", letters)));
    for (int level = 1; level <= levels; ++level) {
        std::string content;
        for (int copy = 0; copy < fan; ++copy)
            content += "/X Do\n";
        objects.push_back(stream(fmt::format("/Type /XObject /Subtype /Form /BBox [0 0 612 792] "
                                             "/Resources << /XObject << /X {} 0 R >> >>",
                                             5 + level),
                                 content));
    }
    // The page draws the outermost form.
    objects[2] = fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> "
        "/XObject << /X {} 0 R >> >> /Contents 5 0 R >>",
        6 + levels);
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t index = 0; index < objects.size(); ++index) {
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n{}\nendobj\n", index + 1, objects[index]);
    }
    auto xref = pdf.size();
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (auto offset : offsets)
        pdf += fmt::format("{:010} 00000 n \n", offset);
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n",
                       objects.size() + 1, xref);
    return pdf;
}

// An entry of `count` lines, each `line` of the line's number, all of one width.
StreamedEntry numbered(std::string name, std::string head, std::string_view line,
                       std::uint64_t count, std::string tail) {
    auto line_size = fmt::format(fmt::runtime(line), 0).size();
    auto size = head.size() + line_size * count + tail.size();
    return {std::move(name), size,
            [head = std::move(head), line = std::string(line), count,
             tail = std::move(tail)](const auto& out) {
                out(std::string_view(head));
                std::string piece;
                for (std::uint64_t index = 0; index < count; ++index) {
                    piece += fmt::format(fmt::runtime(line), index);
                    if (piece.size() > (1u << 20) || index + 1 == count) {
                        out(std::string_view(piece));
                        piece.clear();
                    }
                }
                out(std::string_view(tail));
            }};
}

StreamedEntry plain(std::string name, std::string text) {
    auto size = text.size();
    return {std::move(name), size,
            [text = std::move(text)](const auto& out) { out(std::string_view(text)); }};
}

std::string one_sheet_xlsx(StreamedEntry sheet, StreamedEntry relations) {
    sheet.name = "xl/worksheets/sheet1.xml";
    relations.name = "xl/_rels/workbook.xml.rels";
    return zip_of_streamed(
        {plain("xl/workbook.xml",
               "<workbook><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
               "</workbook>"),
         std::move(relations), std::move(sheet)});
}

StreamedEntry usual_relations() {
    return plain("",
                 "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\"/>"
                 "</Relationships>");
}

// An Excel 97-2003 workbook of eight sheets, each with a value in its first and its last cell,
// written by xlwt: 5.6 KB whose library asks for 2 GB.
std::string large_sheets_xls(const TempFolder& folder) {
    write_file(folder / "make_xls.py",
               "import sys, xlwt\n"
               "book = xlwt.Workbook()\n"
               "for index in range(8):\n"
               "    sheet = book.add_sheet('S%d' % index)\n"
               "    sheet.write(0, 0, 'a')\n"
               "    sheet.write(65535, 255, 'z')\n"
               "book.save(sys.argv[1])\n");
    auto target = folder / "made.xls";
    auto command = fmt::format("/usr/bin/python3 '{}' '{}'", (folder / "make_xls.py").string(),
                               target.string());
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return testing::read_file(target);
}

// ---- reader programs ----------------------------------------------------------------------------

struct ProgramRun {
    std::string output;
    std::uint64_t peak = 0;  // the program's resident memory at its peak
    int status = 0;
};

// Runs a reader program of the app on `input` as the app does, and measures the program's own
// peak.
ProgramRun run_reader(const std::filesystem::path& program, std::vector<std::string> arguments,
                      const std::string& input, const TempFolder& folder) {
    auto in = folder / "reader-input";
    write_file(in, input);
    std::vector<std::string> words = {program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int output[2];
    if (pipe(output) != 0)
        return {};
    // Spawned without copying this process, whose memory would otherwise count as the program's.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ::close(output[0]);
        ::close(output[1]);
        return {};
    }
    ::close(output[1]);
    ProgramRun run;
    // The program's high-water mark is read from the kernel while it answers: it writes its
    // answer once its work is done, and the mark is gone once it has ended. (Its resource usage
    // would count the memory of this process, which it shared until it started the program.)
    auto status_file = fmt::format("/proc/{}/status", child);
    char buffer[64 * 1024];
    for (ssize_t count; (count = ::read(output[0], buffer, sizeof buffer)) > 0;) {
        run.output.append(buffer, static_cast<std::size_t>(count));
        std::ifstream status(status_file);
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmHWM:"))
                run.peak = std::max<std::uint64_t>(run.peak, std::stoull(line.substr(6)) * 1024);
        }
    }
    ::close(output[0]);
    waitpid(child, &run.status, 0);
    return run;
}

// ---- the table ----------------------------------------------------------------------------------

struct Case {
    std::string what;
    std::string file_name;
    std::function<std::string()> make;
    // What the chat's attachment gives: a sentence, the start of its whole text, or (neither) a
    // text cut to the limit.
    std::optional<std::string> chat_error;
    std::optional<std::string> chat_text;
    // What the knowledge base's reader of the file gives: a sentence, or nothing when it reads.
    std::optional<std::string> knowledge_base_error;
    std::uint64_t most = 64 * k_mib;  // the most memory the app may take for either reading
};

std::optional<std::string> knowledge_base_reading(const std::filesystem::path& path) {
    if (data::docs::kind_of(path) == data::docs::FileKind::Table) {
        auto sheets = data::cells::read_file(path);
        return sheets ? std::nullopt : std::optional(sheets.error().message);
    }
    auto document = data::docs::read_document(path);
    return document ? std::nullopt : std::optional(document.error().message);
}

TEST(ReaderBounds, SmallFilesDescribingGigabytesCostNeitherTheAppNorItsReaders) {
    const std::string sheet_row =
        "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\">"
        "<is><t>kept</t></is></c></row></sheetData></worksheet>";
    const std::string too_long_pdf = "Couldn't read this PDF: its text is too long to read";
    TempFolder folder;
    const std::vector<Case> cases = {
        {"a page drawing forms of forms: 10^8 characters from two kilobytes", "forms.pdf",
         [] { return nested_forms_pdf(3, 100); }, std::nullopt, std::nullopt, too_long_pdf},
        {"a workbook relating half a million parts it never names", "relations.xlsx",
         [&] {
             return one_sheet_xlsx(
                 plain("", sheet_row),
                 numbered("",
                          "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/"
                          "sheet1.xml\"/>",
                          "<Relationship Id=\"r{:08}\" Target=\"x.xml\"/>", 500'000,
                          "</Relationships>"));
         },
         std::nullopt, "## Sheet: S\nColumns: A\nRow 1: kept", std::nullopt, 32 * k_mib},
        {"a workbook relating more parts than it may walk past", "more-relations.xlsx",
         [&] {
             return one_sheet_xlsx(
                 plain("", sheet_row),
                 numbered("", "<Relationships>", "<Relationship Id=\"r{:08}\" Target=\"x.xml\"/>",
                          1'100'000, "</Relationships>"));
         },
         std::string(k_sheet_too_big), std::nullopt, std::string(k_sheet_too_big)},
        {"a spreadsheet cell of four million marks of 1,024 spaces", "spaces.ods",
         [] {
             const std::string marks = "<text:s text:c=\"1024\"/>";
             const std::string head =
                 "<office:document-content xmlns:office=\"o\" xmlns:table=\"t\" "
                 "xmlns:text=\"x\"><office:body><office:spreadsheet><table:table "
                 "table:name=\"S\"><table:table-row><table:table-cell><text:p>x";
             const std::string tail =
                 "</text:p></table:table-cell></table:table-row></table:table>"
                 "</office:spreadsheet></office:body></office:document-content>";
             const std::uint64_t middle = marks.size() * 4'100'000;
             return zip_of_streamed(
                 {plain("mimetype", "application/vnd.oasis.opendocument.spreadsheet"),
                  {"content.xml", head.size() + middle + tail.size(), [=](const auto& out) {
                       out(std::string_view(head));
                       testing::repeated(marks, middle)(out);
                       out(std::string_view(tail));
                   }}});
         },
         std::string(k_sheet_too_big), std::nullopt, std::string(k_sheet_too_big)},
        {"an Excel 97-2003 workbook declaring eight sheets of every cell", "large.xls",
         [&] { return large_sheets_xls(folder); }, std::string(k_sheet_too_big), std::nullopt,
         std::string(k_sheet_too_big)},
    };

    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        auto path = folder / test.file_name;
        write_file(path, test.make());

        Attachment attachment;
        auto growth = testing::peak_memory_growth([&] { attachment = read(path); });
        EXPECT_LT(growth, test.most);
        if (test.chat_error) {
            EXPECT_EQ(attachment.error, *test.chat_error);
        } else if (test.chat_text) {
            ASSERT_FALSE(attachment.error) << *attachment.error;
            EXPECT_TRUE(attachment.text.value_or("").starts_with(*test.chat_text))
                << attachment.text.value_or("");
        } else {
            ASSERT_FALSE(attachment.error) << *attachment.error;
            EXPECT_TRUE(attachment.truncated);
            EXPECT_EQ(platform::count_characters(attachment.text.value_or("")), k_text_limit);
        }

        std::optional<std::string> refused;
        growth = testing::peak_memory_growth([&] { refused = knowledge_base_reading(path); });
        EXPECT_LT(growth, test.most);
        EXPECT_EQ(refused, test.knowledge_base_error);
    }
}

// The chat keeps the first 400,000 characters of a sheet, and the reading ends there: a value far
// below and to the right, past the cut, is never reached and does not widen the columns.
TEST(ReaderBounds, ASheetIsReadOnlyUntilItsTextIsFull) {
    TempFolder folder;
    auto path = folder / "long.xlsx";
    write_file(path,
               one_sheet_xlsx(numbered("", "<worksheet><sheetData>",
                                       "<row r=\"{0:07}\"><c r=\"A{0:07}\" t=\"inlineStr\"><is>"
                                       "<t>a row of thirty characters...</t></is></c></row>",
                                       100'000,
                                       "<row r=\"1000000\"><c r=\"Z1000000\"><v>1</v></c></row>"
                                       "</sheetData></worksheet>"),
                              usual_relations()));
    auto attachment = read(path);
    ASSERT_FALSE(attachment.error) << *attachment.error;
    EXPECT_TRUE(attachment.truncated);
    EXPECT_TRUE(attachment.text.value_or("").starts_with("## Sheet: S\nColumns: A\nRow 1: a row"))
        << attachment.text.value_or("").substr(0, 100);

    // The knowledge base keeps every row of its table.
    auto sheets = data::cells::read_file(path);
    ASSERT_TRUE(sheets.ok()) << sheets.error().message;
    ASSERT_EQ(sheets->size(), 1u);
    EXPECT_EQ((*sheets)[0].rows.size(), 1'000'000u);
    EXPECT_EQ((*sheets)[0].rows.back().size(), 26u);
}

// The reader programs take what the app gives them and their working room, whatever a file asks
// their library for.
TEST(ReaderBounds, ReaderProgramsStayWithinTheirBounds) {
    TempFolder folder;
    constexpr std::uint64_t k_reader_most = 700 * k_mib;

    auto xls = large_sheets_xls(folder);
    auto workbook = run_reader(sheets::sheet_reader_program(), {}, xls, folder);
    EXPECT_TRUE(WIFEXITED(workbook.status));
    EXPECT_LT(workbook.peak, k_reader_most);
    auto opened = Workbook::open(platform::as_bytes(xls));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message, k_sheet_too_big);

    // The chat's reading stops at the characters it keeps; the knowledge base's is refused at a
    // bound set by the file's size, long before the program's own.
    auto pdf = nested_forms_pdf(3, 100);
    auto chat = run_reader(pdf_reader_program(), {std::to_string(k_text_limit + 1), "268435456"},
                           pdf, folder);
    ASSERT_TRUE(chat.output.starts_with("cut 1\n")) << chat.output.substr(0, 100);
    EXPECT_EQ(platform::count_characters(chat.output) - 6, k_text_limit + 1);
    EXPECT_LT(chat.peak, 64 * k_mib);
    auto whole = run_reader(pdf_reader_program(), {"0", std::to_string(pdf_text_bound(pdf.size()))},
                            pdf, folder);
    EXPECT_EQ(whole.output, "error\nits text is too long to read");
    EXPECT_LT(whole.peak, 128 * k_mib);
}

}  // namespace
}  // namespace talvoria::attachments::reader_bounds
