// Reading attachments, each beside the floor for the same bytes. The files are made here.
//
//   Read/Text25MiB: `read` of a 25 MiB text file; floor: reading its bytes. Target: < 150 ms.
//   Read/Docx300Pages: `read` of a 300-page Word file; floor: inflating its zip entries into a
//     sink with libarchive. Target: within 2x of the floor.
//   Read/Xlsx50000Cells: `read` of a workbook of 50,000 cells; floor as above. Target: < 500 ms.
//   Pdf/Text200Pages: `pdf_text` of a 200-page PDF drawn by cairo; beside it `pdftotext` from
//     poppler-utils (the same library without our collector and guard). Target: within 1.5x of
//     pdftotext and < 1 s.
//   Pdf/ReaderStart: the guard's start of the reader program alone (an empty file, refused at
//     once). Target: < 20 ms.
//   Word97/Text5MB: `word97_text` of a 5 MB .doc. Target: < 100 ms.

#include <archive.h>
#include <archive_entry.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "documents/attachments.hpp"
#include "platform/encoding.hpp"
#include "shell_command.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "support/zip_archive.hpp"

namespace talvoria::attachments {
namespace {

namespace fs = std::filesystem;

// The files made for the benchmarks, removed when the program ends.
const fs::path& bench_folder() {
    static const testing::TempFolder folder;
    return folder.path();
}

using testing::read_file;
using testing::write_file;

using testing::zip_of;

// The floor of a zip-based file: its bytes read and every entry inflated into a sink.
std::size_t inflate_floor(const fs::path& path) {
    // The reader works directly on this buffer and does not copy it, so the buffer must outlive
    // the reader.
    auto bytes = read_file(path);
    archive* reader = archive_read_new();
    archive_read_support_format_zip(reader);
    archive_read_open_memory(reader, bytes.data(), bytes.size());
    archive_entry* entry = nullptr;
    // Each block overwrites the one before; only the byte count is kept, so the floor holds no
    // inflated text.
    std::array<char, 64 * 1024> sink;
    std::size_t total = 0;
    while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
        la_ssize_t count;
        // A count of 0 ends the entry and a negative one is an error; both move on to the next
        // header.
        while ((count = archive_read_data(reader, sink.data(), sink.size())) > 0)
            total += static_cast<std::size_t>(count);
    }
    archive_read_free(reader);
    return total;
}

// The static's initialiser writes the file on the first call, and later calls return the same
// path. The other file makers below work the same way, so a filtered run makes only the files it
// needs.
const fs::path& text_file() {
    static const fs::path path = [] {
        auto path = bench_folder() / "long.txt";
        std::string line = "A line of notes with some words in it, and one more: caf\xC3\xA9.\r\n";
        std::string text;
        // Adds whole lines while they fit, so the file ends less than one line (61 bytes) below
        // k_size_limit and never passes it. Each line carries a two-byte UTF-8 character and a
        // CRLF ending.
        while (text.size() + line.size() <= k_size_limit)
            text += line;
        write_file(path, text);
        return path;
    }();
    return path;
}

const fs::path& docx_file() {
    static const fs::path path = [] {
        auto path = bench_folder() / "long.docx";
        // About 40 paragraphs of 80 characters fill a page.
        std::string body;
        // 12,000 paragraphs, numbered from 0. Each has two runs, a style, bold, an escaped
        // ampersand, preserved trailing space and a tab, so the reader has markup to work through
        // as well as plain text.
        for (int paragraph = 0; paragraph < 300 * 40; ++paragraph) {
            body += fmt::format(
                "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr>"
                "<w:t xml:space=\"preserve\">Paragraph {} tells a little more &amp; then </w:t>"
                "</w:r><w:r><w:t>stops at the end of its line.</w:t><w:tab/></w:r></w:p>",
                paragraph);
        }
        write_file(
            path,
            zip_of({{"[Content_Types].xml", "<Types/>"},
                    {"word/document.xml", "<w:document><w:body>" + body + "</w:body></w:document>"},
                    {"word/styles.xml", "<w:styles/>"}}));
        return path;
    }();
    return path;
}

const fs::path& xlsx_file() {
    static const fs::path path = [] {
        auto path = bench_folder() / "cells.xlsx";
        std::string strings = "<sst>";
        for (int index = 0; index < 1000; ++index)
            strings += fmt::format("<si><t>Name {}</t></si>", index);
        strings += "</sst>";
        std::string data = "<worksheet><sheetData>";
        // 5,000 rows of 10 columns give the 50,000 cells.
        for (int row = 1; row <= 5000; ++row) {
            data += fmt::format("<row r=\"{}\">", row);
            for (int column = 0; column < 10; ++column) {
                auto reference = fmt::format("{}{}", static_cast<char>('A' + column), row);
                // Even columns point into the shared strings and odd ones hold numbers. In row
                // 123, column 4 is E123 with index 1234 % 1000 = 234, which is "Name 234", and
                // column 3 is D123 with 369.25. The remainder keeps each index within the 1,000
                // strings made above.
                if (column % 2 == 0)
                    data += fmt::format("<c r=\"{}\" t=\"s\"><v>{}</v></c>", reference,
                                        (row * 10 + column) % 1000);
                else
                    data += fmt::format("<c r=\"{}\"><v>{}.25</v></c>", reference, row * column);
            }
            data += "</row>";
        }
        data += "</sheetData></worksheet>";
        // The parts refer to one another: the sheet's r:id must equal the Relationship's Id, whose
        // Target is relative to xl/. Renaming one without the other would cut the sheet off from
        // the workbook.
        write_file(path,
                   zip_of({{"xl/workbook.xml",
                            "<workbook xmlns:r=\"r\"><sheets><sheet name=\"Data\" sheetId=\"1\" "
                            "r:id=\"rId1\"/></sheets></workbook>"},
                           {"xl/_rels/workbook.xml.rels",
                            "<Relationships><Relationship Id=\"rId1\" "
                            "Target=\"worksheets/sheet1.xml\"/></Relationships>"},
                           {"xl/sharedStrings.xml", strings},
                           {"xl/styles.xml",
                            "<styleSheet><cellXfs><xf numFmtId=\"0\"/></cellXfs></styleSheet>"},
                           {"xl/worksheets/sheet1.xml", data}}));
        return path;
    }();
    return path;
}

const fs::path& pdf_file() {
    static const fs::path path = [] {
        auto path = bench_folder() / "long.pdf";
        // The size is in points, 595 by 842 being A4.
        cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
        cairo_t* context = cairo_create(surface);
        cairo_select_font_face(context, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                               CAIRO_FONT_WEIGHT_NORMAL);
        cairo_set_font_size(context, 10);
        for (int page = 0; page < 200; ++page) {
            for (int line = 0; line < 60; ++line) {
                // The last baseline is at 60 + 12 * 59 = 768, so all 60 lines lie within the page
                // height of 842.
                cairo_move_to(context, 50, 60 + 12 * line);
                auto text = fmt::format("Page {} line {}: some words that fill a line of text.",
                                        page + 1, line + 1);
                cairo_show_text(context, text.c_str());
            }
            // Emits the page and begins an empty one; without it all the text would land on a
            // single page.
            cairo_show_page(context);
        }
        // The context holds a reference to the surface, and cairo completes the file when the
        // surface is finished. Both are released before the path is handed out, so no benchmark
        // sees a half-written PDF.
        cairo_destroy(context);
        cairo_surface_destroy(surface);
        return path;
    }();
    return path;
}

// Builds the .doc in memory in three steps: the WordDocument stream with the text, the 1Table
// stream with the table that locates each text piece, and a compound file around both. The offsets
// written into the streams must agree with where the bytes really land, so changes to one step
// usually touch the others.
std::string doc_bytes() {
    // Text pieces of 5,000 one-byte characters after a minimal information block.
    constexpr std::uint32_t csw = 14, cslw = 22;
    // The two counted arrays take 2 * 14 + 4 * 22 = 116 bytes. The fields written below at off +
    // 302 and off + 306 therefore fall at 418 and 422, inside the first 512 bytes and clear of the
    // text.
    constexpr std::size_t off = 2 * csw + 4 * cslw;
    // Writes a value in little-endian order and grows the string when needed, so an offset equal
    // to the size appends. In four bytes 5000 (0x1388) becomes 88 13 00 00.
    auto put = [](std::string& bytes, std::size_t offset, std::uint32_t value, int width) {
        if (bytes.size() < offset + width)
            bytes.resize(offset + width);
        for (int index = 0; index < width; ++index)
            bytes[offset + index] = static_cast<char>((value >> (8 * index)) & 0xFF);
    };
    std::string document(512, '\0');
    document[11] = 0x02;
    put(document, 32, csw, 2);
    put(document, 34 + 2 * csw, cslw, 2);
    std::string positions;
    std::string descriptors;
    // Positions begin with 0 and gain the running total after each piece: 0, 5000, 10000 and so
    // on. That makes 1,001 positions for 1,000 descriptors.
    put(positions, 0, 0, 4);
    std::uint32_t characters = 0;
    std::string piece;
    while (piece.size() < 5000)
        piece += "Words of a long letter, one paragraph after another.\r";
    // The loop overshoots, so the piece is cut to exactly 5,000 bytes, possibly in the middle of a
    // paragraph.
    piece.resize(5000);
    for (int index = 0; index < 1000; ++index) {
        // Taken before the piece is appended, so it is the offset where the piece starts; the
        // first one is 512.
        std::uint32_t place = static_cast<std::uint32_t>(document.size());
        document += piece;
        characters += static_cast<std::uint32_t>(piece.size());
        put(positions, positions.size(), characters, 4);
        std::string descriptor(8, '\0');
        // Stores the doubled offset with bit 30 set: 512 becomes 0x40000400. The last piece starts
        // at 4,995,512, whose double is still far below bit 30, so offset and flag cannot collide.
        put(descriptor, 2, (place * 2) | 0x40000000u, 4);
        descriptors += descriptor;
    }
    // All positions come first, then all descriptors: 1,001 * 4 + 1,000 * 8 = 12,004 bytes. A
    // reader can get the number of pieces back from that length alone, as (12,004 - 4) / 12 =
    // 1,000.
    std::string table_part = positions + descriptors;
    std::string clx = "\x02";
    // The length follows the one-byte marker and covers only the table, not these five leading
    // bytes.
    put(clx, 1, static_cast<std::uint32_t>(table_part.size()), 4);
    clx += table_part;
    // Offset 0, because the block is the whole content of the 1Table stream; the next field gives
    // its full size of 12,009 bytes.
    put(document, off + 302, 0, 4);
    put(document, off + 306, static_cast<std::uint32_t>(clx.size()), 4);

    GsfOutput* memory = gsf_output_memory_new();
    GsfOutfile* root = gsf_outfile_msole_new(memory);
    // Each child is closed before the next is opened, and both before the root, whose closing
    // completes the compound file in memory.
    for (auto [name, bytes] : {std::pair{"WordDocument", &document}, {"1Table", &clx}}) {
        GsfOutput* child = gsf_outfile_new_child(root, name, FALSE);
        gsf_output_write(child, bytes->size(), reinterpret_cast<const guint8*>(bytes->data()));
        gsf_output_close(child);
        g_object_unref(child);
    }
    gsf_output_close(GSF_OUTPUT(root));
    g_object_unref(root);
    // Copies the bytes out, since the buffer belongs to the memory output and goes away with the
    // unref below.
    std::string out(
        reinterpret_cast<const char*>(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory))),
        static_cast<std::size_t>(gsf_output_size(memory)));
    g_object_unref(memory);
    return out;
}

// Reports a failed read as an error of the benchmark, so that a quick failure does not pass for a
// good time.
void check(benchmark::State& state, const Attachment& read) {
    if (read.error)
        state.SkipWithError(read.error->c_str());
}

void BM_ReadText25MiB(benchmark::State& state) {
    // Fetched before the loop, so making the file stays out of the timing.
    const auto& path = text_file();
    for (auto _ : state) {
        // The qualified name is needed because the variable called read hides the function in its
        // own initialiser.
        auto read = attachments::read(path);
        check(state, read);
        benchmark::DoNotOptimize(read);
    }
}

void BM_ReadText25MiB_Floor(benchmark::State& state) {
    const auto& path = text_file();
    // Reads the file anew each time, as the benchmark above does when given a path.
    for (auto _ : state)
        benchmark::DoNotOptimize(read_file(path));
}

void BM_ReadDocx300Pages(benchmark::State& state) {
    const auto& path = docx_file();
    for (auto _ : state) {
        auto read = attachments::read(path);
        check(state, read);
        benchmark::DoNotOptimize(read);
    }
}

void BM_ReadDocx300Pages_Floor(benchmark::State& state) {
    const auto& path = docx_file();
    for (auto _ : state)
        benchmark::DoNotOptimize(inflate_floor(path));
}

void BM_ReadXlsx50000Cells(benchmark::State& state) {
    const auto& path = xlsx_file();
    for (auto _ : state) {
        auto read = attachments::read(path);
        check(state, read);
        benchmark::DoNotOptimize(read);
    }
}

void BM_ReadXlsx50000Cells_Floor(benchmark::State& state) {
    const auto& path = xlsx_file();
    for (auto _ : state)
        benchmark::DoNotOptimize(inflate_floor(path));
}

void BM_PdfText200Pages(benchmark::State& state) {
    // Loaded once before the loop: pdf_text takes bytes, so its time holds no file reading, while
    // pdftotext below opens the file in every run.
    auto bytes = read_file(pdf_file());
    for (auto _ : state) {
        auto text = pdf_text(platform::as_bytes(bytes));
        if (!text)
            state.SkipWithError(text.error().message.c_str());
        benchmark::DoNotOptimize(text);
    }
}

void BM_PdfText200Pages_Pdftotext(benchmark::State& state) {
    // The final dash sends the text to standard output, where it can be measured. The single
    // quotes let the path hold spaces, though not a quote of its own.
    auto command = fmt::format("pdftotext -q '{}' -", pdf_file().string());
    for (auto _ : state) {
        auto written = bench::output_size(command);
        if (!written) {
            state.SkipWithError("pdftotext failed (is poppler-utils installed?)");
            break;
        }
        benchmark::DoNotOptimize(written);
    }
}

void BM_PdfReaderStart(benchmark::State& state) {
    // The result is not checked, since a refusal of the empty input is the expected outcome and
    // the time to reach it is the figure.
    for (auto _ : state)
        benchmark::DoNotOptimize(pdf_raw({}));
}

void BM_Word97Text5MB(benchmark::State& state) {
    // Built in memory before the loop; this benchmark needs no file.
    auto bytes = doc_bytes();
    for (auto _ : state) {
        auto text = word97_text(platform::as_bytes(bytes));
        if (!text)
            state.SkipWithError(text.error().message.c_str());
        benchmark::DoNotOptimize(text);
    }
    // The size of the whole compound file, a little above the 5,000,000 bytes of text because of
    // the leading block, the table and the container.
    state.counters["bytes"] = static_cast<double>(bytes.size());
}

// A floor's name extends that of its benchmark, so a filter on Read/Text25MiB selects the pair.
BENCHMARK(BM_ReadText25MiB)->Name("Read/Text25MiB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadText25MiB_Floor)->Name("Read/Text25MiB/floor")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDocx300Pages)->Name("Read/Docx300Pages")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadDocx300Pages_Floor)
    ->Name("Read/Docx300Pages/floor")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadXlsx50000Cells)->Name("Read/Xlsx50000Cells")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadXlsx50000Cells_Floor)
    ->Name("Read/Xlsx50000Cells/floor")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfText200Pages)->Name("Pdf/Text200Pages")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfText200Pages_Pdftotext)
    ->Name("Pdf/Text200Pages/pdftotext")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PdfReaderStart)->Name("Pdf/ReaderStart")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Word97Text5MB)->Name("Word97/Text5MB")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvoria::attachments
