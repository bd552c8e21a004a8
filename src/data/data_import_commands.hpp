#pragma once

// Bringing files into the knowledge base. A picked file, or a chat attachment kept on this
// computer, is first previewed: a table file shows its sheets, a document its size and the start
// of its text, a picture itself. Each preview that can be imported registers the file under a
// fresh token, and the page names the file only by that token when it imports it, so no path
// ever travels from the page to the backend.
//
// An import uses what the file's preview read (a table file's sheets, a document's text and
// tables) while the file is unchanged; a file that changed since (or whose reading was not kept)
// is read again. Reading happens on the blocking pool without the write connection's lock, which
// is then taken for the whole store step, so other knowledge-base commands keep working while a
// large file is read. Table rows written are announced to the page with the event
// "data-import-progress".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data/cells.hpp"
#include "data/data_commands.hpp"
#include "data/docs.hpp"
#include "data/store.hpp"
#include "data/store_sheets.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::shell {
class AppHandle;
}

namespace talvoria::commands::attachments {
class KeptAttachments;
}

namespace talvoria::data {
class PendingFiles;
}

namespace talvoria::data {

// What tells a file apart from itself at another time: a file written, replaced or touched since
// has another stamp.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    bool operator==(const FileStamp&) const = default;

    // Nothing when the file can't be looked at.
    static std::optional<FileStamp> of(const std::filesystem::path& path);
};

// What a file's preview read, with the file's stamp from before the reading: a table file's
// sheets, or a document's text and tables.
struct PreviewRead {
    FileStamp stamp;
    std::vector<cells::Sheet> sheets;
    std::optional<docs::ReadDocument> document;
};

}  // namespace talvoria::data

namespace talvoria::commands::data {

// The most files one dialog hands over; later ones are dropped.
inline constexpr std::size_t k_max_picked_files = 25;
// The largest picture that may be imported.
inline constexpr std::uint64_t k_max_picture_bytes = 20ull * 1024 * 1024;
// The largest picture that the preview shows.
inline constexpr std::uint64_t k_max_inline_picture_bytes = 5ull * 1024 * 1024;
inline constexpr std::size_t k_snippet_characters = 600;

inline constexpr std::string_view k_import_progress_event = "data-import-progress";

// What the dialog offers first, before "All files".
extern const std::vector<std::string_view> k_data_pick_extensions;

struct DocumentPreview {
    // The largest page number among the pages that carry one.
    std::optional<std::uint32_t> pages;
    std::string unit;
    std::uint64_t chars = 0;
    std::uint64_t passages = 0;
    std::string snippet;

    bool operator==(const DocumentPreview&) const = default;
};

struct FilePreview {
    std::string token;
    std::string name;
    std::string kind;  // "table", "document" or "image"
    std::vector<store::SheetPreview> sheets;
    std::optional<DocumentPreview> document;
    std::optional<std::string> image;  // a data URL
    // Why the picture is not sent to be shown: its header asks for more than a view decodes.
    std::optional<std::string> image_note;
    std::optional<std::string> error;
};

// The payload of "data-import-progress".
struct ImportProgress {
    std::string token;
    std::uint64_t rows = 0;
};

void to_json(platform::Json& json, const DocumentPreview& preview);
void to_json(platform::Json& json, const FilePreview& preview);
void to_json(platform::Json& json, const ImportProgress& progress);

// Previews one file. It never fails: a problem of the file is the preview's `error`. Only a
// preview without an error registers its token.
FilePreview preview_file(const std::filesystem::path& path,
                         ::talvoria::data::PendingFiles& pending);

// Shows the open-file dialog and previews the first 25 files chosen, one after the other on one
// blocking task; a cancelled dialog answers an empty list.
Task<Result<std::vector<FilePreview>>> data_pick(shell::AppHandle& app,
                                                 ::talvoria::data::PendingFiles& pending);

// Previews the kept copy of a chat attachment.
Task<Result<FilePreview>> data_preview_attachment(attachments::KeptAttachments& kept,
                                                  ::talvoria::data::PendingFiles& pending,
                                                  std::string id, std::string name);

// Imports the previewed file into the dataset `into`, or into a new dataset named `name`, and
// answers the dataset as it now stands. The token is forgotten only when the import succeeded.
Task<Result<store::Dataset>> data_import(shell::AppHandle& app, DataDb& db,
                                         ::talvoria::data::PendingFiles& pending, std::string token,
                                         std::optional<std::int64_t> into, std::string name,
                                         std::vector<store::SheetChoice> sheets);

// Registers the three commands above.
void register_import_commands(CommandTable& table);

}  // namespace talvoria::commands::data
