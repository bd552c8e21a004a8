#pragma once

// The knowledge base's commands that read documents back: `data_search` over the passages of
// documents and described pictures, and `data_read_document`, a document's passages in order, a
// page at a time. Each call opens its own read-only connection on the blocking pool, takes no
// lock and never touches the write connection, so an import in progress holds neither up.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/data_db.hpp"
#include "data/store_passages.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::commands::data {

using platform::Task;
using ::talvoria::data::DataDb;

// Terms after this many are ignored.
inline constexpr std::size_t k_max_search_terms = 32;
// The most hits one search answers, and the most passages one read of a document.
inline constexpr std::int64_t k_max_search_hits = 20;
inline constexpr std::int64_t k_max_read_passages = 40;

// A page of a document's passages and how many it has in all.
struct DocumentPart {
    std::vector<::talvoria::data::store::PassageHit> passages;
    std::int64_t total = 0;
};

void to_json(platform::Json& json, const DocumentPart& part);

// The passages holding any of the first 32 terms, in the datasets and documents named, best
// first; `limit` is held to 1 … 20. A missing `document_ids` names none.
Task<Result<std::vector<::talvoria::data::store::PassageHit>>> data_search(
    DataDb& db, std::vector<std::string> terms, std::vector<std::int64_t> dataset_ids,
    std::optional<std::vector<std::int64_t>> document_ids, std::int64_t limit);

// The document's passages after skipping `from` of them; `limit` is held to 1 … 40.
Task<Result<DocumentPart>> data_read_document(DataDb& db, std::int64_t document_id,
                                              std::int64_t from, std::int64_t limit);

// Registers the two commands above.
void register_passage_commands(CommandTable& table);

}  // namespace talvoria::commands::data
