// Word 97-2003 documents (.doc): the text is taken straight from the piece table, which says where
// each run of characters lies in the "WordDocument" stream and how it is encoded. Nothing else of
// the format is interpreted; field codes and the marks of tables and pictures are cleaned after.

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>

#include <fmt/format.h>

#include "documents/attachments.hpp"
#include "platform/bytes.hpp"
#include "platform/deleter.hpp"
#include "platform/encoding.hpp"
#include "platform/text.hpp"

namespace talvoria::attachments {

namespace {

constexpr std::string_view k_word_unreadable =
    "Couldn't read this Word document (it may be damaged, password-protected, or from an older "
    "Word).";

using InfileHandle = platform::Owned<GsfInfile, g_object_unref>;
using InputHandle = platform::Owned<GsfInput, g_object_unref>;

// How deep embedded documents are looked for, and how many storages are looked into. Word nests
// an embedded document two or three storages down; a file may nest its storages thousands deep
// or list hundreds of thousands of them, and each one looked into costs a handle of the reader.
constexpr std::size_t k_storage_depth = 32;
constexpr std::size_t k_storages_visited = 50'000;

// What the streams read from one file may hold together. A document reads each of its streams
// once, and they all lie in the file; a file whose storages all name the same large stream would
// otherwise be read over and over.
class StreamBudget {
public:
    explicit StreamBudget(std::uint64_t file_bytes)
        : m_file_bytes(file_bytes), m_left(file_bytes + k_document_budget) {}

    // Whether a stream of `size` bytes can lie in the file at all.
    bool fits(std::uint64_t size) const { return size <= m_file_bytes; }
    // False when a stream of `size` bytes is more than is left; the budget is then spent.
    bool take(std::uint64_t size) {
        if (size > m_left) {
            m_spent = true;
            return false;
        }
        m_left -= size;
        return true;
    }
    bool spent() const { return m_spent; }

private:
    std::uint64_t m_file_bytes;
    std::uint64_t m_left;
    bool m_spent = false;
};

// The stream `name` directly inside `storage`, read whole.
std::optional<std::vector<std::uint8_t>> read_stream(GsfInfile* storage, const char* name,
                                                     StreamBudget& budget) {
    InputHandle stream(gsf_infile_child_by_name(storage, name));
    if (!stream)
        return std::nullopt;
    auto size = gsf_input_size(stream.get());
    if (size < 0 || !budget.fits(static_cast<std::uint64_t>(size)) ||
        !budget.take(static_cast<std::uint64_t>(size)))
        return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (size > 0 && !gsf_input_read(stream.get(), bytes.size(), bytes.data()))
        return std::nullopt;
    return bytes;
}

// Storages that hold a "WordDocument" stream, below the root, depth first in the reader's order.
// The walk keeps one handle for each level it is in, and one for each document found; past the
// depth or the count of storages it gives up on the file.
Result<std::vector<InputHandle>> find_embedded(GsfInfile* root) {
    struct Level {
        InputHandle handle;  // empty for the root, which the caller holds
        GsfInfile* storage;
        int next = 0;
    };
    std::vector<InputHandle> found;
    std::vector<Level> levels;
    levels.push_back({InputHandle(), root});
    std::size_t visited = 0;
    while (!levels.empty()) {
        auto& level = levels.back();
        if (level.next >= gsf_infile_num_children(level.storage)) {
            levels.pop_back();
            continue;
        }
        int index = level.next++;
        const char* name = gsf_infile_name_by_index(level.storage, index);
        InputHandle child(gsf_infile_child_by_index(level.storage, index));
        if (!child || !name)
            continue;
        if (GSF_IS_INFILE(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) >= 0) {
            if (levels.size() > k_storage_depth || ++visited > k_storages_visited)
                return Error(std::string(k_document_too_big));
            auto* storage = GSF_INFILE(child.get());
            levels.push_back({std::move(child), storage});
        } else if (std::string_view(name) == "WordDocument" && levels.size() > 1) {
            found.emplace_back(GSF_INPUT(g_object_ref(level.storage)));
        }
    }
    return found;
}

// The text of the Word document whose streams lie in `storage`.
Result<std::string> word97_in(GsfInfile* storage, StreamBudget& budget) {
    auto unreadable = [&] {
        return Error(std::string(budget.spent() ? k_document_too_big : k_word_unreadable));
    };
    auto document = read_stream(storage, "WordDocument", budget);
    if (!document || document->size() <= 11)
        return unreadable();
    std::span<const std::uint8_t> words(*document);
    std::uint8_t flags = words[11];
    if (flags & 0x01)
        return Error("This Word document is password-protected.");
    auto table_stream = read_stream(storage, flags & 0x02 ? "1Table" : "0Table", budget);
    if (!table_stream)
        return unreadable();
    std::span<const std::uint8_t> table(*table_stream);

    if (words.size() <= 33)
        return unreadable();
    std::uint64_t offset = 2 * std::uint64_t(platform::le_u16(words, 32));
    if (words.size() < offset + 36)
        return unreadable();
    offset += 4 * std::uint64_t(platform::le_u16(words, 34 + offset));
    if (words.size() < offset + 310)
        return unreadable();
    std::uint64_t clx_start = platform::le_u32(words, offset + 302);
    std::uint64_t clx_length = platform::le_u32(words, offset + 306);
    if (clx_length == 0 || table.size() < clx_start + clx_length)
        return unreadable();
    auto clx = table.subspan(clx_start, clx_length);

    std::span<const std::uint8_t> pieces;
    std::size_t position = 0;
    while (true) {
        if (position >= clx.size())
            return unreadable();
        if (clx[position] == 1) {
            if (position + 3 > clx.size())
                return unreadable();
            position += platform::le_u16(clx, position + 1) + 3;
            if (position > clx.size())
                return unreadable();
        } else if (clx[position] == 2) {
            if (position + 5 > clx.size())
                return unreadable();
            std::uint64_t length = platform::le_u32(clx, position + 1);
            if (position + 5 + length > clx.size())
                return unreadable();
            pieces = clx.subspan(position + 5, length);
            break;
        } else {
            return unreadable();
        }
    }

    std::string text;
    std::size_t count = pieces.size() >= 16 ? (pieces.size() - 4) / 12 : 0;
    // The pieces of a document lie side by side in its stream, so together they never hold more
    // bytes than it does. A table that names the same bytes over and over would otherwise make
    // the text as many times the size of the file.
    std::uint64_t claimed = 0;
    for (std::size_t index = 0; index < count; ++index) {
        std::size_t descriptor = 4 * (count + 1) + 8 * index;
        if (4 * (index + 2) > pieces.size() || descriptor + 6 > pieces.size())
            return unreadable();
        std::uint32_t first = platform::le_u32(pieces, 4 * index);
        std::uint32_t last = platform::le_u32(pieces, 4 * (index + 1));
        std::uint64_t characters = last < first ? 0 : last - first;
        std::uint32_t place = platform::le_u32(pieces, descriptor + 2);
        // One byte a character in Windows-1252, or two in UTF-16.
        bool compressed = (place & 0x40000000) != 0;
        std::uint64_t start = compressed ? (place & ~0x40000000u) / 2 : place;
        std::uint64_t length = compressed ? characters : 2 * characters;
        if (start + length > words.size())
            continue;
        claimed += length;
        if (claimed > words.size())
            break;
        if (compressed)
            platform::append_windows_1252(text, words.subspan(start, length));
        else
            platform::append_utf16le(text, words.subspan(start, length));
    }
    return word_marks(text);
}

struct CompoundFile {
    InputHandle input;
    InfileHandle root;
};

Result<CompoundFile> open_compound(std::span<const std::uint8_t> bytes) {
    CompoundFile file;
    file.input.reset(
        gsf_input_memory_new(bytes.data(), static_cast<gsf_off_t>(bytes.size()), FALSE));
    if (!file.input)
        return Error(std::string(k_word_unreadable));
    GError* error = nullptr;
    file.root.reset(gsf_infile_msole_new(file.input.get(), &error));
    if (error)
        g_error_free(error);
    if (!file.root)
        return Error(std::string(k_word_unreadable));
    return file;
}

}  // namespace

Result<std::string> word97_text(std::span<const std::uint8_t> bytes) {
    auto file = TRY(open_compound(bytes));
    StreamBudget budget(bytes.size());
    auto text = TRY(word97_in(file.root.get(), budget));
    auto embedded = TRY(find_embedded(file.root.get()));
    for (std::size_t index = 0; index < embedded.size(); ++index) {
        // An embedded document that cannot be read leaves out only itself.
        auto inner = word97_in(GSF_INFILE(embedded[index].get()), budget);
        if (budget.spent())
            return Error(std::string(k_document_too_big));
        if (inner && !platform::trim_white_space(*inner).empty())
            text += fmt::format("\n\n## Embedded document {}\n{}", index + 1, *inner);
        // Storages of a compound file may all name the same stream, so that a small file holds
        // a document embedded a hundred thousand times: the text stops at the budget of a
        // document's parts.
        if (text.size() > k_document_budget)
            return Error(std::string(k_document_too_big));
    }
    return tidy(text);
}

std::string word_marks(std::string_view text) {
    std::string cleaned;
    cleaned.reserve(text.size());
    int depth = 0;
    // Every mark is an ASCII control character, so the text is walked byte by byte and each other
    // character is copied whole.
    for (std::size_t offset = 0; offset < text.size();) {
        auto byte = static_cast<unsigned char>(text[offset]);
        if (byte >= 0x80) {
            auto length = platform::character_at(text, offset).bytes.size();
            if (depth == 0)
                cleaned.append(text.substr(offset, length));
            offset += length;
            continue;
        }
        ++offset;
        if (byte == 0x13) {
            ++depth;
            continue;
        }
        if (byte == 0x14 || byte == 0x15) {
            depth = depth > 0 ? depth - 1 : 0;
            continue;
        }
        if (depth > 0)
            continue;
        switch (byte) {
            case 0x01:
            case 0x02:
            case 0x05:
            case 0x08:
                break;
            case 0x0B:
            case 0x0C:
            case 0x0D:
                cleaned += '\n';
                break;
            case 0x07:
                cleaned += " | ";
                break;
            default:
                cleaned += static_cast<char>(byte);
        }
    }
    return cleaned;
}

}  // namespace talvoria::attachments
