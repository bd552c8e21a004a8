// How the application and the query runner talk over the runner's pipes: the request on its
// standard input, the answer on its standard output. Both programs are built from the same source
// and run on the same machine, so numbers go in the machine's own byte order.
//
// A request is the database's path, the statement, the count and the names of the tables, then
// the row limit, the time limit in milliseconds and the byte bound. An answer is either 'E' and
// the error's sentence, or 'R', the count and the names of the columns, the count of rows, each
// row's values ('n' nothing, 'i' an integer, 'd' a number, 's' a text), then 1 or 0 for truncated
// and the milliseconds. A text is its length and its bytes.

#include <cstring>
#include <type_traits>
#include <utility>

#include "data/query.hpp"

namespace talvoria::data::query {

namespace {

constexpr std::string_view k_cut_short = "The query stopped unexpectedly: its answer was cut short";

// Collects small pieces and hands them on in large ones.
class AnswerWriter {
public:
    explicit AnswerWriter(std::function<void(std::string_view)> write)
        : m_write(std::move(write)) {}
    ~AnswerWriter() { flush(); }
    AnswerWriter(const AnswerWriter&) = delete;
    AnswerWriter& operator=(const AnswerWriter&) = delete;

    void byte(char tag) { m_pending.push_back(tag); }

    template <typename Number>
    void number(Number value) {
        static_assert(std::is_arithmetic_v<Number>);
        char bytes[sizeof(Number)];
        std::memcpy(bytes, &value, sizeof(Number));
        m_pending.append(bytes, sizeof(Number));
        if (m_pending.size() >= k_piece)
            flush();
    }

    void text(std::string_view value) {
        number<std::uint64_t>(value.size());
        if (value.size() >= k_piece) {
            flush();
            m_write(value);
            return;
        }
        m_pending.append(value);
        if (m_pending.size() >= k_piece)
            flush();
    }

    void flush() {
        if (!m_pending.empty())
            m_write(m_pending);
        m_pending.clear();
    }

private:
    static constexpr std::size_t k_piece = 64 * 1024;
    std::function<void(std::string_view)> m_write;
    std::string m_pending;
};

// Reads what the writer wrote; every read fails once the bytes run out.
class Reader {
public:
    explicit Reader(std::string_view bytes) : m_bytes(bytes) {}

    std::optional<char> byte() {
        if (m_bytes.empty())
            return std::nullopt;
        char tag = m_bytes.front();
        m_bytes.remove_prefix(1);
        return tag;
    }

    template <typename Number>
    std::optional<Number> number() {
        if (m_bytes.size() < sizeof(Number))
            return std::nullopt;
        Number value;
        std::memcpy(&value, m_bytes.data(), sizeof(Number));
        m_bytes.remove_prefix(sizeof(Number));
        return value;
    }

    std::optional<std::string> text() {
        auto size = number<std::uint64_t>();
        if (!size || *size > m_bytes.size())
            return std::nullopt;
        std::string value(m_bytes.substr(0, *size));
        m_bytes.remove_prefix(*size);
        return value;
    }

    bool at_end() const { return m_bytes.empty(); }
    std::size_t left() const { return m_bytes.size(); }

private:
    std::string_view m_bytes;
};

void encode_cell(AnswerWriter& writer, const Json& value) {
    if (value.is_string()) {
        writer.byte('s');
        writer.text(value.get_ref<const std::string&>());
    } else if (value.is_number_integer()) {
        writer.byte('i');
        writer.number(value.get<std::int64_t>());
    } else if (value.is_number()) {
        writer.byte('d');
        writer.number(value.get<double>());
    } else {
        writer.byte('n');
    }
}

std::optional<Json> decode_cell(Reader& reader) {
    auto tag = reader.byte();
    if (!tag)
        return std::nullopt;
    switch (*tag) {
        case 'n':
            return Json(nullptr);
        case 'i':
            if (auto value = reader.number<std::int64_t>())
                return Json(*value);
            return std::nullopt;
        case 'd':
            if (auto value = reader.number<double>())
                return Json(*value);
            return std::nullopt;
        case 's':
            if (auto value = reader.text())
                return Json(std::move(*value));
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

std::optional<QueryResult> decode_result(Reader& reader) {
    QueryResult result;
    auto columns = reader.number<std::uint64_t>();
    // Every count is checked against the bytes left, so damaged input never reserves much.
    if (!columns || *columns > reader.left())
        return std::nullopt;
    for (std::uint64_t index = 0; index < *columns; ++index) {
        auto name = reader.text();
        if (!name)
            return std::nullopt;
        result.columns.push_back(std::move(*name));
    }
    auto rows = reader.number<std::uint64_t>();
    // A row takes at least a byte, unless the statement has no columns.
    if (!rows || *rows > (*columns == 0 ? k_max_rows : reader.left()))
        return std::nullopt;
    result.rows.reserve(*rows);
    for (std::uint64_t row = 0; row < *rows; ++row) {
        std::vector<Json> values;
        values.reserve(*columns);
        for (std::uint64_t column = 0; column < *columns; ++column) {
            auto value = decode_cell(reader);
            if (!value)
                return std::nullopt;
            values.push_back(std::move(*value));
        }
        result.rows.push_back(std::move(values));
    }
    auto truncated = reader.byte();
    auto millis = reader.number<std::uint64_t>();
    if (!truncated || !millis || !reader.at_end())
        return std::nullopt;
    result.truncated = *truncated != 0;
    result.millis = *millis;
    return result;
}

}  // namespace

std::string encode_request(const RunnerRequest& request) {
    std::string bytes;
    {
        AnswerWriter writer([&bytes](std::string_view piece) { bytes.append(piece); });
        writer.text(request.database.string());
        writer.text(request.sql);
        writer.number<std::uint64_t>(request.table_names.size());
        for (const std::string& name : request.table_names)
            writer.text(name);
        writer.number(request.max_rows);
        writer.number<std::int64_t>(request.time_limit.count());
        writer.number(request.max_bytes);
    }
    return bytes;
}

Result<RunnerRequest> decode_request(std::string_view bytes) {
    Reader reader(bytes);
    RunnerRequest request;
    auto database = reader.text();
    auto sql = reader.text();
    auto names = reader.number<std::uint64_t>();
    if (!database || !sql || !names || *names > reader.left())
        return Error("the request was cut short");
    request.database = std::move(*database);
    request.sql = std::move(*sql);
    for (std::uint64_t index = 0; index < *names; ++index) {
        auto name = reader.text();
        if (!name)
            return Error("the request was cut short");
        request.table_names.push_back(std::move(*name));
    }
    auto max_rows = reader.number<std::uint64_t>();
    auto time_limit = reader.number<std::int64_t>();
    auto max_bytes = reader.number<std::uint64_t>();
    if (!max_rows || !time_limit || !max_bytes || !reader.at_end())
        return Error("the request was cut short");
    request.max_rows = *max_rows;
    request.time_limit = std::chrono::milliseconds(*time_limit);
    request.max_bytes = *max_bytes;
    return request;
}

void encode_answer(const Result<QueryResult>& answer,
                   const std::function<void(std::string_view)>& write) {
    AnswerWriter writer(write);
    if (!answer.ok()) {
        writer.byte('E');
        writer.text(answer.error().message);
        return;
    }
    writer.byte('R');
    writer.number<std::uint64_t>(answer->columns.size());
    for (const std::string& name : answer->columns)
        writer.text(name);
    writer.number<std::uint64_t>(answer->rows.size());
    for (const auto& row : answer->rows) {
        for (const Json& value : row)
            encode_cell(writer, value);
    }
    writer.byte(answer->truncated ? 1 : 0);
    writer.number(answer->millis);
}

Result<QueryResult> decode_answer(std::string_view bytes) {
    Reader reader(bytes);
    auto tag = reader.byte();
    if (tag == 'E') {
        auto sentence = reader.text();
        if (!sentence || !reader.at_end())
            return Error(std::string(k_cut_short));
        return Error(std::move(*sentence));
    }
    if (tag == 'R') {
        if (auto result = decode_result(reader))
            return std::move(*result);
    }
    return Error(std::string(k_cut_short));
}

}  // namespace talvoria::data::query
