#pragma once

// The knowledge base's catalogue commands: listing datasets, renaming them and keeping them on
// this computer, removing datasets, tables and documents (with the picture files their rows
// name), pinning and describing documents and columns, showing a stored picture, and forgetting
// previews the user dismissed.
//
// Only files in "data-files" whose stored name passes `valid_kept` are ever removed or read, so a
// damaged or foreign row can never point a command at another file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/data_commands.hpp"
#include "data/store.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::data {
class PendingFiles;
}  // namespace talvoria::data

namespace talvoria::commands::data {

inline constexpr std::size_t k_max_column_description_characters = 500;
inline constexpr std::size_t k_max_document_text_characters = 20'000;

// Whether `name` is the name of a picture kept in "data-files": 24 hexadecimal digits (either
// case), one full stop, and an extension of 1 to 5 ASCII letters or digits.
bool valid_kept(std::string_view name);

// Every dataset, most recently updated first.
Task<Result<std::vector<store::Dataset>>> data_list(DataDb& db);
// Renames a dataset to its cleaned name; an unknown id changes nothing.
Task<Status> data_rename(DataDb& db, std::int64_t id, std::string name);
Task<Status> data_local_only(DataDb& db, std::int64_t id, bool on);
// Removes the dataset's rows, then its picture files; a file already gone is no error.
Task<Status> data_delete(DataDb& db, std::int64_t id);
Task<Status> data_delete_table(DataDb& db, std::int64_t table_id);
// Removes the document's rows, then its picture file when it has one.
Task<Status> data_delete_document(DataDb& db, std::int64_t document_id);
Task<Status> data_document_pin(DataDb& db, std::int64_t document_id, bool on);
// Sets a picture's description, which also becomes its searchable text.
Task<Status> data_document_text(DataDb& db, std::int64_t document_id, std::string text);
// The stored picture as "data:{media type};base64,{bytes}".
Task<Result<std::string>> data_image(DataDb& db, std::int64_t document_id);
// Sets or (with nothing, or only white space) clears a column's description.
Task<Status> data_describe_column(DataDb& db, std::int64_t table_id, std::int64_t position,
                                  std::optional<std::string> description);
// Forgets the previews' tokens; unknown ones are ignored.
void data_pending_forget(::talvoria::data::PendingFiles& pending, std::vector<std::string> tokens);

// Registers the eleven commands above.
void register_catalogue_commands(CommandTable& table);

}  // namespace talvoria::commands::data
