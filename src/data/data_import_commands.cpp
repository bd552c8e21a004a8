/*
 * Turns files that the user picks or has attached into previews, and a previewed file into rows of
 * a dataset. A preview reads the file according to its kind and registers the path, with what was
 * read, in `PendingFiles` under a random token; the import gets both back by that token. File
 * stamps tie the two halves together: a reading is kept only if the file held still meanwhile, and
 * is used again only if the file is still the same. Picking and importing do their file work on
 * the blocking pool, and rows are written under the lock of `DataDb`. A token is given up only
 * once its import has succeeded.
 */
#include "data/data_import_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "commands/registry.hpp"
#include "data/cells.hpp"
#include "data/docs.hpp"
#include "data/store_import.hpp"
#include "documents/documents_dir.hpp"
#include "documents/pending_files.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/picture.hpp"
#include "platform/text.hpp"
#include "shell/app_handle.hpp"
#include "shell/dialogs.hpp"

namespace talvoria::data {

// Answers nothing when `stat` fails, for example for a file that is gone. `stat` follows symbolic
// links, so the stamp is that of the file behind a link. Device and inode tell apart another file
// put under the same path; size and the two times show a rewrite in place. The change time also
// moves when a program sets the modification time back.
std::optional<FileStamp> FileStamp::of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    // Joins seconds and nanoseconds into one number, so that two writes within the same second
    // still differ: 2 s and 5 ns give 2'000'000'005. The cast comes before the multiplication so
    // that it is done in 64 bits.
    auto ns = [](const struct timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    return FileStamp{static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::uint64_t>(info.st_size), ns(info.st_mtim), ns(info.st_ctim)};
}

}  // namespace talvoria::data

namespace talvoria::commands::data {

// What the pick dialog offers. How a file is read is not decided here but by `docs::kind_of`, so
// an extension added to this list also needs a kind there.
const std::vector<std::string_view> k_data_pick_extensions = {
    "csv",  "tsv", "xlsx", "xlsm",     "xls",  "xlsb", "ods",  "pdf", "docx", "doc",
    "pptx", "txt", "md",   "markdown", "html", "htm",  "json", "xml", "log",  "rtf",
    "yaml", "yml", "png",  "jpg",      "jpeg", "gif",  "webp", "bmp"};

namespace {

namespace fs = std::filesystem;
namespace cells = ::talvoria::data::cells;
namespace docs = ::talvoria::data::docs;
using platform::sqlite::Connection;
using ::talvoria::data::FileStamp;
using ::talvoria::data::PendingFiles;
using ::talvoria::data::PreviewRead;

constexpr std::uint64_t k_bytes_per_mib = 1024 * 1024;
// Answered when an import's token is unknown, as it is after the file has been imported once.
constexpr std::string_view k_pick_again = "Pick the file again";

// A path's last component as text; invalid UTF-8 is replaced.
std::string file_name_of(const fs::path& path) {
    return platform::utf8_lossy(path.filename().native());
}

// A data URL, so that the page can show the picture without fetching the file. Base64 turns 3
// bytes into 4 characters, which makes the text about a third longer than the picture.
std::string picture_url(const fs::path& path, std::string_view bytes) {
    return fmt::format("data:{};base64,{}", docs::image_mime(path), platform::base64_encode(bytes));
}

// Previews a table file; answers its sheets for the import to use, unless the file changed while
// it was read.
std::shared_ptr<const PreviewRead> preview_table(const fs::path& path, FilePreview& preview) {
    // Taken before the reading: a change made while the file is read then shows as a difference
    // from the stamp taken afterwards. A stamp taken only at the end would vouch for sheets read
    // from the older content.
    auto stamp = FileStamp::of(path);
    auto sheets = cells::read_file(path);
    if (!sheets.ok()) {
        preview.error = std::move(sheets).error().message;
        return nullptr;
    }
    // Must come before the sheets are moved into the kept reading below.
    preview.sheets = store::preview(*sheets);
    // An empty `stamp` is tested by itself because two empty optionals compare equal. The preview
    // is still shown when nothing is kept; the import then reads the file itself.
    if (!stamp || FileStamp::of(path) != stamp)
        return nullptr;
    return std::make_shared<const PreviewRead>(
        PreviewRead{*stamp, std::move(*sheets), std::nullopt});
}

// Previews a document; answers what it read for the import to use, unless the file changed while
// it was read.
std::shared_ptr<const PreviewRead> preview_document(const fs::path& path, FilePreview& preview) {
    auto stamp = FileStamp::of(path);
    auto read = docs::read_document(path);
    if (!read.ok()) {
        preview.error = std::move(read).error().message;
        return nullptr;
    }
    DocumentPreview document;
    // Only the count is shown; the passages themselves are dropped here.
    document.passages = docs::passages(read->pages).size();
    std::string joined;
    for (const docs::Unit& unit : read->pages) {
        // Compares addresses, not contents, so that the line break goes between units and never
        // before the first, even when two units have the same text.
        if (&unit != &read->pages.front())
            joined += '\n';
        joined += unit.text;
        // Counts the text of the units without the line breaks added for the snippet: "ab" and
        // "cd" count 4 characters, though the joined text has 5.
        document.chars += platform::count_characters(unit.text);
        // Keeps the highest page number, not the number of units: units on pages 1, 1 and 3 give
        // 3. When no unit has a page number, `pages` stays empty and reaches the page as null.
        if (unit.page && (!document.pages || *unit.page > *document.pages))
            document.pages = unit.page;
    }
    document.snippet = std::string(platform::first_characters(joined, k_snippet_characters));
    document.unit = read->unit;
    preview.sheets = store::preview(read->tables);
    preview.document = std::move(document);
    if (!stamp || FileStamp::of(path) != stamp)
        return nullptr;
    // The document is moved out last, since the unit and the tables above are still taken from it.
    return std::make_shared<const PreviewRead>(PreviewRead{*stamp, {}, std::move(read).value()});
}

// Ends in one of three ways: an error, which keeps the picture from being imported; a picture or a
// note to show; or neither, when the picture is only too big to send inline or can't be read just
// now. The last two can still be imported.
void preview_picture(const fs::path& path, FilePreview& preview) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        preview.error = platform::describe_errno(errno);
        return;
    }
    // The size is judged from the file's status, so that a picture over a limit is never loaded.
    auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > k_max_picture_bytes) {
        preview.error = fmt::format("This picture is too big ({} MB); the limit is {} MB",
                                    size / k_bytes_per_mib, k_max_picture_bytes / k_bytes_per_mib);
        return;
    }
    if (size > k_max_inline_picture_bytes)
        return;
    // A picture that cannot be read now is only not shown; the import reads it again. One whose
    // header asks for more than a view decodes is imported all the same, and shown by its note.
    if (auto bytes = platform::read_whole_file(path, k_max_inline_picture_bytes); bytes.ok()) {
        if (auto refused = platform::check_picture(*bytes))
            preview.image_note = std::move(*refused);
        else
            preview.image = picture_url(path, *bytes);
    }
}

// Everything the blocking task needs to import one file.
struct ImportJob {
    // The job doesn't own `app` and `db`. `data_import` keeps the job in its own frame and waits
    // for the work to end, so both pointers need to hold only for that long.
    shell::AppHandle* app = nullptr;
    DataDb* db = nullptr;
    std::string token;
    store::ImportTarget target;
    std::string file_name;
    fs::path path;
    std::vector<store::SheetChoice> choices;
    // What the preview read, if kept.
    std::shared_ptr<const PreviewRead> read;
};

// Announces the rows written so far. It runs while the write connection's lock is held, so a
// failure to reach the page is dropped here: it must neither stop the import nor leave the
// connection poisoned.
store::ImportProgress progress_reporter(const ImportJob& job) {
    // Copies the pointer and the token instead of referring to `job`, so the callback doesn't
    // depend on how long the job lives.
    return [app = job.app, token = job.token](std::uint64_t rows) {
        try {
            app->emit(k_import_progress_event, platform::Json(ImportProgress{token, rows}));
        } catch (const std::exception&) {
        }
    };
}

Result<std::int64_t> import_table(const ImportJob& job) {
    // The preview's reading serves while the file is as it was then.
    std::vector<cells::Sheet> read_again;
    // Views either the kept reading, which `job.read` holds, or `read_again`. That vector is
    // declared outside the branch because the span is still used by the import below.
    std::span<const cells::Sheet> sheets;
    // A file that can no longer be examined gives an empty stamp, which never equals the kept one.
    // It is then read again, and the error of that reading is the answer.
    if (job.read && FileStamp::of(job.path) == job.read->stamp) {
        sheets = job.read->sheets;
    } else {
        read_again = TRY(cells::read_file(job.path));
        sheets = read_again;
    }
    auto progress = progress_reporter(job);
    // The file has been read by now, so the lock is held for the writing and not for the parsing.
    return job.db->with_own_errors([&](Connection& connection) {
        return store::import(connection, job.db->clock(), job.target, job.file_name, sheets,
                             job.choices, progress);
    });
}

Result<std::int64_t> import_document(const ImportJob& job) {
    // The preview's reading serves while the file is as it was then.
    std::optional<docs::ReadDocument> read_again;
    // A pointer lets both branches share the code below without copying the whole document.
    const docs::ReadDocument* read = nullptr;
    // `document` is empty in a reading made by the table preview, so it is tested before it is
    // used.
    if (job.read && job.read->document && FileStamp::of(job.path) == job.read->stamp) {
        read = &*job.read->document;
    } else {
        read_again = TRY(docs::read_document(job.path));
        read = &*read_again;
    }
    const docs::ReadDocument& document = *read;
    auto progress = progress_reporter(job);
    auto imported = TRY(job.db->with_own_errors([&](Connection& connection) {
        // Without choices, every table found in the document comes along as detected.
        std::vector<store::SheetChoice> defaults;
        // Three tables found give choices with the indexes 0, 1 and 2, and every other field at
        // its default. An empty list therefore can't mean "no tables" for a document.
        if (job.choices.empty()) {
            for (std::size_t index = 0; index < document.tables.size(); ++index) {
                store::SheetChoice choice;
                choice.index = index;
                defaults.push_back(std::move(choice));
            }
        }
        // Both branches name existing vectors, so the condition makes no temporary and the span
        // stays valid during the import.
        std::span<const store::SheetChoice> choices = job.choices.empty() ? defaults : job.choices;
        return store::import_document(connection, job.db->clock(), job.target, job.file_name,
                                      document, choices, progress);
    }));
    return imported.dataset_id;
}

// The name a picture is kept under: a fresh id and the picked file's extension in lower case.
std::string stored_picture_name(const fs::path& path) {
    // "Photo.JPG" gives ".jpg", then "jpg" once the dot is erased, and is kept as the fresh id
    // followed by ".jpg". The id keeps two pictures of the same name from overwriting each other.
    std::string extension = platform::ascii_lower(path.extension().native());
    if (!extension.empty())
        extension.erase(0, 1);
    return platform::random_id() + "." + extension;
}

// The copy is made before the row is written, so a row never names a picture that isn't there yet.
// In return, each way of failing after the copy has to remove it again.
Result<std::int64_t> import_picture(const ImportJob& job) {
    const fs::path& folder = job.db->files_folder();
    std::error_code error;
    // A folder that already exists is no error here, so this serves the first import and the later
    // ones alike.
    fs::create_directories(folder, error);
    if (error)
        return fail("Couldn't keep the picture: {}", error.message());
    const std::string stored = stored_picture_name(job.path);
    const fs::path kept = folder / stored;
    if (auto copied = platform::copy_file_atomic(job.path, kept); !copied.ok())
        return fail("Couldn't keep the picture: {}", copied.error().message);

    std::optional<Result<store::ImportedDocument>> imported;
    // An exception passes through `with_own_errors` after poisoning the lock. The copy is removed
    // on the way, and the exception goes on to `run_blocking_caught`, which answers its text as
    // the error. The removal uses an error code so that its own failure can't replace the first
    // one.
    try {
        imported.emplace(job.db->with_own_errors([&](Connection& connection) {
            return store::import_image(connection, job.db->clock(), job.target, job.file_name,
                                       stored);
        }));
    } catch (...) {
        std::error_code ignored;
        fs::remove(kept, ignored);
        throw;
    }
    if (!imported->ok()) {
        // No row names the copy, so nothing would ever remove it later.
        std::error_code ignored;
        fs::remove(kept, ignored);
        return std::move(*imported).error();
    }
    return (*imported)->dataset_id;
}

Result<std::int64_t> run_import(const ImportJob& job) {
    switch (docs::kind_of(job.path)) {
        case docs::FileKind::Table:
            return import_table(job);
        case docs::FileKind::Document:
            return import_document(job);
        case docs::FileKind::Image:
            return import_picture(job);
    }
    // Reached only by a value that is none of the three kinds.
    return Error("unknown kind of file");
}

// The name for a new dataset when the page gave none: the file's name without its last
// extension.
std::string fallback_dataset_name(const fs::path& path) {
    // "sales.2024.csv" gives "sales.2024". A name such as ".csv" counts as having no extension and
    // is kept whole; only a path without a last component gives "My data".
    auto stem = path.filename().stem();
    if (stem.empty())
        return "My data";
    return platform::utf8_lossy(stem.native());
}

}  // namespace

void to_json(platform::Json& json, const DocumentPreview& preview) {
    json = platform::Json{{"pages", preview.pages ? platform::Json(*preview.pages) : nullptr},
                          {"unit", preview.unit},
                          {"chars", preview.chars},
                          {"passages", preview.passages},
                          {"snippet", preview.snippet}};
}

// Every key is always written, with null for what the preview lacks, so the page can tell the
// cases apart by value.
void to_json(platform::Json& json, const FilePreview& preview) {
    json = platform::Json{
        {"token", preview.token},
        {"name", preview.name},
        {"kind", preview.kind},
        {"sheets", preview.sheets},
        {"document", preview.document ? platform::Json(*preview.document) : nullptr},
        {"image", preview.image ? platform::Json(*preview.image) : nullptr},
        {"imageNote", preview.image_note ? platform::Json(*preview.image_note) : nullptr},
        {"error", preview.error ? platform::Json(*preview.error) : nullptr}};
}

// The token tells the page which of its files the rows belong to.
void to_json(platform::Json& json, const ImportProgress& progress) {
    json = platform::Json{{"token", progress.token}, {"rows", progress.rows}};
}

// Never fails as a call: a file that can't be read answers a preview with `error` set. Such a
// preview has a token too, but it isn't registered, so importing with it answers "Pick the file
// again".
FilePreview preview_file(const fs::path& path, PendingFiles& pending) {
    FilePreview preview;
    preview.name = file_name_of(path);
    preview.token = platform::random_id();
    auto kind = docs::kind_of(path);
    preview.kind = std::string(docs::kind_name(kind));
    std::shared_ptr<const PreviewRead> read;
    switch (kind) {
        case docs::FileKind::Table:
            read = preview_table(path, preview);
            break;
        case docs::FileKind::Document:
            read = preview_document(path, preview);
            break;
        case docs::FileKind::Image:
            preview_picture(path, preview);
            break;
    }
    // Drops whatever was filled in before the error, so that a preview shows either content or an
    // error.
    if (preview.error) {
        preview.sheets.clear();
        preview.document.reset();
        preview.image.reset();
    } else {
        // Worked out before the call, because `read` is moved away among its arguments. The file's
        // size stands for the size of the reading; it is 0 when nothing was kept, as for pictures.
        const std::uint64_t read_bytes = read ? read->stamp.size : 0;
        pending.insert(preview.token, path, std::move(read), read_bytes);
    }
    return preview;
}

Task<Result<std::vector<FilePreview>>> data_pick(shell::AppHandle& app, PendingFiles& pending) {
    auto asking = shell::pick_files(shell::file_dialogs(app),
                                    shell::data_pick_dialog(k_data_pick_extensions));
    // Empty when the dialog gave no choice; that is answered with an empty list and not as an
    // error.
    auto chosen = co_await std::move(asking);
    std::vector<fs::path> paths;
    if (chosen) {
        for (auto& path : *chosen) {
            // Counts the paths taken so far, so an entry without a path doesn't use up a place.
            if (paths.size() == k_max_picked_files)
                break;
            // The panel gives local files only; anything else arrives without a path.
            if (!path.empty())
                paths.push_back(std::move(path));
        }
    }
    if (paths.empty())
        co_return std::vector<FilePreview>();

    std::vector<FilePreview> previews;
    // The references point into this coroutine's frame, which stays in place while it is suspended
    // until the work is done.
    std::function<void()> work = [&paths, &previews, &pending] {
        for (const fs::path& path : paths)
            previews.push_back(preview_file(path, pending));
    };
    auto running = detail::run_blocking_caught(std::move(work));
    auto ran = co_await std::move(running);
    CO_TRY(std::move(ran));
    co_return previews;
}

Task<Result<FilePreview>> data_preview_attachment(attachments::KeptAttachments& kept,
                                                  PendingFiles& pending, std::string id,
                                                  std::string name) {
    // Both parts are checked before the path is built, since joining an absolute path with `/`
    // would discard the folder before it.
    auto folder = documents::folder_id(id);
    if (!folder || !documents::valid_name(name))
        co_return Error("invalid attachment");
    const fs::path path = kept.folder() / *folder / name;
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        co_return Error(
            "That attached file is no longer on this computer; add it from the Knowledge base "
            "page");
    }
    co_return preview_file(path, pending);
}

Task<Result<store::Dataset>> data_import(shell::AppHandle& app, DataDb& db, PendingFiles& pending,
                                         std::string token, std::optional<std::int64_t> into,
                                         std::string name, std::vector<store::SheetChoice> sheets) {
    auto path = pending.get(token);
    if (!path)
        co_return Error(std::string(k_pick_again));

    ImportJob job;
    job.app = &app;
    job.db = &db;
    job.token = token;
    job.target.into = into;
    // A name of nothing but white space cleans to nothing, so it falls back to the file's name
    // just as an empty one does.
    job.target.name = clean_name(name).value_or(fallback_dataset_name(*path));
    job.file_name = file_name_of(*path);
    job.path = *path;
    job.choices = std::move(sheets);
    job.read = pending.read_of(token);

    std::optional<Result<std::int64_t>> imported;
    std::function<void()> work = [&job, &imported] { imported.emplace(run_import(job)); };
    auto running = detail::run_blocking_caught(std::move(work));
    auto ran = co_await std::move(running);
    // The token stays after a failure, so that the user can try again.
    CO_TRY(std::move(ran));
    // Two layers of failure are opened in turn: `ran` carries the text of an exception, `imported`
    // the import's own error. `imported` is filled only if the work didn't throw, so `ran` must be
    // checked first.
    auto dataset_id = CO_TRY(std::move(*imported));

    // From here on the token is unknown, so sending the same import again can't add the data
    // twice.
    pending.remove(token);
    auto reading = with(db, [dataset_id](Connection& connection) {
        return store::dataset(connection, dataset_id);
    });
    co_return co_await std::move(reading);
}

// The sources after each function stand in the order of its parameters; a change to a signature
// needs the same change here. The quoted names are those the page sends its arguments under.
void register_import_commands(CommandTable& table) {
    table.add("data_pick", data_pick, app_handle(), state<PendingFiles>());
    table.add("data_preview_attachment", data_preview_attachment,
              state<attachments::KeptAttachments>(), state<PendingFiles>(), arg<std::string>("id"),
              arg<std::string>("name"));
    table.add("data_import", data_import, app_handle(), state<DataDb>(), state<PendingFiles>(),
              arg<std::string>("token"), arg<std::optional<std::int64_t>>("into"),
              arg<std::string>("name"), arg<std::vector<store::SheetChoice>>("sheets"));
}

}  // namespace talvoria::commands::data
