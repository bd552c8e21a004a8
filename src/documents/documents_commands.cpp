/*
 * Handles the commands that store, read, export, open, reveal, measure and delete the files of
 * chats. A stored document is reached again by the pair of id and name that storing it answers,
 * and DocumentsDir turns that pair into a path or refuses it. Reading, writing, copying and
 * removing run on the runtime's blocking pool while the coroutine waits, whereas the size lookup
 * and the open and reveal commands run directly in the call. Deleting a chat's files is best
 * effort and spares folders that still hold files waiting for import. The registration at the end
 * ties each handler to its command name and argument sources.
 */
#include "documents/documents_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "documents/pending_files.hpp"
#include "media/imagegen.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/url.hpp"
#include "shell/dialogs.hpp"
#include "shell/file_dialogs.hpp"
#include "shell/opener.hpp"

namespace talvoria::commands::documents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_save_failed = "Could not save the document: {}";

// The whole file. Answers the system's sentence on failure.
Result<Bytes> read_whole_file(const fs::path& file) {
    platform::FileDescriptor input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid())
        return Error(platform::describe_errno(errno));
    Bytes bytes;
    // The size is only a hint for reserving memory. If it can't be had, or the file grows or
    // shrinks meanwhile, the loop still reads until the end, because only a read of 0 bytes
    // finishes it.
    std::error_code size_error;
    auto size = fs::file_size(file, size_error);
    if (!size_error)
        bytes.reserve(size);
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        ssize_t count = ::read(input.get(), buffer, sizeof buffer);
        // A signal can interrupt a read before any byte arrives; that is no failure, so the read
        // is tried again.
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return Error(platform::describe_errno(errno));
        if (count == 0)
            return bytes;
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
}

// The text after the last "." of a stored name; valid names always have one.
std::string stored_extension(std::string_view name) {
    // For "report.tar.gz" this gives "gz". Without a dot, rfind gives npos, and npos + 1 wraps to
    // 0, so the whole name would come back.
    return std::string(name.substr(name.rfind('.') + 1));
}

// Removes a folder with everything in it on the blocking pool, ignoring any failure: a chat's
// files that cannot be removed now only take space, and the chat is gone either way.
platform::Task<void> remove_quietly(platform::Runtime& runtime, fs::path target) {
    try {
        // remove_all takes a single file as well as a folder, which chat_files_delete relies on
        // for images and videos. A path that doesn't exist counts as nothing removed, not as an
        // error.
        auto removing = runtime.blocking([target = std::move(target)] {
            std::error_code ignored;
            fs::remove_all(target, ignored);
        });
        co_await std::move(removing);
    } catch (const std::exception&) {
        // A failed background thread is one more failure to ignore.
    }
}

// Removes the folders one after another. The runtime, folder, ids and pending files are held by
// reference across each wait, so they must outlive the task.
platform::Task<void> remove_stored_folders(platform::Runtime& runtime, const fs::path& folder,
                                           const std::vector<std::string>& ids,
                                           const ::talvoria::data::PendingFiles& pending) {
    for (const auto& id : ids) {
        // An id that yields no folder name is skipped, so it is never joined to the parent folder,
        // and the remaining ids are still handled.
        auto folder_name = folder_id(id);
        if (!folder_name)
            continue;
        auto stored = folder / *folder_name;
        // A file in the folder still waits to be imported into the knowledge base; the import
        // reads it from here, so the folder stays for good.
        if (pending.holds_inside(stored))
            continue;
        auto removing = remove_quietly(runtime, std::move(stored));
        co_await std::move(removing);
    }
}

}  // namespace

void to_json(Json& out, const StoredDocument& stored) {
    out = Json{{"id", stored.id}, {"name", stored.name}, {"sizeBytes", stored.size_bytes}};
}

// Reads the four lists of ids. A list that isn't given becomes an empty one, so a chat without
// videos needs no "videos" key; a failure in reading one list fails the whole record.
Result<ChatFiles> read_record(const Json& value, std::type_identity<ChatFiles>) {
    auto fields = TRY(platform::JsonFields::of(value, "ChatFiles"));
    auto list = [&](std::string_view key) -> Result<std::vector<std::string>> {
        auto read = TRY(fields.optional<std::vector<std::string>>(key));
        return read.value_or(std::vector<std::string>());
    };
    ChatFiles files;
    files.documents = TRY(list("documents"));
    files.images = TRY(list("images"));
    files.attachments = TRY(list("attachments"));
    files.videos = TRY(list("videos"));
    return files;
}

platform::Task<Result<StoredDocument>> document_store(DocumentsDir& documents, RawRequest request) {
    // The registry's rule for this command has checked the header, the kind of body and its size.
    auto name = platform::percent_decode_lossy(request.headers.at("x-name"));
    auto id = platform::random_id();
    auto file = CO_TRY(documents.path(id, name));
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    // Taken before the bytes are moved into the task below; afterwards request.bytes could no
    // longer be relied on for its size.
    auto size = static_cast<std::uint64_t>(request.bytes.size());
    // The task owns its copy of the path and the bytes, since it runs on another thread. The
    // path's parent folder must exist before the file can be written.
    auto writing = runtime.blocking([file, bytes = std::move(request.bytes)]() -> Status {
        std::error_code error;
        fs::create_directories(file.parent_path(), error);
        if (error)
            return Error(error.message());
        auto written = platform::write_file(file, bytes, platform::ExistingFile::Replace, 0666);
        if (!written)
            return fail(k_save_failed, written.error().message);
        return ok();
    });
    auto written = co_await std::move(writing);
    CO_TRY(std::move(written));
    co_return StoredDocument{std::move(id), std::move(name), size};
}

platform::Task<Result<Bytes>> document_file(DocumentsDir& documents, std::string id,
                                            std::string name) {
    auto file = CO_TRY(documents.existing(id, name));
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto reading = runtime.blocking([file = std::move(file)] { return read_whole_file(file); });
    co_return co_await std::move(reading);
}

// Answers true once the copy is written and false when the dialog gives no path, so a cancelled
// save is not an error. The stored file is looked up first, so a missing document fails before the
// user is asked anything.
platform::Task<Result<bool>> document_save(DocumentsDir& documents, shell::AppHandle& app,
                                           std::string id, std::string name) {
    auto stored = CO_TRY(documents.existing(id, name));
    auto extension = stored_extension(name);
    auto asking = shell::save_file(shell::file_dialogs(app), shell::document_save_dialog(name));
    auto chosen = co_await std::move(asking);
    if (!chosen)
        co_return false;
    auto target = shell::with_extension(*chosen, extension);

    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    // The target can differ from the path the user picked once the extension is applied, and the
    // dialog could only ask about replacing the picked one. The check therefore compares both, and
    // runs here, just before the copy, so that a refusal leaves the target untouched.
    auto copying = runtime.blocking([stored, chosen = *chosen, target]() -> Status {
        if (auto refused = shell::unconfirmed_replacement(chosen, target))
            return fail(k_save_failed, *refused);
        auto copied = platform::copy_file_atomic(stored, target);
        if (!copied)
            return fail(k_save_failed, copied.error().message);
        return ok();
    });
    auto copied = co_await std::move(copying);
    CO_TRY(std::move(copied));
    co_return true;
}

Status document_open(DocumentsDir& documents, shell::AppHandle&, const std::string& id,
                     const std::string& name) {
    return shell::open_path(TRY(documents.existing(id, name)));
}

Status document_reveal(DocumentsDir& documents, shell::AppHandle&, const std::string& id,
                       const std::string& name) {
    return shell::reveal_path(TRY(documents.existing(id, name)));
}

// Answers nothing for a refused id or name, a missing file, something other than a regular file,
// or a failed size query; the caller can't tell these apart. An empty file still answers 0.
std::optional<std::uint64_t> document_size(DocumentsDir& documents, const std::string& id,
                                           const std::string& name) {
    auto file = documents.path(id, name);
    if (!file)
        return std::nullopt;
    std::error_code error;
    if (!fs::is_regular_file(*file, error))
        return std::nullopt;
    auto size = fs::file_size(*file, error);
    if (error)
        return std::nullopt;
    return static_cast<std::uint64_t>(size);
}

// Takes the lists by value, so the ids stay alive in the coroutine while each removal is awaited.
// It reports no removal failures. Images and videos are removed without asking the pending files;
// only document and attachment folders are checked against them.
platform::Task<void> chat_files_delete(imagegen::ImageEngine& images, DocumentsDir& documents,
                                       attachments::KeptAttachments& kept,
                                       ::talvoria::data::PendingFiles& pending, ChatFiles files) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    for (const auto& id : files.images) {
        if (auto file = images.image_path(id)) {
            auto removing = remove_quietly(runtime, std::move(*file));
            co_await std::move(removing);
        }
    }
    for (const auto& id : files.videos) {
        if (auto file = images.video_path(id)) {
            auto removing = remove_quietly(runtime, std::move(*file));
            co_await std::move(removing);
        }
    }
    auto removing_documents =
        remove_stored_folders(runtime, documents.folder(), files.documents, pending);
    co_await std::move(removing_documents);
    auto removing_attachments =
        remove_stored_folders(runtime, kept.folder(), files.attachments, pending);
    co_await std::move(removing_attachments);
}

// The sources after each handler follow the order of its parameters, so a changed signature needs
// the same change here. The quoted argument names are what callers must send.
void register_commands(CommandTable& table) {
    table.add("document_store", document_store, state<DocumentsDir>(), raw_request());
    table.add("document_file", document_file, state<DocumentsDir>(), arg<std::string>("id"),
              arg<std::string>("name"));
    table.add("document_save", document_save, state<DocumentsDir>(), app_handle(),
              arg<std::string>("id"), arg<std::string>("name"));
    table.add("document_open", document_open, state<DocumentsDir>(), app_handle(),
              arg<std::string>("id"), arg<std::string>("name"));
    table.add("document_reveal", document_reveal, state<DocumentsDir>(), app_handle(),
              arg<std::string>("id"), arg<std::string>("name"));
    table.add("document_size", document_size, state<DocumentsDir>(), arg<std::string>("id"),
              arg<std::string>("name"));
    table.add("chat_files_delete", chat_files_delete, state<imagegen::ImageEngine>(),
              state<DocumentsDir>(), state<attachments::KeptAttachments>(),
              state<::talvoria::data::PendingFiles>(), arg<ChatFiles>("files"));
}

}  // namespace talvoria::commands::documents
