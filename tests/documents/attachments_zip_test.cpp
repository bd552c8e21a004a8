/*
 * Checks the zip reader against archives from two different writers, Python's zipfile and
 * libarchive, then against copies damaged in one place at a time. The fixture runs a Python script
 * once for the suite and leaves its archives in a shared temporary folder. A test loads one as
 * bytes, opens a ZipArchive over them, and reads entries whole through a callback or in pieces
 * through an entry reader. The lists of names and contents here and the list in the script must
 * keep the same order, since the tests pair them by index. The test of oversized listings builds
 * its archive in memory instead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "documents/attachments.hpp"
#include "platform/encoding.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"
#include "support/zip_archive.hpp"

namespace talvoria::attachments {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Text that inflates over several pieces and does not deflate to almost nothing; the script below
// makes the same.
std::string long_text() {
    // The numbers run 0, 7919, 5831 (15838 - 10007) and so on, and repeat only after 10007 steps,
    // which keeps the deflated form from shrinking to almost nothing. The largest product, 39999 *
    // 7919, is about 317 million and still fits an int. A change here has to be made in the
    // script's long_text too, or the contents stop matching.
    std::string text;
    for (int number = 0; number < 40000; ++number)
        text += fmt::format("{} ", number * 7919 % 10007);
    return text;
}

const std::vector<std::string> k_names = {
    "empty.txt", "folder/", "stored.xml", "deflated.xml", "p\u00e4iv\u00e4.xml", "stored-long.txt",
};

// Matches k_names index by index: the empty file and the folder both read as nothing, and the long
// text stands there twice, once for the deflated entry and once for the stored one.
std::vector<std::string> expected_contents() {
    return {"", "", "<p>stored</p>", long_text(), "\u00e4", long_text()};
}

// Archives written by Python's zipfile, which writes zip files the way most programs do: the
// entries above, a one-entry archive deflated and one stored, and the entries again in ZIP64
// form (the writer's limits lowered, so that the records and the end of the list take their
// 64-bit forms).
constexpr std::string_view k_writer = R"(import sys, zipfile
folder = sys.argv[1]
def long_text():
    return "".join("%d " % (number * 7919 % 10007) for number in range(40000)).encode()
entries = [
    ("empty.txt", b"", zipfile.ZIP_STORED),
    ("folder/", b"", zipfile.ZIP_STORED),
    ("stored.xml", b"<p>stored</p>", zipfile.ZIP_STORED),
    ("deflated.xml", long_text(), zipfile.ZIP_DEFLATED),
    ("p\u00e4iv\u00e4.xml", "\u00e4".encode(), zipfile.ZIP_DEFLATED),
    ("stored-long.txt", long_text(), zipfile.ZIP_STORED),
]
def write(name, entries):
    with zipfile.ZipFile(folder + "/" + name, "w") as archive:
        for entry, data, method in entries:
            archive.writestr(zipfile.ZipInfo(entry, (2024, 1, 31, 13, 5, 8)), data, compress_type=method)
write("plain.zip", entries)
write("one-deflated.zip", [("a.xml", long_text(), zipfile.ZIP_DEFLATED)])
write("one-stored.zip", [("a.xml", b"<p>stored</p>", zipfile.ZIP_STORED)])
zipfile.ZIP64_LIMIT = 16
zipfile.ZIP_FILECOUNT_LIMIT = 1
write("zip64.zip", entries)
)";

class ZipReading : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, because starting Python for every test would
    // be slow. The script takes the folder as its argument and lowers zipfile's limits only after
    // writing the three ordinary archives, so that zip64.zip alone gets the 64-bit forms.
    static void SetUpTestSuite() {
        s_folder = new TempFolder();
        write_file(*s_folder / "write.py", k_writer);
        auto command = fmt::format("/usr/bin/python3 '{}' '{}'", (*s_folder / "write.py").string(),
                                   s_folder->path().string());
        // The shell's status is 0 only if Python ran the script to its end; otherwise the command
        // is printed so that it can be repeated by hand.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void TearDownTestSuite() {
        delete s_folder;
        s_folder = nullptr;
    }

    // Reads the file anew on each call, so a test may damage the string it gets without spoiling
    // the archive for the next one.
    static std::string archive(std::string_view name) { return read_file(*s_folder / name); }

    static TempFolder* s_folder;
};

TempFolder* ZipReading::s_folder = nullptr;

// Gathers the pieces in the order the reader hands them over, asking for more each time. When the
// read fails, TRY returns the error and the part gathered so far is dropped, so a caller sees
// either the whole content or a message.
Result<std::string> read_whole(const ZipArchive& zip, std::string_view name) {
    std::string content;
    TRY(zip.read(name, [&](std::span<const std::uint8_t> piece) {
        content.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return ZipArchive::Next::More;
    }));
    return content;
}

TEST_F(ZipReading, EntriesReadTheSameInAnyOrder) {
    testing::ZipEntries written;
    const auto contents = expected_contents();
    for (std::size_t index = 0; index < k_names.size(); ++index)
        written.push_back({k_names[index], contents[index]});
    const std::string zip64 = archive("zip64.zip");
    // Without this check, a zipfile that ignored the lowered limits would write an ordinary
    // archive and the ZIP64 case would pass without testing anything.
    ASSERT_NE(zip64.find("PK\x06\x06"), std::string::npos) << "the list ends in its ZIP64 form";

    // Python writes sizes in the local headers; libarchive writes them after the data.
    const std::pair<std::string, std::string> archives[] = {
        {"zipfile", archive("plain.zip")},
        {"zipfile ZIP64", zip64},
        {"libarchive", testing::zip_of(written)},
    };
    std::vector<std::size_t> in_order(k_names.size());
    std::iota(in_order.begin(), in_order.end(), 0);
    std::vector<std::size_t> reversed(in_order.rbegin(), in_order.rend());
    std::vector<std::size_t> shuffled = in_order;
    // The fixed seed gives the same order on every run, so a failure can be repeated.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    // Reads entry 3, the deflated long text, twice in a row, then again after a stored and an
    // empty entry, to show that a read does not depend on what was read before it.
    std::vector<std::size_t> again = {3, 3, 5, 0, 3};

    for (const auto& [writer, bytes] : archives) {
        SCOPED_TRACE(writer);
        auto zip = ZipArchive::open(platform::as_bytes(bytes));
        ASSERT_TRUE(zip.ok()) << zip.error().message;
        EXPECT_EQ(zip->names(), k_names);
        for (const auto& order : {in_order, reversed, shuffled, again}) {
            for (auto index : order) {
                SCOPED_TRACE(k_names[index]);
                auto content = read_whole(*zip, k_names[index]);
                ASSERT_TRUE(content.ok()) << content.error().message;
                EXPECT_EQ(*content, contents[index]);
            }
        }
        EXPECT_TRUE(zip->contains("stored.xml"));
        // "stored" is only the beginning of an entry's name; a lookup has to match the name in
        // full.
        EXPECT_FALSE(zip->contains("stored"));
        auto missing = read_whole(*zip, "missing.xml");
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().message, "There is no entry missing.xml in this archive.");
    }
}

TEST_F(ZipReading, EntriesTakenPieceByPieceKeepTheirPlaces) {
    const std::string bytes = archive("plain.zip");
    auto zip = ZipArchive::open(platform::as_bytes(bytes));
    ASSERT_TRUE(zip.ok()) << zip.error().message;
    // Both entries are open on the same archive at once, so each reader has to keep its own
    // position and inflating state.
    auto deflated = zip->open_entry("deflated.xml");
    auto stored = zip->open_entry("stored-long.txt");
    ASSERT_TRUE(deflated.ok() && stored.ok());
    std::string from_deflated;
    std::string from_stored;
    std::size_t pieces = 0;
    for (bool deflated_ended = false, stored_ended = false; !deflated_ended || !stored_ended;) {
        // The tuples hold pointers, so the copies made for the loop still write to the strings and
        // flags outside it. One piece is taken from each entry in turn until both have ended.
        for (auto [entry, out, ended] : {std::tuple(&*deflated, &from_deflated, &deflated_ended),
                                         std::tuple(&*stored, &from_stored, &stored_ended)}) {
            if (*ended)
                continue;
            // An empty piece is how an entry reports its end; appending it adds nothing, and the
            // flag keeps the entry from being asked again in this loop.
            auto piece = entry->next();
            ASSERT_TRUE(piece.ok()) << piece.error().message;
            *ended = piece->empty();
            out->append(reinterpret_cast<const char*>(piece->data()), piece->size());
            pieces += 1;
        }
    }
    EXPECT_GT(pieces, 4u) << "each entry came in several pieces";
    EXPECT_EQ(from_deflated, long_text());
    EXPECT_EQ(from_stored, long_text());
    // An ended entry stays ended.
    auto after = deflated->next();
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->empty());

    // A reader that stops early leaves nothing behind for the next read of the entry.
    std::size_t taken = 0;
    // The callback stops after its first piece. Stopping counts as success, not as an error, and
    // the amount taken must lie between nothing and the whole text.
    EXPECT_TRUE(zip->read("deflated.xml",
                          [&](std::span<const std::uint8_t> piece) {
                              taken += piece.size();
                              return ZipArchive::Next::Stop;
                          })
                    .ok());
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, long_text().size());
    EXPECT_EQ(read_whole(*zip, "deflated.xml").value_or(""), long_text());
}

// Zip numbers are little-endian, so the low byte goes first: 300, or 0x012C, is written as 2C 01.
// The bytes are overwritten in place and the length stays the same, which keeps the offsets of the
// other records valid.
void patch_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<char>(value & 0xFF);
    bytes[at + 1] = static_cast<char>(value >> 8);
}

// The low half goes first as well, so 0x7FFFFFFF becomes FF FF FF 7F.
void patch_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    patch_u16(bytes, at, static_cast<std::uint16_t>(value & 0xFFFF));
    patch_u16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

TEST_F(ZipReading, DamagedArchivesGiveASentence) {
    const std::string list_damaged = "The archive's list of entries is damaged.";
    const std::string entry_damaged = "The entry a.xml is damaged.";
    // Places in the one-entry archives: the local header at 0 with the data after "a.xml", then
    // the list's one record, then the end record.
    auto record = [](const std::string& bytes) { return bytes.rfind("PK\x01\x02"); };
    auto end = [](const std::string& bytes) { return bytes.rfind("PK\x05\x06"); };
    // A local header has 30 fixed bytes, then the name, here the 5 letters of "a.xml", so the data
    // starts at 35.
    const std::size_t data = 30 + 5;

    struct Case {
        std::string what;
        std::string archive;
        std::function<void(std::string&)> damage;
        std::string message;
    };
    // Offsets are those of the zip format. In the list's record: flags at 8, method at 10,
    // checksum at 16, packed size at 20, full size at 24, name length at 28, place of the local
    // header at 42. In the end record: the entry counts at 8 and 10, the list's place at 16. For
    // the stored entry, "<p>stored</p>" is 13 bytes, so a recorded full size of 12 no longer
    // agrees with the packed size.
    const Case cases[] = {
        {"not an archive", "one-stored.zip",
         [](std::string& bytes) { bytes = "plain text, not a zip"; },
         "The file is not a zip archive, or its end is missing."},
        {"cut in half", "one-deflated.zip",
         [](std::string& bytes) { bytes.resize(bytes.size() / 2); },
         "The file is not a zip archive, or its end is missing."},
        {"a list past the end", "one-stored.zip",
         [&](std::string& bytes) { patch_u32(bytes, end(bytes) + 16, 0x7FFFFFFF); }, list_damaged},
        {"a record without its signature", "one-stored.zip",
         [&](std::string& bytes) { bytes[record(bytes)] = 'X'; }, list_damaged},
        {"more entries than records", "one-stored.zip",
         [&](std::string& bytes) {
             // Both counts, for this disk and in total, are raised together, so they still agree
             // with each other and only the missing second record is wrong.
             patch_u16(bytes, end(bytes) + 8, 2);
             patch_u16(bytes, end(bytes) + 10, 2);
         },
         list_damaged},
        {"a name longer than the list", "one-stored.zip",
         [&](std::string& bytes) { patch_u16(bytes, record(bytes) + 28, 0xFFFF); }, list_damaged},
        {"a ZIP64 end that is not there", "zip64.zip",
         [](std::string& bytes) { patch_u32(bytes, bytes.rfind("PK\x06\x07") + 8, 3); },
         list_damaged},
        {"a local header without its signature", "one-stored.zip",
         [](std::string& bytes) { bytes[0] = 'X'; }, entry_damaged},
        {"a local header past the end", "one-stored.zip",
         [&](std::string& bytes) { patch_u32(bytes, record(bytes) + 42, 0x7FFFFFF0); },
         entry_damaged},
        {"a local name running off the end", "one-deflated.zip",
         [](std::string& bytes) { patch_u16(bytes, 26, 0xFFFF); }, entry_damaged},
        {"changed deflated data", "one-deflated.zip",
         [&](std::string& bytes) { bytes[data + 40] = static_cast<char>(bytes[data + 40] ^ 0x55); },
         entry_damaged},
        {"changed stored data", "one-stored.zip",
         [&](std::string& bytes) { bytes[data + 1] = 'q'; }, entry_damaged},
        {"deflated data cut short", "one-deflated.zip",
         [&](std::string& bytes) { patch_u32(bytes, record(bytes) + 20, 1000); }, entry_damaged},
        {"more data than recorded", "one-deflated.zip",
         [&](std::string& bytes) { patch_u32(bytes, record(bytes) + 24, 100); }, entry_damaged},
        {"a stored entry whose sizes differ", "one-stored.zip",
         [&](std::string& bytes) { patch_u32(bytes, record(bytes) + 24, 12); }, entry_damaged},
        {"another checksum", "one-deflated.zip",
         [&](std::string& bytes) { bytes[record(bytes) + 16] ^= 1; }, entry_damaged},
        {"an encrypted entry", "one-stored.zip",
         [&](std::string& bytes) { patch_u16(bytes, record(bytes) + 8, 1); },
         "The entry a.xml is encrypted, which isn't supported."},
        {"another method", "one-deflated.zip",
         [&](std::string& bytes) { patch_u16(bytes, record(bytes) + 10, 12); },
         "The entry a.xml is compressed with a method that isn't supported."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        std::string bytes = archive(test.archive);
        // The archive must open before it is damaged, so that a refusal afterwards comes from the
        // damage alone.
        ASSERT_TRUE(ZipArchive::open(platform::as_bytes(bytes)).ok());
        test.damage(bytes);
        auto zip = ZipArchive::open(platform::as_bytes(bytes));
        std::string message;
        // Damage to the list shows when the archive is opened, damage to an entry only when it is
        // read; the message tells which. zip64.zip has no a.xml, so its case can pass only by
        // failing at the opening.
        if (!zip.ok()) {
            message = zip.error().message;
        } else {
            auto content = read_whole(*zip, "a.xml");
            ASSERT_FALSE(content.ok()) << "read " << content->size() << " bytes";
            message = content.error().message;
        }
        EXPECT_EQ(message, test.message);
    }
}

// An archive of more tiny entries than any document or workbook has would make its list alone
// weigh several times the file: every reader refuses it before keeping that list, the size check
// of a workbook read from a file included.
TEST(ZipListing, ArchivesListingTooManyEntriesAreRefusedBeforeTheirListIsKept) {
    testing::ZipEntries entries;
    // The names are "0" to "500000" and the entries are empty, so nearly all of the archive's
    // weight is in its headers and its list.
    for (int entry = 0; entry < 500'001; ++entry)
        entries.push_back({std::to_string(entry), ""});
    const std::string archive = testing::zip_of(entries);
    const std::string refusal = "The archive lists too many entries to read.";

    auto opened = ZipArchive::open(platform::as_bytes(archive));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message, refusal);
    auto checked = check_workbook_size(platform::as_bytes(archive));
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error().message, refusal);
    // The same archive goes through the third way in, a stream, which must give the same sentence
    // as the two that take bytes.
    std::istringstream stream(archive);
    auto streamed = check_workbook_size(stream);
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().message, refusal);
}

}  // namespace
}  // namespace talvoria::attachments
