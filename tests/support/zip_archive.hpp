#pragma once

// Zip archives made in memory for the tests and benchmarks of the office-file readers.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace talvoria::testing {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// A zip archive of the entries (name, content), deflated, written by libarchive; each entry has
// the Unix permissions `permissions`.
inline std::string zip_of(const ZipEntries& entries, int permissions = 0644) {
    std::string out;
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_set_bytes_in_last_block(writer, 1);
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const auto& [name, content] : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, static_cast<mode_t>(permissions));
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        archive_write_header(writer, entry);
        archive_write_data(writer, content.data(), content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

// An entry whose content is made piece by piece while it is written, so that an entry that
// inflates to gigabytes costs the test no more memory than one piece: `write` is called with a
// function that takes each piece in turn, and the pieces must add up to `size` bytes.
struct StreamedEntry {
    std::string name;
    std::uint64_t size = 0;
    std::function<void(const std::function<void(std::string_view)>& piece)> write;
};

// `piece` repeated until it makes `size` bytes, the last copy cut short.
inline std::function<void(const std::function<void(std::string_view)>&)> repeated(
    std::string piece, std::uint64_t size) {
    return [piece = std::move(piece), size](const std::function<void(std::string_view)>& out) {
        std::string run;
        while (run.size() < (1u << 20))
            run += piece;
        std::uint64_t left = size;
        while (left > 0) {
            auto count = std::min<std::uint64_t>(left, run.size());
            out(std::string_view(run).substr(0, count));
            left -= count;
        }
    };
}

// A zip archive of streamed entries, deflated at the fastest level.
inline std::string zip_of_streamed(const std::vector<StreamedEntry>& entries) {
    std::string out;
    archive* writer = archive_write_new();
    archive_write_set_format_zip(writer);
    archive_write_set_options(writer, "zip:compression-level=1");
    archive_write_set_bytes_in_last_block(writer, 1);
    archive_write_open(
        writer, &out, nullptr,
        [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const auto& entry_of : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, entry_of.name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(entry_of.size));
        archive_write_header(writer, entry);
        entry_of.write([&](std::string_view piece) {
            archive_write_data(writer, piece.data(), piece.size());
        });
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    return out;
}

}  // namespace talvoria::testing
