#pragma once

// The knowledge base's database "data.sqlite": one write connection behind one lock, shared by
// every knowledge-base command, and read-only connections opened per query so that a long query
// never holds up a write. Imported files are kept in the folder "data-files" beside the database.
//
// The write connection follows the rule of "talvoria.db" (store/db.hpp): an exception that
// escapes while the lock is held leaves it poisoned, and from then on every caller is answered
// "data storage is unavailable" without the database being touched again.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "platform/guarded.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"

// The clock's own header brings in the asynchronous runtime, which command modules keep out.
namespace talvoria::platform {
class Clock;
Clock& system_clock();
}  // namespace talvoria::platform

namespace talvoria::data {

inline constexpr const char* k_data_db_file_name = "data.sqlite";
inline constexpr const char* k_data_files_folder_name = "data-files";

inline constexpr std::string_view k_data_storage_unavailable = "data storage is unavailable";

// "data storage error: {}" around the library's description of the error.
Error data_storage_error(const Error& database_error);

class DataDb {
public:
    // Opens or creates the database at `path` and brings its schema up to date. A failure is the
    // library's own error text; start-up treats it as fatal. `clock` dates what the knowledge
    // base writes; it must outlive the handle.
    static Result<std::unique_ptr<DataDb>> open(const std::filesystem::path& path,
                                                platform::Clock& clock = platform::system_clock());

    DataDb(const DataDb&) = delete;
    DataDb& operator=(const DataDb&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Where imported files are kept; created by the first import, not here.
    const std::filesystem::path& files_folder() const { return m_files_folder; }
    const platform::Clock& clock() const { return m_clock; }

    // Runs one operation (a callable taking the write connection and answering a Result) under
    // the lock. A returned error becomes "data storage error: {}"; an exception poisons the
    // handle and continues outward as the failure of this call.
    template <typename Operation>
    auto with(Operation&& operation)
        -> Result<platform::sqlite::ResultValueOf<Operation&, platform::sqlite::Connection&>> {
        using Value = platform::sqlite::ResultValueOf<Operation&, platform::sqlite::Connection&>;
        return m_connection.with([&](platform::sqlite::Connection& connection) -> Result<Value> {
            auto result = std::invoke(operation, connection);
            if (!result.ok())
                return data_storage_error(result.error());
            return result;
        });
    }

    // Runs one operation under the lock like `with`, but answers the operation's own error
    // unchanged: for the imports, whose failures are already sentences for the user. A poisoned
    // lock still answers "data storage is unavailable".
    template <typename Operation>
    auto with_own_errors(Operation&& operation)
        -> Result<platform::sqlite::ResultValueOf<Operation&, platform::sqlite::Connection&>> {
        return m_connection.with(operation);
    }

    // A new read-only connection to the database, for one query.
    Result<platform::sqlite::Connection> open_reader() const;

private:
    DataDb(std::filesystem::path path, platform::sqlite::Connection connection,
           platform::Clock& clock);

    std::filesystem::path m_path;
    std::filesystem::path m_files_folder;
    platform::Guarded<platform::sqlite::Connection> m_connection;
    platform::Clock& m_clock;
};

// Applies the schema steps that the database at `connection` has not had yet, one transaction
// each, counting them in `user_version`. A file of a newer schema is left unchanged.
Status migrate(platform::sqlite::Connection& connection);

// Every schema step in order, for tests that build a file as an older version left it.
std::span<const std::string_view> schema_steps();

}  // namespace talvoria::data
