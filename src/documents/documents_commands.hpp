#pragma once

// The documents folder's commands: storing a file the page made, reading it back, opening,
// revealing, measuring and saving it, and removing the files that deleted chats left on disk.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "documents/documents_dir.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::data {
class PendingFiles;
}
namespace talvoria::imagegen {
class ImageEngine;
}

namespace talvoria::commands::documents {

// What `document_store` answers: {id, name, sizeBytes}.
struct StoredDocument {
    std::string id;
    std::string name;  // the decoded name, as stored
    std::uint64_t size_bytes = 0;
};
void to_json(Json& out, const StoredDocument& stored);

// The files of deleted chats, by kind: {documents?, images?, attachments?, videos?}, each a list
// of ids; a list left out is empty.
struct ChatFiles {
    std::vector<std::string> documents;
    std::vector<std::string> images;
    std::vector<std::string> attachments;
    std::vector<std::string> videos;
};
Result<ChatFiles> read_record(const Json& value, std::type_identity<ChatFiles>);

// The largest stored body is held by the registry's raw-body rule for "document_store".

// Stores the body under a new id with the percent-decoded "x-name" as its name.
platform::Task<Result<StoredDocument>> document_store(DocumentsDir& documents, RawRequest request);
platform::Task<Result<Bytes>> document_file(DocumentsDir& documents, std::string id,
                                            std::string name);
// Copies the document where the user chooses in the save panel: true when copied, false when the
// panel was closed without a choice.
platform::Task<Result<bool>> document_save(DocumentsDir& documents, shell::AppHandle& app,
                                           std::string id, std::string name);
Status document_open(DocumentsDir& documents, shell::AppHandle& app, const std::string& id,
                     const std::string& name);
Status document_reveal(DocumentsDir& documents, shell::AppHandle& app, const std::string& id,
                       const std::string& name);
// The stored file's size, or nothing for anything that is not a stored document.
std::optional<std::uint64_t> document_size(DocumentsDir& documents, const std::string& id,
                                           const std::string& name);
// Removes the chats' pictures, videos, documents and kept attachments, one after another, sparing
// a document or attachment folder that still holds a file picked for import. Every failure is
// ignored: what cannot be removed now stays on disk.
platform::Task<void> chat_files_delete(imagegen::ImageEngine& images, DocumentsDir& documents,
                                       attachments::KeptAttachments& kept,
                                       ::talvoria::data::PendingFiles& pending, ChatFiles files);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::documents

// A member given twice is refused, as the reader's message says ("duplicate field `x`").
namespace talvoria::platform {
template <>
inline constexpr bool refuses_repeated_members<commands::documents::ChatFiles> = true;
}  // namespace talvoria::platform
