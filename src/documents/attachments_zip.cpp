// Zip archives for the attachment readers, read with libarchive from memory or from a stream.

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <array>
#include <memory>

#include "documents/attachments.hpp"
#include "platform/deleter.hpp"
#include "platform/encoding.hpp"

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

std::string zip_entry_name(archive_entry* entry) {
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name)
        name = archive_entry_pathname(entry);
    return name ? platform::utf8_lossy(name) : std::string();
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
                return Error("This spreadsheet is too big to read.");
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

Result<ZipArchive> ZipArchive::open(std::span<const std::uint8_t> bytes) {
    Utf8Names names;
    auto handle = TRY(open_zip_memory(bytes));
    ZipArchive zip(bytes);
    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(handle.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        if (status < ARCHIVE_WARN)
            return Error(zip_failure(handle.get()));
        zip.m_names.push_back(zip_entry_name(entry));
    }
    return zip;
}

bool ZipArchive::contains(std::string_view name) const {
    for (const auto& entry : m_names) {
        if (entry == name)
            return true;
    }
    return false;
}

Status ZipArchive::read(std::string_view name,
                        const std::function<Next(std::span<const std::uint8_t>)>& sink) const {
    Utf8Names names;
    auto handle = TRY(open_zip_memory(m_bytes));
    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(handle.get(), &entry);
        if (status == ARCHIVE_EOF)
            return fail("There is no entry {} in this archive.", name);
        if (status < ARCHIVE_WARN)
            return Error(zip_failure(handle.get()));
        if (zip_entry_name(entry) == name)
            break;
    }
    std::array<std::uint8_t, 64 * 1024> buffer;
    while (true) {
        la_ssize_t count = archive_read_data(handle.get(), buffer.data(), buffer.size());
        if (count < 0)
            return Error(zip_failure(handle.get()));
        if (count == 0)
            return ok();
        if (sink(std::span(buffer.data(), static_cast<std::size_t>(count))) == Next::Stop)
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
        return Error("This document is too big to read.");
    if (!platform::is_valid_utf8(text))
        return fail("The entry {} is not valid UTF-8 text.", name);
    budget -= text.size();
    return text;
}

Status check_workbook_size(std::span<const std::uint8_t> workbook) {
    if (!starts_like_zip(workbook))
        return ok();
    Utf8Names names;
    auto handle = TRY(open_zip_memory(workbook));
    return inflate_workbook(handle.get());
}

Status check_workbook_size(std::istream& workbook) {
    std::array<std::uint8_t, 4> head{};
    workbook.read(reinterpret_cast<char*>(head.data()), head.size());
    auto count = static_cast<std::size_t>(workbook.gcount());
    workbook.clear();
    workbook.seekg(0);
    if (!starts_like_zip(std::span(head.data(), count)))
        return ok();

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
