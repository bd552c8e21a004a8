#pragma once

// The knowledge base's database "data.sqlite": one write connection behind one lock, shared by
// every knowledge-base command, and read-only connections opened per query so that a long query
// never holds up a write. Imported files are kept in the folder "data-files" beside the database.

#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/result.hpp"
#include "platform/sqlite.hpp"

namespace talvoria::data {

inline constexpr const char* k_data_db_file_name = "data.sqlite";
inline constexpr const char* k_data_files_folder_name = "data-files";

class DataDb {
public:
    // Opens or creates the database at `path` and brings its schema up to date. A failure is the
    // library's own error text; start-up treats it as fatal.
    static Result<std::unique_ptr<DataDb>> open(const std::filesystem::path& path);

    DataDb(const DataDb&) = delete;
    DataDb& operator=(const DataDb&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // Where imported files are kept; created by the first import, not here.
    const std::filesystem::path& files_folder() const { return m_files_folder; }

    // Runs `work` with the write connection while holding the lock.
    template <typename Work>
    std::invoke_result_t<Work&, platform::sqlite::Connection&> with(Work&& work) {
        std::lock_guard lock(m_mutex);
        return work(m_connection);
    }

    // A new read-only connection to the database, for one query.
    Result<platform::sqlite::Connection> open_reader() const;

private:
    DataDb(std::filesystem::path path, platform::sqlite::Connection connection);

    std::filesystem::path m_path;
    std::filesystem::path m_files_folder;
    std::mutex m_mutex;
    platform::sqlite::Connection m_connection;
};

// Applies the schema steps that the database at `connection` has not had yet, one transaction
// each, counting them in `user_version`. A file of a newer schema is left unchanged.
Status migrate(platform::sqlite::Connection& connection);

}  // namespace talvoria::data
