#include "data/data_db.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvoria::data {

namespace {

using platform::sqlite::Connection;

// The schema, one step per entry, applied in order; a step is never changed once released, only
// followed by new ones. The knowledge base's tables arrive with its commands.
constexpr std::array<std::string_view, 0> k_schema_steps{};

// How long a statement waits for the write lock held by another connection.
constexpr std::chrono::milliseconds k_busy_timeout{5000};

}  // namespace

Error data_storage_error(const Error& database_error) {
    return fail("data storage error: {}", database_error.message);
}

Result<std::unique_ptr<DataDb>> DataDb::open(const std::filesystem::path& path) {
    platform::sqlite::OpenOptions options;
    options.access = platform::sqlite::Access::ReadWriteCreate;
    // The lock of DataDb serialises every use of the write connection.
    options.threading = platform::sqlite::Threading::MultiThread;
    options.busy_timeout = k_busy_timeout;
    auto connection = TRY(Connection::open(path, options));
    // Write-ahead logging lets the per-query readers run while a write is under way.
    TRY(connection.execute_batch("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"));
    TRY(migrate(connection));
    return std::unique_ptr<DataDb>(new DataDb(path, std::move(connection)));
}

DataDb::DataDb(std::filesystem::path path, Connection connection)
    : m_path(std::move(path)),
      m_files_folder(m_path.parent_path() / k_data_files_folder_name),
      m_connection(std::move(connection), std::string(k_data_storage_unavailable)) {}

Result<Connection> DataDb::open_reader() const {
    platform::sqlite::OpenOptions options;
    options.access = platform::sqlite::Access::ReadOnly;
    options.threading = platform::sqlite::Threading::MultiThread;
    options.busy_timeout = k_busy_timeout;
    return Connection::open(m_path, options);
}

Status migrate(Connection& connection) {
    return platform::sqlite::migrate(connection, k_schema_steps);
}

}  // namespace talvoria::data
