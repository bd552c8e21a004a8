// Delimited text files as users import them into the knowledge base: the bytes decoded, the
// delimiter sniffed and the lines split into cells, then the whole import preview on that sheet
// (header, total rows, each column typed from its cells) and every data cell converted to the SQL
// value of its column, with the column names made fit for SQL.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/cells.hpp"
#include "data/store_sheets.hpp"
#include "fuzz/fuzz_target.hpp"

TALVORIA_FUZZ_TARGET(table_text) {
    using namespace talvoria::data;
    std::vector<cells::Sheet> sheets;
    auto read = cells::read_text(std::string(reinterpret_cast<const char*>(data), size), "table");
    if (!read)
        return 0;
    sheets.push_back(std::move(read).value());
    (void)store::preview(sheets);

    const cells::Sheet& sheet = sheets.front();
    store::Shaped shaped = store::shape(sheet, std::nullopt);
    for (const auto& header : shaped.headers)
        (void)cells::sql_name(header);
    // Day first is what the preview decided; month first is the user's other choice.
    for (bool day_first : {true, false}) {
        std::vector<cells::Detected> detected = store::detect_columns(shaped, day_first);
        for (const cells::Row* row : shaped.rows) {
            for (std::size_t column = 0; column < detected.size() && column < row->size(); ++column)
                (void)cells::convert((*row)[column], detected[column]);
        }
    }
    return 0;
}
