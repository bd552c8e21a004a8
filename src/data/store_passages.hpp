#pragma once

// Reading documents back out of the knowledge base, a piece of its store: full-text search over
// the passages of documents and described pictures, each of the best hits shown with the end of
// the passage before it and the start of the one after it, and a document read in order, a page
// of passages at a time.
//
// Both run on a read-only connection of their own (query::open_read_only), never on the write
// connection, so they see the last committed state and never wait for an import. They answer the
// database library's error unchanged; the command layer words it for the page.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"

namespace talvoria::data::store {

using platform::Json;
using platform::sqlite::Connection;

// How many of the best hits get their neighbours' text.
inline constexpr std::size_t k_hits_with_neighbours = 3;
// The most characters of the passage before a hit that are shown, and of the passage after it.
inline constexpr std::size_t k_before_characters = 400;
inline constexpr std::size_t k_after_characters = 700;
// A hit scoring below this share of the best hit's score is left out.
inline constexpr double k_weak_hit_share = 0.25;

// One passage as search and paging answer it. `before` and `after` only ever come with the first
// hits of a search; absent, they are left out of the JSON object rather than written as null.
struct PassageHit {
    std::int64_t document_id = 0;
    std::string document;  // the document's name
    std::optional<std::int64_t> page;
    std::optional<std::string> unit;  // "pages" or "slides"; nothing for a picture
    std::string text;
    std::optional<std::string> before;
    std::optional<std::string> after;

    bool operator==(const PassageHit&) const = default;
};

void to_json(Json& json, const PassageHit& hit);

// The full-text query for the terms: each term with its double quotes made spaces, kept only when
// it holds a letter or a digit, written as one quoted phrase; the phrases joined with " OR ".
// Empty when no term is kept.
std::string match_expression(std::span<const std::string> terms);

// What a hit shows of the passage before it: the text whole when it has at most 400 characters;
// otherwise its last 400, starting after the first line feed among them, or else after the first
// full stop followed by a space, or else at the first white space, without leading white space.
std::string before_excerpt(std::string_view text);

// What a hit shows of the passage after it: the text whole when it has at most 700 characters;
// otherwise its first 700, cut before the last white space among them when there is one.
std::string after_excerpt(std::string_view text);

// The passages of the given datasets' documents and of the given documents that hold any of the
// terms in their text or their document's name, best first, at most `limit` (at least one) of
// them and none scoring under a quarter of the best. The first three carry the text around them.
// Without a usable term, or without any id, answers nothing without reading the database.
Result<std::vector<PassageHit>> search_in(Connection& connection,
                                          std::span<const std::int64_t> dataset_ids,
                                          std::span<const std::int64_t> document_ids,
                                          std::span<const std::string> terms, std::int64_t limit);

struct PassagePage {
    std::vector<PassageHit> passages;  // in document order, without neighbours
    std::int64_t total = 0;            // the document's passages in all
};

// At most `limit` of the document's passages in order, after skipping `from` of them (a negative
// `from` skips none), and how many it has in all. An unknown document has none.
Result<PassagePage> read_passages(Connection& connection, std::int64_t document_id,
                                  std::int64_t from, std::int64_t limit);

}  // namespace talvoria::data::store
