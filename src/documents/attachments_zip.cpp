// Zip archives for the attachment readers. The readers read entries straight from the archive's
// list of entries (its central directory), inflating them with zlib; the size check of workbooks
// walks a whole archive, from memory or from a stream, with libarchive.

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <istream>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "documents/attachments.hpp"
#include "platform/bytes.hpp"
#include "platform/deleter.hpp"
#include "platform/encoding.hpp"
#include "platform/guarded.hpp"

namespace talvoria::attachments {

namespace {

using ZipReader = platform::Owned<archive, archive_read_free>;

std::string zip_failure(archive* handle) {
    const char* text = archive_error_string(handle);
    return text ? text : "The archive couldn't be read.";
}

// libarchive converts entry names through the thread's locale and gives none at all for a name
// outside ASCII under the "C" locale. The conversion is switched to UTF-8 for this thread only
// while an archive is read; the process's locale stays as it is.
class Utf8Names {
public:
    Utf8Names() {
        static const locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t(nullptr));
        if (utf8)
            m_before = uselocale(utf8);
    }
    ~Utf8Names() {
        if (m_before)
            uselocale(m_before);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t m_before = locale_t(nullptr);
};

Result<ZipReader> open_zip_memory(std::span<const std::uint8_t> bytes) {
    ZipReader handle(archive_read_new());
    if (!handle)
        return Error("The archive couldn't be read.");
    archive_read_support_format_zip(handle.get());
    if (archive_read_open_memory(handle.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return Error(zip_failure(handle.get()));
    return handle;
}

// Inflates every entry in order into a sink that only counts, against the workbook budget.
Status inflate_workbook(archive* handle) {
    std::uint64_t left = k_workbook_budget;
    std::array<char, 64 * 1024> sink;
    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(handle, &entry);
        if (status == ARCHIVE_EOF)
            return ok();
        if (status < ARCHIVE_WARN)
            return Error(zip_failure(handle));
        while (true) {
            la_ssize_t count = archive_read_data(handle, sink.data(), sink.size());
            if (count < 0)
                return Error(zip_failure(handle));
            if (count == 0)
                break;
            if (static_cast<std::uint64_t>(count) > left)
                return Error(std::string(k_sheet_too_big));
            left -= static_cast<std::uint64_t>(count);
        }
    }
}

bool starts_like_zip(std::span<const std::uint8_t> head) {
    return head.size() >= 4 && head[0] == 'P' && head[1] == 'K' &&
           ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
}

// A seekable source over a caller's stream, so that the reader can use the archive's central
// directory as it does for bytes in memory.
struct ZipStreamSource {
    std::istream* stream;
    std::array<char, 8192> buffer;
};

la_ssize_t zip_stream_read(archive*, void* data, const void** block) {
    auto* source = static_cast<ZipStreamSource*>(data);
    source->stream->read(source->buffer.data(), source->buffer.size());
    *block = source->buffer.data();
    auto count = source->stream->gcount();
    if (count == 0 && source->stream->bad())
        return -1;
    return count;
}

la_int64_t zip_stream_seek(archive*, void* data, la_int64_t offset, int whence) {
    auto* source = static_cast<ZipStreamSource*>(data);
    source->stream->clear();
    auto direction = whence == SEEK_SET   ? std::ios::beg
                     : whence == SEEK_CUR ? std::ios::cur
                                          : std::ios::end;
    source->stream->seekg(offset, direction);
    if (!*source->stream)
        return ARCHIVE_FATAL;
    return static_cast<la_int64_t>(source->stream->tellg());
}

}  // namespace

// ---- the archive's own reader ------------------------------------------------------------------

namespace {

constexpr std::uint32_t k_local_header = 0x04034b50;
constexpr std::uint32_t k_directory_record = 0x02014b50;
constexpr std::uint32_t k_directory_end = 0x06054b50;
constexpr std::uint32_t k_zip64_directory_end = 0x06064b50;
constexpr std::uint32_t k_zip64_locator = 0x07064b50;
constexpr std::size_t k_local_header_size = 30;
constexpr std::size_t k_directory_record_size = 46;
constexpr std::size_t k_directory_end_size = 22;
constexpr std::size_t k_zip64_directory_end_size = 56;
constexpr std::size_t k_zip64_locator_size = 20;
constexpr std::uint16_t k_zip64_extra = 0x0001;
constexpr std::uint16_t k_stored = 0;
constexpr std::uint16_t k_deflated = 8;
constexpr std::uint16_t k_flag_encrypted = 0x0001;
constexpr std::size_t k_inflated_piece_size = 64 * 1024;

const std::string k_damaged_list = "The archive's list of entries is damaged.";
// More entries than any document or workbook has.
constexpr std::uint64_t k_listed_entries = 500'000;
const std::string k_too_many_entries = "The archive lists too many entries to read.";

using platform::le_u16;
using platform::le_u32;
using platform::le_u64;

// Whether `count` bytes from `offset` lie inside `size` bytes, without overflowing.
bool zip_fits(std::uint64_t offset, std::uint64_t count, std::uint64_t size) {
    return offset <= size && count <= size - offset;
}

// Where the list of entries lies and how many it holds, from the end record (and its ZIP64
// form when the archive has one).
struct DirectoryPlace {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
};

std::optional<std::size_t> find_directory_end(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < k_directory_end_size)
        return std::nullopt;
    // The end record is the last thing in the archive but for a comment of up to 65535 bytes.
    std::size_t last = bytes.size() - k_directory_end_size;
    std::size_t first = last > 0xFFFF ? last - 0xFFFF : 0;
    for (std::size_t at = last + 1; at-- > first;) {
        if (le_u32(bytes, at) == k_directory_end &&
            zip_fits(at + k_directory_end_size, le_u16(bytes, at + 20), bytes.size()))
            return at;
    }
    return std::nullopt;
}

Result<DirectoryPlace> find_directory(std::span<const std::uint8_t> bytes) {
    auto end = find_directory_end(bytes);
    if (!end)
        return Error("The file is not a zip archive, or its end is missing.");
    DirectoryPlace place{le_u32(bytes, *end + 16), le_u32(bytes, *end + 12),
                         le_u16(bytes, *end + 10)};
    std::uint64_t limit = *end;
    if (*end >= k_zip64_locator_size &&
        le_u32(bytes, *end - k_zip64_locator_size) == k_zip64_locator) {
        auto record = le_u64(bytes, *end - k_zip64_locator_size + 8);
        if (!zip_fits(record, k_zip64_directory_end_size, *end - k_zip64_locator_size) ||
            le_u32(bytes, static_cast<std::size_t>(record)) != k_zip64_directory_end)
            return Error(k_damaged_list);
        auto at = static_cast<std::size_t>(record);
        place = {le_u64(bytes, at + 48), le_u64(bytes, at + 40), le_u64(bytes, at + 32)};
        limit = record;
    }
    if (!zip_fits(place.offset, place.size, limit))
        return Error(k_damaged_list);
    return place;
}

// Fills the values that a record leaves at their largest from its ZIP64 extra field, in the
// order the format gives them.
bool read_zip64_extra(std::span<const std::uint8_t> extra, std::uint64_t& size,
                      std::uint64_t& packed_size, std::uint64_t& header_offset) {
    std::size_t at = 0;
    while (extra.size() - at >= 4) {
        auto id = le_u16(extra, at);
        std::size_t length = le_u16(extra, at + 2);
        at += 4;
        if (length > extra.size() - at)
            return false;
        if (id == k_zip64_extra) {
            auto field = extra.subspan(at, length);
            std::size_t used = 0;
            for (auto* value : {&size, &packed_size, &header_offset}) {
                if (*value != 0xFFFFFFFF)
                    continue;
                if (field.size() - used < 8)
                    return false;
                *value = le_u64(field, used);
                used += 8;
            }
            return true;
        }
        at += length;
    }
    return true;
}

}  // namespace

std::chrono::milliseconds reading_time(std::uint64_t file_bytes) {
    constexpr std::chrono::milliseconds k_least{20'000};
    constexpr std::chrono::milliseconds k_per_mebibyte{1'000};
    return std::max(k_least, k_per_mebibyte * static_cast<std::int64_t>(file_bytes >> 20));
}

namespace {

// The processor time the calling thread has spent so far.
std::chrono::nanoseconds thread_processor_time() {
    timespec spent{};
    // A thread's own clock always exists, so this cannot fail.
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
    return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

}  // namespace

// The processor time a reading may still spend. The thread that reads does its work between one
// look and the next, so each look charges what that thread has spent since its own last look; a
// look from another thread starts counting there.
class ZipArchive::ReadingTime {
public:
    explicit ReadingTime(std::chrono::nanoseconds allowed)
        : m_state(State{allowed, std::this_thread::get_id(), thread_processor_time()}) {}

    // Charges the calling thread's work since the last look; answers whether the time ran out.
    bool run_out() {
        return m_state.with([](State& state) {
            auto now = thread_processor_time();
            if (state.thread == std::this_thread::get_id())
                state.left -= now - state.last;
            else
                state.thread = std::this_thread::get_id();
            state.last = now;
            return state.left < std::chrono::nanoseconds::zero();
        });
    }

private:
    struct State {
        std::chrono::nanoseconds left;
        std::thread::id thread;
        std::chrono::nanoseconds last;
    };
    platform::Guarded<State, platform::AfterFailure::GoOn> m_state;
};

ZipArchive::ZipArchive(std::span<const std::uint8_t> bytes, std::string_view refusal)
    : m_bytes(bytes),
      m_refusal(refusal),
      m_time(std::make_shared<ReadingTime>(reading_time(bytes.size()))) {}

Result<ZipArchive> ZipArchive::open(std::span<const std::uint8_t> bytes, std::string_view refusal) {
    auto place = TRY(find_directory(bytes));
    auto directory =
        bytes.subspan(static_cast<std::size_t>(place.offset), static_cast<std::size_t>(place.size));
    // Each record takes at least its fixed part, which bounds what a forged count can ask for.
    if (place.count > directory.size() / k_directory_record_size)
        return Error(k_damaged_list);
    // Each entry listed costs a name, a record and a place in the index, some hundred bytes: an
    // archive of tiny entries would make its list alone weigh several times the file.
    if (place.count > k_listed_entries)
        return Error(k_too_many_entries);
    ZipArchive zip(bytes, refusal);
    auto count = static_cast<std::size_t>(place.count);
    zip.m_names.reserve(count);
    zip.m_records.reserve(count);
    zip.m_positions.reserve(count);
    std::size_t at = 0;
    for (std::size_t index = 0; index < count; ++index) {
        if (!zip_fits(at, k_directory_record_size, directory.size()) ||
            le_u32(directory, at) != k_directory_record)
            return Error(k_damaged_list);
        std::size_t name_length = le_u16(directory, at + 28);
        std::size_t extra_length = le_u16(directory, at + 30);
        std::size_t comment_length = le_u16(directory, at + 32);
        auto variable = name_length + extra_length + comment_length;
        if (!zip_fits(at + k_directory_record_size, variable, directory.size()))
            return Error(k_damaged_list);
        Record record;
        record.flags = le_u16(directory, at + 8);
        record.method = le_u16(directory, at + 10);
        record.checksum = le_u32(directory, at + 16);
        record.packed_size = le_u32(directory, at + 20);
        record.size = le_u32(directory, at + 24);
        record.header_offset = le_u32(directory, at + 42);
        auto name = directory.subspan(at + k_directory_record_size, name_length);
        auto extra = directory.subspan(at + k_directory_record_size + name_length, extra_length);
        if (!read_zip64_extra(extra, record.size, record.packed_size, record.header_offset))
            return Error(k_damaged_list);
        zip.m_names.push_back(platform::utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(name.data()), name.size())));
        zip.m_records.push_back(record);
        zip.m_positions.emplace(zip.m_names.back(), index);
        at += k_directory_record_size + variable;
    }
    return zip;
}

bool ZipArchive::contains(std::string_view name) const {
    return m_positions.find(name) != m_positions.end();
}

// ---- reading one entry --------------------------------------------------------------------------

namespace {

void end_inflating(z_stream* stream) {
    inflateEnd(stream);
    delete stream;
}

using Inflater = platform::Owned<z_stream, end_inflating>;

}  // namespace

struct ZipArchive::Entry::State {
    std::string name;
    std::string_view refusal;
    std::shared_ptr<ReadingTime> time;
    std::span<const std::uint8_t> packed;  // the entry's bytes as the archive holds them
    std::size_t taken = 0;                 // how many of them have gone to the inflater
    std::uint16_t method = k_stored;
    std::uint64_t size = 0;
    std::uint32_t checksum = 0;
    std::uint64_t given = 0;  // inflated bytes handed out so far
    std::uint32_t running_checksum = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    Inflater inflater;
    bool stream_ended = false;
    bool ended = false;
    std::vector<std::uint8_t> piece;

    Error damaged() const { return fail("The entry {} is damaged.", name); }

    // Counts a piece against the size the archive gives and into the checksum.
    Status take(std::span<const std::uint8_t> bytes) {
        if (bytes.size() > size - given)
            return damaged();
        given += bytes.size();
        running_checksum = static_cast<std::uint32_t>(
            crc32_z(running_checksum, bytes.data(), static_cast<z_size_t>(bytes.size())));
        return ok();
    }

    Result<std::span<const std::uint8_t>> finish() {
        if (given != size || running_checksum != checksum)
            return damaged();
        ended = true;
        return std::span<const std::uint8_t>();
    }

    Result<std::span<const std::uint8_t>> next_stored() {
        auto count = std::min(k_inflated_piece_size, packed.size() - taken);
        if (count == 0)
            return finish();
        auto bytes = packed.subspan(taken, count);
        taken += count;
        TRY(take(bytes));
        return bytes;
    }

    Result<std::span<const std::uint8_t>> next_deflated() {
        while (!stream_ended) {
            auto input =
                std::min<std::size_t>(packed.size() - taken, std::numeric_limits<unsigned>::max());
            inflater->next_in = const_cast<Bytef*>(packed.data() + taken);
            inflater->avail_in = static_cast<unsigned>(input);
            inflater->next_out = piece.data();
            inflater->avail_out = static_cast<unsigned>(piece.size());
            int status = inflate(inflater.get(), Z_NO_FLUSH);
            taken += input - inflater->avail_in;
            auto produced = piece.size() - inflater->avail_out;
            if (status == Z_STREAM_END)
                stream_ended = true;
            else if (status != Z_OK && !(status == Z_BUF_ERROR && produced > 0))
                return damaged();  // bad data, or the entry's bytes ended before its stream
            if (produced > 0) {
                auto bytes = std::span<const std::uint8_t>(piece.data(), produced);
                TRY(take(bytes));
                return bytes;
            }
        }
        return finish();
    }
};

ZipArchive::Entry::Entry(std::unique_ptr<State> state) : m_state(std::move(state)) {}
ZipArchive::Entry::Entry(Entry&&) noexcept = default;
ZipArchive::Entry& ZipArchive::Entry::operator=(Entry&&) noexcept = default;
ZipArchive::Entry::~Entry() = default;

Result<std::span<const std::uint8_t>> ZipArchive::Entry::next() {
    auto& state = *m_state;
    if (state.ended)
        return std::span<const std::uint8_t>();
    // Whatever reads the entry does its work between pieces, so the time it has taken is looked
    // at here, once a piece.
    if (state.time->run_out())
        return Error(std::string(state.refusal));
    return state.method == k_stored ? state.next_stored() : state.next_deflated();
}

Result<ZipArchive::Entry> ZipArchive::open_entry(std::string_view name) const {
    auto found = m_positions.find(name);
    if (found == m_positions.end())
        return fail("There is no entry {} in this archive.", name);
    const Record& record = m_records[found->second];
    auto state = std::make_unique<Entry::State>();
    state->name = std::string(name);
    state->refusal = m_refusal;
    state->time = m_time;
    state->method = record.method;
    state->size = record.size;
    state->checksum = record.checksum;

    if (!zip_fits(record.header_offset, k_local_header_size, m_bytes.size()))
        return state->damaged();
    auto header = static_cast<std::size_t>(record.header_offset);
    if (le_u32(m_bytes, header) != k_local_header)
        return state->damaged();
    if ((record.flags | le_u16(m_bytes, header + 6)) & k_flag_encrypted)
        return fail("The entry {} is encrypted, which isn't supported.", name);
    if (record.method != k_stored && record.method != k_deflated)
        return fail("The entry {} is compressed with a method that isn't supported.", name);
    std::uint64_t start = record.header_offset + k_local_header_size +
                          le_u16(m_bytes, header + 26) + le_u16(m_bytes, header + 28);
    if (!zip_fits(start, record.packed_size, m_bytes.size()))
        return state->damaged();
    state->packed = m_bytes.subspan(static_cast<std::size_t>(start),
                                    static_cast<std::size_t>(record.packed_size));

    if (record.method == k_stored) {
        if (record.packed_size != record.size)
            return state->damaged();
    } else {
        auto stream = std::make_unique<z_stream>();
        // Raw deflate: a zip entry has no zlib header of its own.
        if (inflateInit2(stream.get(), -MAX_WBITS) != Z_OK)
            return Error("The archive couldn't be read.");
        state->inflater = Inflater(stream.release());
        state->piece.resize(k_inflated_piece_size);
    }
    return Entry(std::move(state));
}

Status ZipArchive::read(std::string_view name,
                        const std::function<Next(std::span<const std::uint8_t>)>& sink) const {
    auto entry = TRY(open_entry(name));
    while (true) {
        auto piece = TRY(entry.next());
        if (piece.empty())
            return ok();
        if (sink(piece) == Next::Stop)
            return ok();
    }
}

Result<std::string> unzip_text(const ZipArchive& archive, std::string_view name,
                               std::uint64_t& budget) {
    std::string text;
    bool too_big = false;
    TRY(archive.read(name, [&](std::span<const std::uint8_t> piece) {
        if (text.size() + piece.size() > budget) {
            too_big = true;
            return ZipArchive::Next::Stop;
        }
        text.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return ZipArchive::Next::More;
    }));
    if (too_big)
        return Error(std::string(k_document_too_big));
    if (!platform::is_valid_utf8(text))
        return fail("The entry {} is not valid UTF-8 text.", name);
    budget -= text.size();
    return text;
}

Status check_workbook_size(std::span<const std::uint8_t> workbook) {
    if (!starts_like_zip(workbook))
        return ok();
    // The archive's list is read by our own reader first, which refuses a list too long to keep.
    if (auto place = find_directory(workbook); place && place->count > k_listed_entries)
        return Error(k_too_many_entries);
    Utf8Names names;
    auto handle = TRY(open_zip_memory(workbook));
    return inflate_workbook(handle.get());
}

namespace {

// How many entries the archive in `stream` lists, from its end record (and its ZIP64 end record);
// 0 when they cannot be found, which the full reading then reports.
std::uint64_t listed_entries(std::istream& stream) {
    stream.clear();
    stream.seekg(0, std::ios::end);
    auto size = static_cast<std::uint64_t>(std::max<std::streamoff>(0, stream.tellg()));
    // The end record, its comment and the ZIP64 locator before it lie in the archive's tail.
    auto tail_size =
        std::min<std::uint64_t>(size, 0xFFFF + k_directory_end_size + k_zip64_locator_size);
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
    stream.seekg(static_cast<std::streamoff>(size - tail_size));
    stream.read(reinterpret_cast<char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    if (!stream)
        return 0;
    auto end = find_directory_end(tail);
    if (!end)
        return 0;
    std::uint64_t count = le_u16(tail, *end + 10);
    if (*end < k_zip64_locator_size || le_u32(tail, *end - k_zip64_locator_size) != k_zip64_locator)
        return count;
    std::array<std::uint8_t, k_zip64_directory_end_size> record{};
    stream.seekg(static_cast<std::streamoff>(le_u64(tail, *end - k_zip64_locator_size + 8)));
    stream.read(reinterpret_cast<char*>(record.data()), record.size());
    if (!stream || le_u32(record, 0) != k_zip64_directory_end)
        return 0;
    return le_u64(record, 32);
}

}  // namespace

Status check_workbook_size(std::istream& workbook) {
    std::array<std::uint8_t, 4> head{};
    workbook.read(reinterpret_cast<char*>(head.data()), head.size());
    auto count = static_cast<std::size_t>(workbook.gcount());
    workbook.clear();
    workbook.seekg(0);
    if (!starts_like_zip(std::span(head.data(), count)))
        return ok();

    if (listed_entries(workbook) > k_listed_entries)
        return Error(k_too_many_entries);
    workbook.clear();
    workbook.seekg(0);

    Utf8Names names;
    ZipReader handle(archive_read_new());
    if (!handle)
        return Error("The archive couldn't be read.");
    archive_read_support_format_zip(handle.get());
    auto source = std::make_unique<ZipStreamSource>();
    source->stream = &workbook;
    archive_read_set_read_callback(handle.get(), zip_stream_read);
    archive_read_set_seek_callback(handle.get(), zip_stream_seek);
    archive_read_set_callback_data(handle.get(), source.get());
    if (archive_read_open1(handle.get()) != ARCHIVE_OK)
        return Error(zip_failure(handle.get()));
    return inflate_workbook(handle.get());
}

}  // namespace talvoria::attachments
