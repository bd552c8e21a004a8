#pragma once

// The folders of stored files: documents the assistant made and copies of attached files are kept
// at FOLDER/ID/NAME, one file per identifier folder. This module holds the rule for acceptable
// file names, the identifier check, and the two shared states that name those folders.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace talvoria::commands::documents {

// Whether `name` may be the name of a stored file: it ends in ".pdf", ".docx", ".xlsx", ".csv"
// or ".pptx" (in any letter case), is 1 to 120 bytes of UTF-8, does not begin with "." nor
// contain "..", and every character is a Unicode letter or number or one of " -_.,()&'+" and
// the em and en dashes. Anything that could act as a path, hide a file or confuse a shell or a
// file manager fails one of these.
bool valid_name(std::string_view name);

// Whether `id` names an identifier folder: exactly 24 hexadecimal digits, in either case.
bool valid_id(std::string_view id);

// The name of the folder that a well-formed id names: the id in lower case, the case ids are made
// in, so that one handed back in upper case still finds its folder. Nothing for a malformed id.
std::optional<std::string> folder_id(std::string_view id);

// The folder "documents" in the application data folder. It is made by the first stored
// document, not at start. Immutable after setup, so it needs no lock.
class DocumentsDir {
public:
    explicit DocumentsDir(std::filesystem::path folder) : m_folder(std::move(folder)) {}

    const std::filesystem::path& folder() const { return m_folder; }

    // documents/ID/NAME for a well-formed id (ID in lower case) and an acceptable name; "invalid
    // document" otherwise. The file need not exist.
    Result<std::filesystem::path> path(std::string_view id, std::string_view name) const;

    // `path`, and the file must be there: "That document is no longer on this computer".
    Result<std::filesystem::path> existing(std::string_view id, std::string_view name) const;

private:
    std::filesystem::path m_folder;
};

}  // namespace talvoria::commands::documents

namespace talvoria::commands::attachments {

// The folder "attachments" in the application data folder, where copies of attached office and
// PDF files are kept under the same layout and name rule as documents. Made by the first kept
// copy, not at start.
class KeptAttachments {
public:
    explicit KeptAttachments(std::filesystem::path folder) : m_folder(std::move(folder)) {}

    const std::filesystem::path& folder() const { return m_folder; }

private:
    std::filesystem::path m_folder;
};

}  // namespace talvoria::commands::attachments
