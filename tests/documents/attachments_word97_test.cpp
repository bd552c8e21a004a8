/*
 * Builds small Word 97 files in memory and checks the text word97_text draws from them, or the
 * sentence it gives on refusal. A WordShape says what a document holds and which part is broken;
 * word_streams turns it into a document stream and a table stream, document_at gives them paths,
 * and compound_file writes them into one file. Tests that need a fault no shape offers change the
 * streams between those steps. The last test needs no file and hands word_marks plain strings.
 */
#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "documents/attachments.hpp"
#include "platform/encoding.hpp"

namespace talvoria::attachments {
namespace {

// Expected for a cut piece table, a short information block, a missing table stream and bytes that
// are no compound file; a password has a sentence of its own.
const std::string k_unreadable =
    "Couldn't read this Word document (it may be damaged, password-protected, or from an older "
    "Word).";

// Stores the low byte first and drops bits above the low 16. A string that is too short grows with
// zero bytes, so callers may start from an empty one.
void put_u16(std::string& bytes, std::size_t offset, std::uint32_t value) {
    if (bytes.size() < offset + 2)
        bytes.resize(offset + 2);
    bytes[offset] = static_cast<char>(value & 0xFF);
    bytes[offset + 1] = static_cast<char>((value >> 8) & 0xFF);
}

void put_u32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    put_u16(bytes, offset, value & 0xFFFF);
    put_u16(bytes, offset + 2, value >> 16);
}

std::string u32_bytes(std::uint32_t value) {
    std::string bytes;
    put_u32(bytes, 0, value);
    return bytes;
}

struct Piece {
    std::string bytes;  // as stored: one byte per character, or UTF-16LE
    bool compressed;
};

// The two streams of one Word document: a File Information Block whose FIB words place the CLX,
// the text of the pieces after it, and a table stream holding the CLX.
struct WordStreams {
    std::string document;
    std::string table;
    std::string table_name;
};

struct WordShape {
    std::vector<Piece> pieces;
    bool encrypted = false;
    bool table_one = true;        // "1Table" rather than "0Table"
    bool prc_blocks = false;      // property blocks before the piece table
    std::int64_t cut_pieces = 0;  // bytes the piece table claims beyond what it holds
};

// Lays the pieces end to end from byte 512, noting where each begins, then builds the CLX and
// writes its place and size back into the information block.
WordStreams word_streams(const WordShape& shape) {
    constexpr std::uint32_t csw = 14, cslw = 22;
    // The two counted arrays take 2 * 14 + 4 * 22 = 116 bytes, so the CLX words land at 418 and
    // 422, inside the 512-byte block.
    constexpr std::size_t off = 2 * csw + 4 * cslw;
    WordStreams streams;
    streams.document.assign(512, '\0');
    // Both flags share one byte. The table flag has to agree with the table_name set at the end,
    // so both come from table_one.
    streams.document[11] =
        static_cast<char>((shape.encrypted ? 0x01 : 0) | (shape.table_one ? 0x02 : 0));
    put_u16(streams.document, 32, csw);
    put_u16(streams.document, 34 + 2 * csw, cslw);

    // Running character counts, one more than there are pieces: pieces of 8 and 5 characters give
    // 0, 8, 13.
    std::string positions = u32_bytes(0);
    std::string descriptors;
    std::uint32_t characters = 0;
    for (const auto& piece : shape.pieces) {
        // Taken before the bytes are appended, so it is the offset of the piece's first byte; the
        // first piece is at 512.
        std::uint32_t place = static_cast<std::uint32_t>(streams.document.size());
        streams.document += piece.bytes;
        characters += static_cast<std::uint32_t>(piece.compressed ? piece.bytes.size()
                                                                  : piece.bytes.size() / 2);
        positions += u32_bytes(characters);
        std::string descriptor(8, '\0');
        // A compressed piece stores its place doubled with a marker bit, so 512 becomes
        // 0x40000400; a UTF-16 piece at 520 stores plain 520.
        put_u32(descriptor, 2, piece.compressed ? (place * 2) | 0x40000000u : place);
        descriptors += descriptor;
    }
    std::string piece_table = positions + descriptors;

    std::string clx;
    if (shape.prc_blocks) {
        // The length 6 keeps the zero byte, which would otherwise end the string. The literal is
        // split because the hex escape would swallow the letters "abc".
        clx += std::string(
            "\x01\x03\x00"
            "abc",
            6);
        // A block of length 0: the reader has to step over just its tag and length, three bytes.
        clx += std::string("\x01\x00\x00", 3);
    }
    clx += '\x02';
    // With cut_pieces at 40, a one-piece table of 16 bytes claims 56, while the CLX size written
    // below stays the true 21.
    clx += u32_bytes(static_cast<std::uint32_t>(piece_table.size() + shape.cut_pieces));
    clx += piece_table;

    // These 17 bytes keep the CLX away from offset 0, so a reader that ignored the recorded place
    // would not find it.
    streams.table = "table stream head";
    // Has to come before the CLX is appended, because the table's size at this point is the place
    // where the CLX begins.
    put_u32(streams.document, off + 302, static_cast<std::uint32_t>(streams.table.size()));
    put_u32(streams.document, off + 306, static_cast<std::uint32_t>(clx.size()));
    streams.table += clx;
    streams.table_name = shape.table_one ? "1Table" : "0Table";
    return streams;
}

struct Stream {
    std::string path;  // "/"-separated
    std::string bytes;
};

// A compound file written by libgsf with the streams given, storages made as their paths need.
std::string compound_file(const std::vector<Stream>& streams) {
    GsfOutput* memory = gsf_output_memory_new();
    GsfOutfile* root = gsf_outfile_msole_new(memory);
    // Keyed by full path, with the root under the empty string, so a stream without a slash finds
    // its folder too.
    std::map<std::string, GsfOutfile*> storages{{"", root}};
    for (const auto& stream : streams) {
        std::string folder;
        auto slash = stream.path.rfind('/');
        if (slash != std::string::npos)
            folder = stream.path.substr(0, slash);
        // Each storage on the way is made once, outermost first.
        for (std::size_t end = 0; end != std::string::npos;) {
            // For "ObjectPool/_1" this tries "ObjectPool", then the whole path. On the last round
            // npos makes substr take everything and also ends the loop, even through the continue.
            end = folder.find('/', end + 1);
            std::string storage = folder.substr(0, end);
            if (storage.empty() || storages.count(storage))
                continue;
            auto parent_slash = storage.rfind('/');
            std::string parent =
                parent_slash == std::string::npos ? "" : storage.substr(0, parent_slash);
            std::string name =
                storage.substr(parent_slash == std::string::npos ? 0 : parent_slash + 1);
            storages[storage] =
                GSF_OUTFILE(gsf_outfile_new_child(storages.at(parent), name.c_str(), TRUE));
        }
        std::string name = slash == std::string::npos ? stream.path : stream.path.substr(slash + 1);
        GsfOutput* child = gsf_outfile_new_child(storages.at(folder), name.c_str(), FALSE);
        gsf_output_write(child, stream.bytes.size(),
                         reinterpret_cast<const guint8*>(stream.bytes.data()));
        gsf_output_close(child);
        g_object_unref(child);
    }
    // Inner storages close before the ones that hold them.
    for (auto it = storages.rbegin(); it != storages.rend(); ++it) {
        // The map sorts a path after its own prefixes, so going backwards meets inner storages
        // first and the root last.
        gsf_output_close(GSF_OUTPUT(it->second));
        g_object_unref(it->second);
    }
    // Copied while the memory output is still alive, since the buffer belongs to it.
    std::string bytes(
        reinterpret_cast<const char*>(gsf_output_memory_get_bytes(GSF_OUTPUT_MEMORY(memory))),
        static_cast<std::size_t>(gsf_output_size(memory)));
    // Closing the compound file closed the memory it wrote to as well.
    g_object_unref(memory);
    return bytes;
}

// The document stream comes first and the table second; tests rely on index 0 to shorten the one
// or leave out the other. An empty prefix puts both at the root.
std::vector<Stream> document_at(const std::string& prefix, const WordShape& shape) {
    auto streams = word_streams(shape);
    auto in = [&](const std::string& name) { return prefix.empty() ? name : prefix + "/" + name; };
    return {{in("WordDocument"), streams.document}, {in(streams.table_name), streams.table}};
}

// Writes each unit low byte first and doesn't check surrogate pairs, so a lone surrogate reaches
// the reader unchanged.
std::string utf16(std::u16string_view text) {
    std::string bytes;
    for (char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

TEST(Word97, ReadsThePieceTableAndRefusesEveryBrokenBound) {
    // One piece of each kind, behind property blocks. Byte 0x80 should come out as the euro sign,
    // 0x81 as U+0081 and the lone surrogate as U+FFFD; the last paragraph mark leaves no newline.
    WordShape mixed{{{"Caf\xE9 \x80\x81\r", true}, {utf16(u"\u03A9 \xD800!\r"), false}}};
    mixed.prc_blocks = true;
    WordShape zero_table{{{"Plain words", true}}};
    zero_table.table_one = false;
    WordShape encrypted{{{"secret", true}}};
    encrypted.encrypted = true;
    WordShape cut{{{"cut short", true}}};
    cut.cut_pieces = 40;
    // The field keeps only its result, hence two spaces in "Page  7 of 9". Cell marks become " |
    // ", but the space this leaves at the row's end is gone here, though word_marks alone keeps
    // it.
    WordShape marks{
        {{"Page \x13 PAGE \x14 7\x15 of 9\ra\x07"
          "b\x07\x07\r\x01\x08x\x0By",
          true}}};

    auto broken_fib = document_at("", zero_table);
    // Cuts the block off before offset 418, where the place and size of the CLX are written.
    broken_fib[0].bytes.resize(200);

    // Exactly one of text and error is set in each case; the loop dereferences error whenever text
    // is empty.
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::string> text;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"mixed pieces", compound_file(document_at("", mixed)),
         "Caf\u00E9 \u20AC\u0081\n\u03A9 \uFFFD!", std::nullopt},
        {"0Table", compound_file(document_at("", zero_table)), "Plain words", std::nullopt},
        {"encrypted", compound_file(document_at("", encrypted)), std::nullopt,
         "This Word document is password-protected."},
        {"piece table cut short", compound_file(document_at("", cut)), std::nullopt, k_unreadable},
        {"fields and tables", compound_file(document_at("", marks)),
         "Page  7 of 9\na | b |  |\nx\ny", std::nullopt},
        {"short information block", compound_file(broken_fib), std::nullopt, k_unreadable},
        {"missing table stream", compound_file({document_at("", zero_table)[0]}), std::nullopt,
         k_unreadable},
        {"not a compound file", "PK\x03\x04 a zip, perhaps", std::nullopt, k_unreadable},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.name);
        auto text = word97_text(platform::as_bytes(expected.bytes));
        if (expected.text) {
            ASSERT_TRUE(text.ok()) << text.error().message;
            EXPECT_EQ(*text, *expected.text);
        } else {
            ASSERT_FALSE(text.ok());
            EXPECT_EQ(text.error().message, *expected.error);
        }
    }
}

TEST(Word97, PiecesNamingTheSameBytesAgainGiveNoMoreTextThanTheStreamHolds) {
    // Only the streams' frame is kept from this one-piece document, 515 bytes long; the piece
    // table is replaced below.
    auto streams = word_streams({{{"abc", true}}});
    // A hundred thousand pieces, each the same three characters after the information block.
    constexpr std::uint32_t pieces = 100'000;
    std::string positions;
    std::string descriptors;
    for (std::uint32_t index = 0; index <= pieces; ++index)
        positions += u32_bytes(3 * index);
    for (std::uint32_t index = 0; index < pieces; ++index) {
        std::string descriptor(8, '\0');
        put_u32(descriptor, 2, (512 * 2) | 0x40000000u);
        descriptors += descriptor;
    }
    std::string clx = '\x02' +
                      u32_bytes(static_cast<std::uint32_t>(positions.size() + descriptors.size())) +
                      positions + descriptors;
    streams.table = "table stream head" + clx;
    // Only the size needs rewriting: the new table starts with the same 17 bytes, so the recorded
    // place still holds.
    put_u32(streams.document, 2 * 14 + 4 * 22 + 306, static_cast<std::uint32_t>(clx.size()));

    auto text = word97_text(platform::as_bytes(
        compound_file({{"WordDocument", streams.document}, {streams.table_name, streams.table}})));
    ASSERT_TRUE(text.ok()) << text.error().message;
    // Repeated pieces are still read, not refused, but the 300,000 characters they claim have to
    // stop at the stream's 515 bytes.
    EXPECT_TRUE(text->starts_with("abcabc"));
    EXPECT_LE(text->size(), streams.document.size());
}

TEST(Word97, EmbeddedDocumentsFollowWithTheirNumbers) {
    auto streams = document_at("", {{{"Main text", true}}});
    // The first embedded document has no readable text; the second keeps its number 2.
    auto empty = document_at("ObjectPool/_1", {{{"   ", true}}});
    auto inner = document_at("ObjectPool/_2", {{{"Inner text", true}}});
    // Both embedded documents lie under "ObjectPool", which compound_file makes only once.
    streams.insert(streams.end(), empty.begin(), empty.end());
    streams.insert(streams.end(), inner.begin(), inner.end());
    auto text = word97_text(platform::as_bytes(compound_file(streams)));
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(*text, "Main text\n\n## Embedded document 2\nInner text");
}

// Word nests an embedded document a few storages down. A file nesting its storages far deeper is
// refused before its walk holds a handle for every level.
TEST(Word97, StoragesNestedPastAnyDocumentAreRefused) {
    // The depth counts the storages around the inner document: 3 gives "ObjectPool/_1/_1".
    auto nested = [](int depth) {
        auto streams = document_at("", {{{"Main text", true}}});
        std::string path = "ObjectPool";
        for (int level = 1; level < depth; ++level)
            path += "/_1";
        auto inner = document_at(path, {{{"Inner text", true}}});
        streams.insert(streams.end(), inner.begin(), inner.end());
        return word97_text(platform::as_bytes(compound_file(streams)));
    };
    auto shallow = nested(3);
    ASSERT_TRUE(shallow.ok()) << shallow.error().message;
    EXPECT_EQ(*shallow, "Main text\n\n## Embedded document 1\nInner text");
    auto deep = nested(200);
    // The main text lies at the root and is readable by itself, yet the whole file is expected to
    // be refused.
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().message, "This document is too big to read.");
}

TEST(Word97, MarksBecomeTextOrGo) {
    // Nested fields: the inner one has no result, and " still " belongs to the outer instructions,
    // so only "shown" is left. Stray field marks vanish without taking text along. Literals are
    // split where a following letter would be read as part of the hex escape.
    const std::pair<std::string, std::string> cases[] = {
        {"\x13 PAGE \x14 7 \x15", " 7 "},
        {"a\x07"
         "b\x07\x07",
         "a | b |  | "},
        {"\x13 outer \x13 inner \x15 still \x14shown\x15", "shown"},
        {"\x15\x15 after \x14 ends", " after  ends"},
        {"p\x01q\x02r\x05s\x08t", "pqrst"},
        {"one\x0Btwo\x0Cthree\x0D\tfour\n", "one\ntwo\nthree\n\tfour\n"},
    };
    for (const auto& [raw, cleaned] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(word_marks(raw), cleaned);
    }
}

}  // namespace
}  // namespace talvoria::attachments
