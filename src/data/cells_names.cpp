// The safe SQL names of imported tables and columns.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include <fmt/core.h>

#include "data/cells.hpp"
#include "platform/text.hpp"

namespace talvoria::data::cells {

using platform::trim_white_space;

namespace {

// SQLite's keywords less "always", "generated" and "materialized", which SQLite accepts as names.
const std::unordered_set<std::string_view>& reserved_sql_words() {
    // Built on the first call and shared by every later one. The views point at string literals,
    // which last as long as the program. Entries are lower case because the lookup is exact and
    // sql_name has already lowered the letters it tests.
    static const std::unordered_set<std::string_view> words = {
        "abort",
        "action",
        "add",
        "after",
        "all",
        "alter",
        "analyze",
        "and",
        "as",
        "asc",
        "attach",
        "autoincrement",
        "before",
        "begin",
        "between",
        "by",
        "cascade",
        "case",
        "cast",
        "check",
        "collate",
        "column",
        "commit",
        "conflict",
        "constraint",
        "create",
        "cross",
        "current",
        "current_date",
        "current_time",
        "current_timestamp",
        "database",
        "default",
        "deferrable",
        "deferred",
        "delete",
        "desc",
        "detach",
        "distinct",
        "do",
        "drop",
        "each",
        "else",
        "end",
        "escape",
        "except",
        "exclude",
        "exclusive",
        "exists",
        "explain",
        "fail",
        "filter",
        "first",
        "following",
        "for",
        "foreign",
        "from",
        "full",
        "glob",
        "group",
        "groups",
        "having",
        "if",
        "ignore",
        "immediate",
        "in",
        "index",
        "indexed",
        "initially",
        "inner",
        "insert",
        "instead",
        "intersect",
        "into",
        "is",
        "isnull",
        "join",
        "key",
        "last",
        "left",
        "like",
        "limit",
        "match",
        "natural",
        "no",
        "not",
        "nothing",
        "notnull",
        "null",
        "nulls",
        "of",
        "offset",
        "on",
        "or",
        "order",
        "others",
        "outer",
        "over",
        "partition",
        "plan",
        "pragma",
        "preceding",
        "primary",
        "query",
        "raise",
        "range",
        "recursive",
        "references",
        "regexp",
        "reindex",
        "release",
        "rename",
        "replace",
        "restrict",
        "returning",
        "right",
        "rollback",
        "row",
        "rows",
        "savepoint",
        "select",
        "set",
        "table",
        "temp",
        "temporary",
        "then",
        "ties",
        "to",
        "transaction",
        "trigger",
        "unbounded",
        "union",
        "unique",
        "update",
        "using",
        "vacuum",
        "values",
        "view",
        "virtual",
        "when",
        "where",
        "window",
        "with",
        "without",
    };
    return words;
}

}  // namespace

// Works in one pass over the characters, then fixes the ends, the beginning and keyword clashes in
// that order. Different texts can give the same name, such as "Net Sales" and "net-sales", so a
// caller that needs distinct names passes the result through unique_name.
std::string sql_name(std::string_view text) {
    std::string name;
    for (platform::Character character : platform::characters(trim_white_space(text))) {
        char32_t code = character.code_point;
        if (code >= U'A' && code <= U'Z') {
            name.push_back(static_cast<char>(code - U'A' + U'a'));
        } else if ((code >= U'a' && code <= U'z') || (code >= U'0' && code <= U'9')) {
            // A run of other characters, a written "_" included, becomes one "_": "Net  (Sales)"
            // gives "net_sales_" here, and "Größe" gives "gr_e". A leading mark also leaves a "_",
            // since an empty name does not end with one.
            name.push_back(static_cast<char>(code));
        } else if (!name.ends_with('_')) {
            name.push_back('_');
        }
    }
    // Nothing but "_", or nothing at all, is left when the text has no ASCII letter or digit.
    // Returning here also guarantees that the name below has a first character.
    std::size_t start = name.find_first_not_of('_');
    if (start == std::string::npos)
        return "field";
    name = name.substr(start, name.find_last_not_of('_') - start + 1);
    // "2024 Sales" becomes "c_2024_sales".
    if (name.front() >= '0' && name.front() <= '9')
        name.insert(0, "c_");
    // "X Axis" becomes "t_x_axis", which no longer begins with the reserved prefix.
    if (name.starts_with("sqlite_") || name.starts_with("x_"))
        name.insert(0, "t_");
    // Only a whole name counts as a keyword: "Order" becomes "order_", while "order_date" stays.
    // This comes after the trimming, which would take the added "_" away again.
    if (reserved_sql_words().contains(name))
        name.push_back('_');
    return name;
}

// Nothing is recorded here, so the caller must make `taken` know each returned name before asking
// for the next. With "amount" and "amount_2" taken, the answer is "amount_3".
std::string unique_name(std::string_view base, const std::function<bool(std::string_view)>& taken) {
    if (!taken(base))
        return std::string(base);
    // The search has no upper bound: it ends only when `taken` answers false.
    for (std::size_t suffix = 2;; ++suffix) {
        std::string candidate = fmt::format("{}_{}", base, suffix);
        if (!taken(candidate))
            return candidate;
    }
}

}  // namespace talvoria::data::cells
