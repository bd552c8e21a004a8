// The catalogue of the knowledge base: datasets read whole for the page, the removal of
// datasets, tables and documents, and the profiles of imported columns.

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "data/store.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace talvoria::data::store {

using platform::sqlite::Statement;
using platform::sqlite::Transaction;
using platform::sqlite::ValueType;

namespace {

// A text value in a column profile's list of frequent values is cut to this many characters.
constexpr std::size_t k_profile_text_characters = 60;
// A profile lists at most this many frequent values, and an integer column lists them only while
// it has fewer distinct values than this plus one: beyond that they say little.
constexpr std::int64_t k_profile_top_values = 12;
constexpr auto k_profile_top_listed = static_cast<std::size_t>(k_profile_top_values);

enum class ProfileShape { Numeric, Date, Text };

// Which figures describe a column of `kind`. A kind this version does not know is profiled as
// text, which fits any stored value.
ProfileShape profile_shape(std::string_view kind) {
    if (kind == "integer" || kind == "number" || kind == "money" || kind == "percent")
        return ProfileShape::Numeric;
    if (kind == "date" || kind == "datetime")
        return ProfileShape::Date;
    return ProfileShape::Text;
}

// NULL as null, any number as a floating-point number; text or a blob fails with the reader's
// type message.
Result<Json> optional_real(const Statement& row, int index) {
    if (row.column_type(index) == ValueType::Null)
        return Json(nullptr);
    return Json(TRY(row.get<double>(index)));
}

Result<Json> optional_text(const Statement& row, int index) {
    if (row.column_type(index) == ValueType::Null)
        return Json(nullptr);
    return Json(TRY(row.get<std::string>(index)));
}

// A frequent value as the profile shows it: numbers as numbers, text cut short, anything else
// (a blob) as null.
Result<Json> profile_value(const Statement& row, int index) {
    switch (row.column_type(index)) {
        case ValueType::Integer:
            return Json(TRY(row.get<std::int64_t>(index)));
        case ValueType::Real:
            return Json(TRY(row.get<double>(index)));
        case ValueType::Text: {
            auto text = TRY(row.get<std::string>(index));
            return Json(std::string(platform::first_characters(text, k_profile_text_characters)));
        }
        case ValueType::Blob:
        case ValueType::Null:
            break;
    }
    return Json(nullptr);
}

struct ProfiledColumn {
    std::int64_t position = 0;
    std::string sql_name;
    std::string kind;
};

// The figures of one column that a scan of its table gives.
struct ScannedFigures {
    std::int64_t filled = 0;
    std::int64_t distinct = 0;
    // Numbers: min, max, mean, sum. Dates: min, max.
    std::vector<Json> bounds;
};

// What the shared scan reads of a column whose values were not counted: all its figures. The sum
// is TOTAL's, which adds every number as a real: SUM fails the whole statement once whole numbers
// overflow.
std::vector<std::string> scanned_aggregates(ProfileShape shape, const std::string& name) {
    std::vector<std::string> aggregates = {fmt::format("COUNT({})", name),
                                           fmt::format("COUNT(DISTINCT {})", name)};
    if (shape == ProfileShape::Numeric || shape == ProfileShape::Date) {
        aggregates.push_back(fmt::format("MIN({})", name));
        aggregates.push_back(fmt::format("MAX({})", name));
    }
    if (shape == ProfileShape::Numeric) {
        aggregates.push_back(fmt::format("AVG({})", name));
        aggregates.push_back(fmt::format("TOTAL({})", name));
    }
    return aggregates;
}

// A table's columns are counted and bounded in one scan of it per this many columns: SQLite reads
// the rows once for all their aggregates, and a statement stays well under its column limit.
constexpr std::size_t k_columns_per_scan = 64;

// The figures of one column: its counted values' when it has them, else those read from `row` from
// `at` on.
Result<ScannedFigures> column_figures(ProfileShape shape, const CountedValues* values,
                                      const Statement* row, int at) {
    ScannedFigures figures;
    if (values) {
        figures.filled = values->filled();
        figures.distinct = values->distinct();
        if (shape != ProfileShape::Text)
            figures.bounds = {values->bound(false), values->bound(true)};
        if (shape == ProfileShape::Numeric) {
            figures.bounds.push_back(values->mean());
            figures.bounds.push_back(values->total());
        }
        return figures;
    }
    figures.filled = TRY(row->get<std::int64_t>(at));
    figures.distinct = TRY(row->get<std::int64_t>(at + 1));
    const int bounds = shape == ProfileShape::Numeric ? 4 : shape == ProfileShape::Date ? 2 : 0;
    for (int bound = 0; bound < bounds; ++bound) {
        figures.bounds.push_back(TRY(shape == ProfileShape::Numeric
                                         ? optional_real(*row, at + 2 + bound)
                                         : optional_text(*row, at + 2 + bound)));
    }
    // TOTAL gives 0.0 for a column without numbers, where the sum is none.
    if (shape == ProfileShape::Numeric && figures.filled == 0)
        figures.bounds[3] = nullptr;
    return figures;
}

// The counts and bounds of `columns`, read in one scan of the table; a column whose values were
// counted (`counted`, by the same index) takes what it can from them.
Result<std::vector<ScannedFigures>> scan_figures(Connection& connection, const std::string& table,
                                                 std::span<const ProfiledColumn> columns,
                                                 std::span<const CountedValues* const> counted) {
    std::vector<std::string> aggregates;
    std::vector<int> starts;
    for (std::size_t index = 0; index < columns.size(); ++index) {
        starts.push_back(static_cast<int>(aggregates.size()));
        if (counted[index])
            continue;
        auto more =
            scanned_aggregates(profile_shape(columns[index].kind), quote(columns[index].sql_name));
        aggregates.insert(aggregates.end(), more.begin(), more.end());
    }
    auto figures_of = [&](const Statement* row) -> Result<std::vector<ScannedFigures>> {
        std::vector<ScannedFigures> figures;
        for (std::size_t index = 0; index < columns.size(); ++index)
            figures.push_back(TRY(column_figures(profile_shape(columns[index].kind), counted[index],
                                                 row, starts[index])));
        return figures;
    };
    // Columns whose values were all counted need no scan at all.
    if (aggregates.empty())
        return figures_of(nullptr);
    std::string sql = "SELECT ";
    for (const std::string& aggregate : aggregates)
        sql += (&aggregate == aggregates.data() ? "" : ", ") + aggregate;
    sql += fmt::format(" FROM {}", table);
    return connection.query_one(sql, [&](Statement& row) { return figures_of(&row); });
}

// The profile object of one column, its keys written in alphabetical order.
Result<Json> column_profile(Connection& connection, const std::string& table,
                            const ProfiledColumn& column, const ScannedFigures& figures,
                            const CountedValues* counted) {
    const ProfileShape shape = profile_shape(column.kind);
    Json profile = Json::object();
    profile["distinct"] = figures.distinct;
    profile["filled"] = figures.filled;
    if (shape == ProfileShape::Numeric) {
        profile["max"] = figures.bounds[1];
        profile["mean"] = figures.bounds[2];
        profile["min"] = figures.bounds[0];
        profile["sum"] = figures.bounds[3];
    } else if (shape == ProfileShape::Date) {
        profile["max"] = figures.bounds[1];
        profile["min"] = figures.bounds[0];
    }
    const bool lists_top =
        shape == ProfileShape::Text ||
        (column.kind == "integer" && figures.distinct < k_profile_top_values + 1);
    if (lists_top && counted) {
        profile["top"] = counted->profile_top()
                             ? *counted->profile_top()
                             : counted->top(k_profile_top_listed, k_profile_text_characters);
    } else if (lists_top) {
        const std::string name = quote(column.sql_name);
        auto top = TRY(connection.query_all(
            fmt::format("SELECT {0}, COUNT(*) AS n FROM {1} WHERE {0} IS NOT NULL GROUP BY {0} "
                        "ORDER BY n DESC LIMIT {2}",
                        name, table, k_profile_top_values),
            [](Statement& row) -> Result<Json> {
                return Json::array({TRY(profile_value(row, 0)), TRY(row.get<std::int64_t>(1))});
            }));
        profile["top"] = std::move(top);
    }
    return profile;
}

Result<ColumnInfo> column_row(const Statement& row) {
    ColumnInfo column;
    column.position = TRY(row.get<std::int64_t>(0));
    column.name = TRY(row.get<std::string>(1));
    column.label = TRY(row.get<std::string>(2));
    column.kind = TRY(row.get<std::string>(3));
    column.description = TRY(row.get<std::optional<std::string>>(4));
    column.unreadable = TRY(row.get<std::int64_t>(5));
    column.profile = json(TRY(row.get<std::string>(6)));
    return column;
}

Result<LinkInfo> link_row(const Statement& row) {
    return LinkInfo{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1)),
                    TRY(row.get<std::string>(2))};
}

Result<TableInfo> table_row(const Statement& row) {
    TableInfo table;
    table.id = TRY(row.get<std::int64_t>(0));
    table.name = TRY(row.get<std::string>(1));
    table.label = TRY(row.get<std::string>(2));
    table.source = TRY(row.get<std::string>(3));
    table.rows = TRY(row.get<std::int64_t>(4));
    table.skipped = TRY(row.get<std::int64_t>(5));
    return table;
}

Result<DocumentInfo> document_row(const Statement& row) {
    DocumentInfo document;
    document.id = TRY(row.get<std::int64_t>(0));
    document.name = TRY(row.get<std::string>(1));
    document.kind = TRY(row.get<std::string>(2));
    document.pages = TRY(row.get<std::optional<std::int64_t>>(3));
    document.unit = TRY(row.get<std::optional<std::string>>(4));
    document.chars = TRY(row.get<std::int64_t>(5));
    document.passages = TRY(row.get<std::int64_t>(6));
    document.described = TRY(row.get<bool>(7));
    document.preview = TRY(row.get<std::string>(8));
    document.created_at = TRY(row.get<std::int64_t>(9));
    document.pinned = TRY(row.get<bool>(10));
    return document;
}

Result<std::string> text_column(Statement& row) {
    return row.get<std::string>(0);
}

}  // namespace

Result<std::vector<Dataset>> datasets(Connection& connection) {
    auto ids =
        TRY(connection.query_all("SELECT id FROM x_datasets ORDER BY updated_at DESC, id DESC",
                                 [](Statement& row) { return row.get<std::int64_t>(0); }));
    std::vector<Dataset> listed;
    listed.reserve(ids.size());
    for (std::int64_t id : ids)
        listed.push_back(TRY(dataset(connection, id)));
    return listed;
}

Result<Dataset> dataset(Connection& connection, std::int64_t id) {
    auto found = TRY(connection.query_one(
        "SELECT id, name, local_only, version, created_at, updated_at FROM x_datasets "
        "WHERE id = ?1",
        [](Statement& row) -> Result<Dataset> {
            Dataset dataset;
            dataset.id = TRY(row.get<std::int64_t>(0));
            dataset.name = TRY(row.get<std::string>(1));
            dataset.local_only = TRY(row.get<bool>(2));
            dataset.version = TRY(row.get<std::int64_t>(3));
            dataset.created_at = TRY(row.get<std::int64_t>(4));
            dataset.updated_at = TRY(row.get<std::int64_t>(5));
            return dataset;
        },
        id));
    found.tables = TRY(
        connection.query_all("SELECT id, sql_name, label, source, row_count, skipped FROM x_tables "
                             "WHERE dataset_id = ?1 ORDER BY id",
                             table_row, id));
    for (TableInfo& table : found.tables) {
        table.columns = TRY(connection.query_all(
            "SELECT position, sql_name, label, kind, description, unreadable, profile "
            "FROM x_columns WHERE table_id = ?1 ORDER BY position",
            column_row, table.id));
        table.links = TRY(
            connection.query_all("SELECT l.column_name, t.sql_name, l.ref_column FROM x_links l "
                                 "JOIN x_tables t ON t.id = l.ref_table_id WHERE l.table_id = ?1 "
                                 "ORDER BY l.column_name",
                                 link_row, table.id));
    }
    found.notes = TRY(notes(connection, id));
    found.documents = TRY(connection.query_all(
        "SELECT d.id, d.name, d.kind, d.pages, d.unit, d.chars, "
        "(SELECT COUNT(*) FROM x_passages p WHERE p.document_id = d.id), d.described, "
        "COALESCE((SELECT substr(p.text, 1, 240) FROM x_passages p WHERE p.document_id = d.id "
        "ORDER BY p.position LIMIT 1), ''), d.created_at, d.pinned "
        "FROM x_documents d WHERE d.dataset_id = ?1 ORDER BY d.id",
        document_row, id));
    found.models = TRY(dataset_models(connection, id));
    return found;
}

Result<std::vector<std::string>> table_names(Connection& connection,
                                             std::span<const std::int64_t> dataset_ids) {
    std::vector<std::string> names;
    for (std::int64_t id : dataset_ids) {
        auto of_dataset = TRY(connection.query_all(
            "SELECT sql_name FROM x_tables WHERE dataset_id = ?1", text_column, id));
        names.insert(names.end(), std::make_move_iterator(of_dataset.begin()),
                     std::make_move_iterator(of_dataset.end()));
    }
    return names;
}

Result<std::vector<std::string>> scope_table_names(Connection& connection,
                                                   std::span<const std::int64_t> dataset_ids,
                                                   std::span<const std::int64_t> table_ids) {
    auto names = TRY(table_names(connection, dataset_ids));
    for (std::int64_t id : table_ids) {
        auto name = TRY(
            connection.query_all("SELECT sql_name FROM x_tables WHERE id = ?1", text_column, id));
        if (name.empty() || std::find(names.begin(), names.end(), name.front()) != names.end())
            continue;
        names.push_back(std::move(name.front()));
    }
    return names;
}

Result<std::vector<std::string>> delete_dataset(Connection& connection, std::int64_t id) {
    auto transaction = TRY(Transaction::begin(connection));
    // Data tables are tied to the catalogue by name only, so no cascade reaches them.
    const std::int64_t ids[] = {id};
    auto names = TRY(table_names(connection, ids));
    for (const std::string& name : names)
        TRY(connection.execute(fmt::format("DROP TABLE IF EXISTS {}", quote(name))));
    auto files = TRY(connection.query_all(
        "SELECT file FROM x_documents WHERE dataset_id = ?1 AND file IS NOT NULL", text_column,
        id));
    TRY(connection.execute("DELETE FROM x_datasets WHERE id = ?1", id));
    TRY(transaction.commit());
    return files;
}

Status delete_table(Connection& connection, const platform::Clock& clock, std::int64_t table_id) {
    auto transaction = TRY(Transaction::begin(connection));
    struct Owned {
        std::string sql_name;
        std::int64_t dataset_id = 0;
    };
    auto table = TRY(connection.query_one(
        "SELECT sql_name, dataset_id FROM x_tables WHERE id = ?1",
        [](Statement& row) -> Result<Owned> {
            return Owned{TRY(row.get<std::string>(0)), TRY(row.get<std::int64_t>(1))};
        },
        table_id));
    TRY(connection.execute(fmt::format("DROP TABLE IF EXISTS {}", quote(table.sql_name))));
    TRY(connection.execute("DELETE FROM x_tables WHERE id = ?1", table_id));
    TRY(connection.execute(
        "UPDATE x_datasets SET version = version + 1, updated_at = ?2 WHERE id = ?1",
        table.dataset_id, now_ms(clock)));
    return transaction.commit();
}

Result<std::optional<std::string>> delete_document(Connection& connection,
                                                   const platform::Clock& clock,
                                                   std::int64_t document_id) {
    auto transaction = TRY(Transaction::begin(connection));
    auto file = TRY(connection.query_value<std::optional<std::string>>(
        "SELECT file FROM x_documents WHERE id = ?1", document_id));
    // The dataset is found through the document's row, so its version moves before the row goes.
    TRY(
        connection.execute("UPDATE x_datasets SET version = version + 1, updated_at = ?2 "
                           "WHERE id = (SELECT dataset_id FROM x_documents WHERE id = ?1)",
                           document_id, now_ms(clock)));
    TRY(connection.execute("DELETE FROM x_documents WHERE id = ?1", document_id));
    TRY(transaction.commit());
    return file;
}

Result<std::optional<std::string>> document_file(Connection& connection, std::int64_t document_id) {
    return connection.query_value<std::optional<std::string>>(
        "SELECT file FROM x_documents WHERE id = ?1", document_id);
}

// ---- counted values -----------------------------------------------------------------------------

CountedValues::CountedValues(std::string_view affinity)
    : m_affinity(affinity == "INTEGER" ? Affinity::Integer
                 : affinity == "REAL"  ? Affinity::Real
                                       : Affinity::Text) {}

void CountedValues::give_up() {
    m_given_up = true;
    m_integers = {};
    m_reals = {};
    m_texts = {};
}

void CountedValues::add(std::int64_t value) {
    // A REAL or TEXT column would store it in another form.
    if (m_affinity != Affinity::Integer)
        return give_up();
    if (m_given_up)
        return;
    m_integers.push_back(value);
    m_total += static_cast<double>(value);
}

void CountedValues::add(double value) {
    // SQLite stores a NaN as NULL.
    if (std::isnan(value))
        return;
    if (m_affinity == Affinity::Text)
        return give_up();
    if (m_given_up)
        return;
    if (m_affinity == Affinity::Integer) {
        // An INTEGER column stores a whole number within the integers' range as an integer.
        if (value > -9223372036854775808.0 && value < 9223372036854775808.0) {
            const auto whole = static_cast<std::int64_t>(value);
            if (static_cast<double>(whole) == value) {
                m_integers.push_back(whole);
                m_total += value;
                return;
            }
        }
    }
    // Zero and negative zero are one value.
    m_reals.push_back(value == 0 ? 0.0 : value);
    m_total += value;
}

void CountedValues::add(std::string_view value) {
    // An INTEGER or REAL column may store a text that reads as a number as that number.
    if (m_affinity != Affinity::Text)
        return give_up();
    if (!m_given_up)
        m_texts.emplace_back(value);
}

namespace {

// The number of different values of a list whose equal values stand next to each other.
template <typename T>
std::int64_t different(const std::vector<T>& sorted) {
    std::int64_t count = 0;
    for (std::size_t index = 0; index < sorted.size(); ++index)
        count += index == 0 || sorted[index] != sorted[index - 1] ? 1 : 0;
    return count;
}

// Each different value of a list whose equal values stand next to each other, with how often it
// occurs.
template <typename T, typename Take>
void each_run(const std::vector<T>& sorted, Take take) {
    for (std::size_t start = 0; start < sorted.size();) {
        std::size_t end = start + 1;
        while (end < sorted.size() && sorted[end] == sorted[start])
            ++end;
        take(sorted[start], static_cast<std::int64_t>(end - start));
        start = end;
    }
}

}  // namespace

std::int64_t CountedValues::filled() const {
    return static_cast<std::int64_t>(m_integers.size() + m_reals.size() + m_texts.size());
}

Json CountedValues::bound(bool greatest) const {
    // A column that counts its values holds texts only or numbers only.
    if (!m_texts.empty())
        return Json(greatest ? m_greatest_text : m_least_text);
    std::optional<long double> found;
    auto consider = [&](long double value) {
        if (!found || (greatest ? value > *found : value < *found))
            found = value;
    };
    if (!m_integers.empty())
        consider(static_cast<long double>(greatest ? m_integers.back() : m_integers.front()));
    if (!m_reals.empty())
        consider(static_cast<long double>(greatest ? m_reals.back() : m_reals.front()));
    return found ? Json(static_cast<double>(*found)) : Json(nullptr);
}

Json CountedValues::mean() const {
    const std::int64_t count = filled();
    return count == 0 ? Json(nullptr) : Json(m_total / static_cast<double>(count));
}

Json CountedValues::total() const {
    return filled() == 0 ? Json(nullptr) : Json(m_total);
}

namespace {

// The texts with equal ones next to each other, grouped by a hash of each: integers sort far
// faster than texts. Only texts of one hash are compared.
std::vector<std::string> grouped_texts(std::vector<std::string>& texts) {
    std::vector<std::pair<std::size_t, std::size_t>> order;
    order.reserve(texts.size());
    for (std::size_t index = 0; index < texts.size(); ++index)
        order.emplace_back(std::hash<std::string>{}(texts[index]), index);
    std::sort(order.begin(), order.end());
    std::vector<std::string> grouped;
    grouped.reserve(texts.size());
    for (std::size_t start = 0; start < order.size();) {
        std::size_t end = start + 1;
        while (end < order.size() && order[end].first == order[start].first)
            ++end;
        const auto first = static_cast<std::ptrdiff_t>(grouped.size());
        for (std::size_t index = start; index < end; ++index)
            grouped.push_back(std::move(texts[order[index].second]));
        std::sort(grouped.begin() + first, grouped.end());
        start = end;
    }
    return grouped;
}

}  // namespace

void CountedValues::settle() {
    std::sort(m_integers.begin(), m_integers.end());
    std::sort(m_reals.begin(), m_reals.end());
    if (!m_texts.empty()) {
        auto [least, greatest] = std::minmax_element(m_texts.begin(), m_texts.end());
        m_least_text = *least;
        m_greatest_text = *greatest;
    }
    m_texts = grouped_texts(m_texts);
    // An integer and a real of one column never hold the same number: an INTEGER column keeps the
    // whole reals as integers, and a REAL column holds reals only.
    m_distinct = different(m_integers) + different(m_reals) + different(m_texts);
    // Listed here, on the thread that counted the values, rather than while the import waits.
    if (m_affinity == Affinity::Text || m_distinct <= k_profile_top_values)
        m_profile_top = top(k_profile_top_listed, k_profile_text_characters);
}

Json CountedValues::top(std::size_t limit, std::size_t text_characters) const {
    struct Counted {
        const std::int64_t* integer = nullptr;
        const double* real = nullptr;
        const std::string* text = nullptr;
        std::int64_t count = 0;
    };
    std::vector<Counted> all;
    each_run(m_integers, [&](const std::int64_t& value, std::int64_t count) {
        all.push_back({&value, nullptr, nullptr, count});
    });
    each_run(m_reals, [&](const double& value, std::int64_t count) {
        all.push_back({nullptr, &value, nullptr, count});
    });
    each_run(m_texts, [&](const std::string& value, std::int64_t count) {
        all.push_back({nullptr, nullptr, &value, count});
    });
    // SQL's order of values: numbers by their value, then texts by their bytes. A long double
    // holds every integer and every double exactly.
    auto number = [](const Counted& entry) {
        return entry.integer ? static_cast<long double>(*entry.integer)
                             : static_cast<long double>(*entry.real);
    };
    auto before = [&](const Counted& left, const Counted& right) {
        if (left.count != right.count)
            return left.count > right.count;
        if ((left.text == nullptr) != (right.text == nullptr))
            return left.text != nullptr;
        if (left.text)
            return *left.text > *right.text;
        return number(left) > number(right);
    };
    const std::size_t kept = std::min(limit, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(kept), all.end(),
                      before);
    Json top = Json::array();
    for (std::size_t index = 0; index < kept; ++index) {
        const Counted& entry = all[index];
        Json value =
            entry.integer ? Json(*entry.integer)
            : entry.real
                ? Json(*entry.real)
                : Json(std::string(platform::first_characters(*entry.text, text_characters)));
        top.push_back(Json::array({std::move(value), entry.count}));
    }
    return top;
}

Status profile_table(Connection& connection, std::int64_t table_id,
                     std::span<const CountedValues> counted) {
    auto table = quote(TRY(connection.query_value<std::string>(
        "SELECT sql_name FROM x_tables WHERE id = ?1", table_id)));
    auto columns = TRY(connection.query_all(
        "SELECT position, sql_name, kind FROM x_columns WHERE table_id = ?1 ORDER BY position",
        [](Statement& row) -> Result<ProfiledColumn> {
            return ProfiledColumn{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1)),
                                  TRY(row.get<std::string>(2))};
        },
        table_id));
    for (std::size_t first = 0; first < columns.size(); first += k_columns_per_scan) {
        auto group = std::span<const ProfiledColumn>(columns).subspan(
            first, std::min(k_columns_per_scan, columns.size() - first));
        std::vector<const CountedValues*> group_counted;
        for (const ProfiledColumn& column : group) {
            const auto position = static_cast<std::size_t>(column.position);
            const bool usable = position < counted.size() && !counted[position].given_up() &&
                                (profile_shape(column.kind) != ProfileShape::Numeric ||
                                 counted[position].numeric());
            group_counted.push_back(usable ? &counted[position] : nullptr);
        }
        auto figures = TRY(scan_figures(connection, table, group, group_counted));
        for (std::size_t index = 0; index < group.size(); ++index) {
            auto profile = TRY(column_profile(connection, table, group[index], figures[index],
                                              group_counted[index]));
            TRY(connection.execute(
                "UPDATE x_columns SET profile = ?3 WHERE table_id = ?1 AND position = ?2", table_id,
                group[index].position, profile.dump()));
        }
    }
    return ok();
}

}  // namespace talvoria::data::store
