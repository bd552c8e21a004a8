#pragma once

// The handle of the one connection to "talvoria.db".
//
// `Db` holds the connection behind one lock. `with` is the common way to use it: it takes the
// lock, runs one store operation and words its failure for the page. An exception that escapes
// while the lock is held leaves the handle poisoned: the operation stopped at an unknown point,
// so from then on, until the program exits, every caller is answered "storage is unavailable"
// and the database is not touched again.

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/result.hpp"
#include "platform/sqlite.hpp"
#include "store/store.hpp"

namespace talvoria::store {

inline constexpr std::string_view k_storage_unavailable = "storage is unavailable";

// "storage error: {}" around the library's description of the error.
Error storage_error(const Error& database_error);

class Db {
public:
    // Milliseconds since 1970-01-01 UTC; tests fix it.
    using Clock = std::function<std::int64_t()>;

    explicit Db(platform::sqlite::Connection connection, Clock clock = store::now_millis)
        : m_connection(std::move(connection)), m_clock(std::move(clock)) {}
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // The held lock. Destroyed by an escaping exception, it poisons the handle.
    class [[nodiscard]] Access {
    public:
        Access(Access&& other) noexcept
            : m_db(std::exchange(other.m_db, nullptr)),
              m_lock(std::move(other.m_lock)),
              m_exceptions_at_entry(other.m_exceptions_at_entry) {}
        Access& operator=(Access&&) = delete;
        Access(const Access&) = delete;
        Access& operator=(const Access&) = delete;
        ~Access() {
            if (m_db != nullptr && m_lock.owns_lock() &&
                std::uncaught_exceptions() > m_exceptions_at_entry) {
                m_db->m_poisoned = true;
            }
        }

        platform::sqlite::Connection& connection() { return m_db->m_connection; }

    private:
        friend class Db;
        Access(Db& db, std::unique_lock<std::mutex> lock)
            : m_db(&db),
              m_lock(std::move(lock)),
              m_exceptions_at_entry(std::uncaught_exceptions()) {}

        Db* m_db;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_entry;
    };

    // Waits for the lock without a time limit; answers "storage is unavailable" once poisoned.
    // The caller words the connection's errors itself.
    Result<Access> access();

    // Runs one operation (a callable taking the connection and answering a Result) under the
    // lock. A returned error becomes "storage error: {}"; an exception poisons the handle and
    // continues outward as the failure of this call.
    template <typename Operation>
    auto with(Operation&& operation)
        -> Result<platform::sqlite::ResultValueOf<Operation&, platform::sqlite::Connection&>> {
        auto held = TRY(access());
        auto result = std::invoke(operation, held.connection());
        if (!result.ok())
            return storage_error(result.error());
        return result;
    }

    std::int64_t now() const { return m_clock(); }

private:
    std::mutex m_mutex;
    bool m_poisoned = false;  // guarded by m_mutex
    platform::sqlite::Connection m_connection;
    Clock m_clock;
};

}  // namespace talvoria::store
