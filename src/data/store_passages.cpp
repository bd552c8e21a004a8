/*
 * Finds the passages that match a list of terms and reads a document's passages in order. A search
 * goes from the terms to one quoted FTS5 expression, then to rows ranked by bm25, from which weak
 * ones are dropped before the neighbours' text is added to the top few. Neighbours are looked up
 * by document and position, so the search carries each row's position along until they are read,
 * and then answers only the hits. Paging shares the hit type but neither ranks nor excerpts. The
 * functions keep no state between calls.
 */
#include "data/store_passages.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace talvoria::data::store {

namespace {

using platform::sqlite::Statement;

// Put on the outer side of every neighbour excerpt, in front of the text before a hit and behind
// the text after it, even when the neighbour is short enough to be shown whole.
constexpr std::string_view k_excerpt_ellipsis = "\u2026";

// The passage text counts fully; the document's name, indexed beside it, half.
constexpr std::string_view k_search_sql =
    "SELECT p.position, p.document_id, d.name, p.page, d.unit, p.text, "
    "bm25(x_passages_fts, 1.0, {}) FROM x_passages_fts f\n"
    "         JOIN x_passages p ON p.id = f.rowid JOIN x_documents d ON d.id = p.document_id\n"
    "         WHERE x_passages_fts MATCH ?1 AND (d.dataset_id IN ({}) OR d.id IN ({})) "
    "ORDER BY bm25(x_passages_fts, 1.0, {}) LIMIT ?2";
// Goes into the query twice, for the selected score and for the ordering. Both must use the same
// weight, because the cut of weak hits takes the first row as the one with the best score.
constexpr std::string_view k_context_weight = "0.5";

// The neighbour is found by its exact position, so this works only while a document's positions
// run on without gaps.
constexpr std::string_view k_neighbour_sql =
    "SELECT page, text FROM x_passages WHERE document_id = ?1 AND position = ?2";

constexpr std::string_view k_count_sql = "SELECT COUNT(*) FROM x_passages WHERE document_id = ?1";
// The parameters are numbered in the order they are bound (document, offset, limit), although
// LIMIT comes before OFFSET in the text.
constexpr std::string_view k_page_sql =
    "SELECT p.document_id, d.name, p.page, d.unit, p.text FROM x_passages p JOIN x_documents d "
    "ON d.id = p.document_id\n"
    "         WHERE p.document_id = ?1 ORDER BY p.position LIMIT ?3 OFFSET ?2";

// A search row before it is answered: the passage with its place in its document and its score
// (higher is better).
struct SearchRow {
    // Not part of the answer; it is needed to find the neighbours and to tell whether one of them
    // is a hit itself.
    std::int64_t position = 0;
    double score = 0;
    PassageHit hit;
};

// No ids give an empty string and so "IN ()", which SQLite accepts as a list that matches nothing;
// a search by datasets alone or by documents alone therefore needs no other query.
std::string search_id_list(std::span<const std::int64_t> ids) {
    return fmt::format("{}", fmt::join(ids, ","));
}

bool term_has_letter_or_digit(std::string_view text) {
    for (platform::Character character : platform::characters(text)) {
        if (platform::is_letter_or_digit(character.code_point))
            return true;
    }
    return false;
}

// Text of nothing but white space gives an empty view. The result points into `text` and lives no
// longer than it does.
std::string_view excerpt_without_leading_space(std::string_view text) {
    for (auto at = platform::characters(text).begin(); at != platform::characters(text).end();
         ++at) {
        if (!platform::is_white_space(at->code_point))
            return text.substr(at.offset());
    }
    return {};
}

// The byte offset where the last `count` characters of `text` begin.
std::size_t excerpt_tail_offset(std::string_view text, std::size_t count) {
    // Counts characters but answers bytes: with 1,000 characters and a count of 400, the offset is
    // the byte length of the first 600, so a multi-byte character is never split.
    std::size_t total = platform::count_characters(text);
    if (total <= count)
        return 0;
    return platform::first_characters(text, total - count).size();
}

// Whether the passage at `position` of the document is one of the first `count` kept hits.
bool among_kept_hits(std::span<const SearchRow> found, std::size_t count, std::int64_t document_id,
                     std::int64_t position) {
    // Keeps the end of the range inside the span when fewer hits were found than asked about.
    count = std::min(count, found.size());
    return std::any_of(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(count),
                       [&](const SearchRow& other) {
                           // Positions start again in each document, so the position alone would
                           // confuse passages of different documents.
                           return other.hit.document_id == document_id &&
                                  other.position == position;
                       });
}

struct NeighbourPassage {
    std::optional<std::int64_t> page;
    std::string text;
};

// Answers nothing when no passage has that position, as after the last one of a document. The
// statement is shared by all lookups of a search.
Result<std::optional<NeighbourPassage>> read_neighbour_passage(Statement& read,
                                                               std::int64_t document_id,
                                                               std::int64_t position) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before the bind.
    TRY(read.reset());
    TRY(read.bind_all(document_id, position));
    if (!TRY(read.step()))
        return std::optional<NeighbourPassage>();
    NeighbourPassage neighbour;
    neighbour.page = TRY(read.get<std::optional<std::int64_t>>(0));
    neighbour.text = TRY(read.get<std::string>(1));
    return std::optional<NeighbourPassage>(std::move(neighbour));
}

// "(page 4) " when the neighbour sits on a numbered page other than the hit's.
std::string neighbour_page_prefix(const PassageHit& hit, const NeighbourPassage& neighbour) {
    // A neighbour without a page number gets no prefix; one with a number gets it also when the
    // hit itself has none.
    if (neighbour.page && neighbour.page != hit.page)
        return fmt::format("(page {}) ", *neighbour.page);
    return {};
}

// Expects the hits best first and already rid of the weak ones, since a neighbour that is itself
// in `found` may be left out as shown elsewhere. With position 6 ranked before position 5 of the
// same document, 6 gets 5 as its text before and 7 after, while 5 gets 4 before and nothing after.
Status add_hit_neighbours(Statement& read, std::span<SearchRow> found) {
    const std::size_t shown = std::min(found.size(), k_hits_with_neighbours);
    for (std::size_t index = 0; index < shown; ++index) {
        PassageHit& hit = found[index].hit;
        const std::int64_t position = found[index].position;
        // A passage already shown as an earlier hit is not repeated; a later hit still serves as
        // the text before this one.
        if (position > 0 && !among_kept_hits(found, index, hit.document_id, position - 1)) {
            auto neighbour = TRY(read_neighbour_passage(read, hit.document_id, position - 1));
            if (neighbour) {
                hit.before = fmt::format("{}{}{}", neighbour_page_prefix(hit, *neighbour),
                                         k_excerpt_ellipsis, before_excerpt(neighbour->text));
            }
        }
        // Unlike the check above, this one looks at all hits, later ones included, so a following
        // passage that is a hit anywhere in the answer is not repeated.
        if (!among_kept_hits(found, found.size(), hit.document_id, position + 1)) {
            auto neighbour = TRY(read_neighbour_passage(read, hit.document_id, position + 1));
            if (neighbour) {
                hit.after = fmt::format("{}{}{}", neighbour_page_prefix(hit, *neighbour),
                                        after_excerpt(neighbour->text), k_excerpt_ellipsis);
            }
        }
    }
    return ok();
}

}  // namespace

void to_json(Json& json, const PassageHit& hit) {
    json = Json::object();
    json["documentId"] = hit.document_id;
    json["document"] = hit.document;
    json["page"] = hit.page;
    json["unit"] = hit.unit;
    json["text"] = hit.text;
    if (hit.before)
        json["before"] = *hit.before;
    if (hit.after)
        json["after"] = *hit.after;
}

// Quoting makes FTS5 read words such as AND or NOT and signs such as * as plain text. The terms
// `5" pipe`, `--` and `tax` give `"5  pipe" OR "tax"`: the quote became a space and the second
// term was dropped.
std::string match_expression(std::span<const std::string> terms) {
    std::string expression;
    for (const std::string& term : terms) {
        std::string phrase = term;
        // A double quote left inside would end the phrase early and could make the expression
        // invalid.
        std::replace(phrase.begin(), phrase.end(), '"', ' ');
        if (!term_has_letter_or_digit(phrase))
            continue;
        // Tests what has been written rather than the term's index, because the first terms may
        // have been skipped.
        if (!expression.empty())
            expression += " OR ";
        expression += '"';
        expression += phrase;
        expression += '"';
    }
    return expression;
}

std::string before_excerpt(std::string_view text) {
    if (platform::count_characters(text) <= k_before_characters)
        return std::string(text);
    std::string_view tail = text.substr(excerpt_tail_offset(text, k_before_characters));
    // Start at a line, else at a sentence, else at a word, so that the excerpt does not open in
    // the middle of one.
    if (auto line_feed = tail.find('\n'); line_feed != std::string_view::npos) {
        tail.remove_prefix(line_feed + 1);
    } else if (auto full_stop = tail.find(". "); full_stop != std::string_view::npos) {
        // Steps over the full stop only; the space behind it goes with the trimming at the end.
        tail.remove_prefix(full_stop + 1);
    } else {
        for (auto at = platform::characters(tail).begin(); at != platform::characters(tail).end();
             ++at) {
            if (platform::is_white_space(at->code_point)) {
                // The loop has to stop here, because its end is taken from `tail`, which has just
                // changed. Without any white space the tail stays whole.
                tail.remove_prefix(at.offset());
                break;
            }
        }
    }
    return std::string(excerpt_without_leading_space(tail));
}

std::string after_excerpt(std::string_view text) {
    if (platform::count_characters(text) <= k_after_characters)
        return std::string(text);
    std::string_view head = platform::first_characters(text, k_after_characters);
    // The head alone does not show whether its last word goes on, so that word is dropped even
    // when it ends exactly at the limit. Without white space the head is kept as cut.
    std::optional<std::size_t> last_space;
    for (auto at = platform::characters(head).begin(); at != platform::characters(head).end();
         ++at) {
        if (platform::is_white_space(at->code_point))
            last_space = at.offset();
    }
    if (last_space)
        head = head.substr(0, *last_space);
    return std::string(head);
}

Result<std::vector<PassageHit>> search_in(Connection& connection,
                                          std::span<const std::int64_t> dataset_ids,
                                          std::span<const std::int64_t> document_ids,
                                          std::span<const std::string> terms, std::int64_t limit) {
    const std::string expression = match_expression(terms);
    if (expression.empty() || (dataset_ids.empty() && document_ids.empty()))
        return std::vector<PassageHit>();

    // The ids are numbers written by us, never text from outside.
    const std::string sql = fmt::format(k_search_sql, k_context_weight, search_id_list(dataset_ids),
                                        search_id_list(document_ids), k_context_weight);
    auto search = TRY(connection.prepare(sql));
    // SQLite takes a negative LIMIT as no limit and 0 as no rows, so anything below 1 is raised to
    // 1.
    TRY(search.bind_all(expression, std::max<std::int64_t>(limit, 1)));
    std::vector<SearchRow> found;
    while (TRY(search.step())) {
        SearchRow row;
        row.position = TRY(search.get<std::int64_t>(0));
        row.hit.document_id = TRY(search.get<std::int64_t>(1));
        row.hit.document = TRY(search.get<std::string>(2));
        row.hit.page = TRY(search.get<std::optional<std::int64_t>>(3));
        row.hit.unit = TRY(search.get<std::optional<std::string>>(4));
        row.hit.text = TRY(search.get<std::string>(5));
        // bm25 gives better matches smaller, negative numbers; the sign is turned so that a higher
        // score is better and a share of the best can serve as a floor.
        row.score = -TRY(search.get<double>(6));
        found.push_back(std::move(row));
    }
    if (!found.empty()) {
        // The first row is the best one because of the query's ordering. With a best score of 8
        // the floor is 2, so 1.9 goes and 2 stays. This comes after the LIMIT, so fewer hits than
        // the limit may be answered although more passages match.
        const double floor = found.front().score * k_weak_hit_share;
        std::erase_if(found, [floor](const SearchRow& row) { return row.score < floor; });
    }

    auto read = TRY(connection.prepare(k_neighbour_sql));
    TRY(add_hit_neighbours(read, found));

    std::vector<PassageHit> hits;
    hits.reserve(found.size());
    for (SearchRow& row : found)
        hits.push_back(std::move(row.hit));
    return hits;
}

// The total is counted apart from the page, so it stays the same wherever the page starts. A start
// beyond the last passage gives an empty page with the full total.
Result<PassagePage> read_passages(Connection& connection, std::int64_t document_id,
                                  std::int64_t from, std::int64_t limit) {
    PassagePage page;
    page.total = TRY(connection.query_value<std::int64_t>(k_count_sql, document_id));
    page.passages = TRY(connection.query_all(
        k_page_sql,
        [](Statement& row) -> Result<PassageHit> {
            PassageHit hit;
            hit.document_id = TRY(row.get<std::int64_t>(0));
            hit.document = TRY(row.get<std::string>(1));
            hit.page = TRY(row.get<std::optional<std::int64_t>>(2));
            hit.unit = TRY(row.get<std::optional<std::string>>(3));
            hit.text = TRY(row.get<std::string>(4));
            return hit;
        },
        document_id, std::max<std::int64_t>(from, 0), limit));
    return page;
}

}  // namespace talvoria::data::store
