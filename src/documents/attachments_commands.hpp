#pragma once

// Attached files as commands and window drops see them: the folder of kept copies, the reading of
// a list of paths into attachments, and the three commands that attach files (the open panel,
// files sent from the phone) or read a kept copy back.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// The path names the file record module: "attachments.hpp" alone would be this header.
#include "commands/registry.hpp"
#include "documents/attachments.hpp"
#include "documents/documents_dir.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::platform {
class Runtime;
}
namespace talvoria::shell {
class AppHandle;
}
namespace talvoria::commands::attachments {

// At most this many paths of one list are read; the rest are left out.
inline constexpr std::size_t k_read_limit = 10;

// The extensions the open panel offers first, in the order it lists them.
extern const std::vector<std::string_view> k_pick_extensions;

// The folder "attachments" in the application data folder.
std::filesystem::path kept_dir(const shell::AppHandle& app);

// Copies the file at `source` to KEPT/ID/NAME under a fresh random id when the attachment was read
// without error, its extension is one an assistant may edit or import (csv, pdf, docx, xlsx,
// pptx) and its name is acceptable as a stored name; the copy's id becomes `file_id`. Anything
// else, a failed copy included, answers the attachment as it was.
talvoria::attachments::Attachment keep_copy(talvoria::attachments::Attachment attachment,
                                            const std::filesystem::path& source,
                                            const std::filesystem::path& kept_folder);

// Reads the first `k_read_limit` paths into attachments, in their order, on the runtime's blocking
// threads, keeping a copy of each file `keep_copy` accepts. A file that cannot be read still gives
// its entry, with `error` set; the whole answers an error only when the background work itself
// fails.
platform::Task<Result<std::vector<talvoria::attachments::Attachment>>> read_all(
    platform::Runtime& runtime, std::vector<std::filesystem::path> paths,
    std::filesystem::path kept_folder);

// A name the phone gave, made safe to write: only its last path segment, without white space at
// either end, leading dots or control characters, and at most 120 characters; "file" when nothing
// is left.
std::string phone_name(std::string_view name);

// One file sent from the phone: its name as the phone gave it and its bytes in standard Base64.
struct PhoneFile {
    std::string name;
    std::string data;
};
Result<PhoneFile> read_record(const platform::Json& value, std::type_identity<PhoneFile>);

// Shows the open panel for up to ten files and reads what the user chose; nothing when the panel
// was closed without a choice.
platform::Task<Result<std::vector<talvoria::attachments::Attachment>>> attachments_pick(
    KeptAttachments& kept, shell::AppHandle& app);

// Writes the phone's files to a private temporary folder, reads them like picked files and removes
// the folder again, whatever happened in between.
platform::Task<Result<std::vector<talvoria::attachments::Attachment>>> attachments_from_phone(
    KeptAttachments& kept, std::vector<PhoneFile> files);

// The bytes of a kept copy.
platform::Task<Result<std::vector<std::uint8_t>>> attachment_file(KeptAttachments& kept,
                                                                  std::string id, std::string name);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::attachments

// A member given twice is refused, as the reader's message says ("duplicate field `x`").
namespace talvoria::platform {
template <>
inline constexpr bool refuses_repeated_members<commands::attachments::PhoneFile> = true;
}  // namespace talvoria::platform
