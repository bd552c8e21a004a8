#pragma once

// The handle of the one connection to "talvoria.db".
//
// `Db` holds the connection behind one lock. `with` is the common way to use it: it takes the
// lock, runs one store operation and words its failure for the page. An exception that escapes
// while the lock is held leaves the handle poisoned: the operation stopped at an unknown point,
// so from then on, until the program exits, every caller is answered "storage is unavailable"
// and the database is not touched again.

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/guarded.hpp"
#include "platform/result.hpp"
#include "platform/sqlite.hpp"

// The clock's own header brings in the asynchronous runtime, which command modules keep out.
namespace talvoria::platform {
class Clock;
Clock& system_clock();
}  // namespace talvoria::platform

namespace talvoria::store {

inline constexpr std::string_view k_storage_unavailable = "storage is unavailable";

// "storage error: {}" around the library's description of the error.
Error storage_error(const Error& database_error);

class Db {
public:
    using Guard = platform::Guarded<platform::sqlite::Connection>;

    // `clock` dates what the commands write; it must outlive the handle.
    explicit Db(platform::sqlite::Connection connection,
                platform::Clock& clock = platform::system_clock());
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // The held lock, for a caller that words the connection's errors itself. Waits without a
    // time limit; answers "storage is unavailable" once poisoned.
    class [[nodiscard]] Access {
    public:
        explicit Access(Guard::Locked locked) : m_locked(std::move(locked)) {}
        platform::sqlite::Connection& connection() { return m_locked.value(); }

    private:
        Guard::Locked m_locked;
    };
    Result<Access> access();

    // Runs one operation (a callable taking the connection and answering a Result) under the
    // lock. A returned error becomes "storage error: {}"; an exception poisons the handle and
    // continues outward as the failure of this call.
    template <typename Operation>
    auto with(Operation&& operation)
        -> Result<platform::sqlite::ResultValueOf<Operation&, platform::sqlite::Connection&>> {
        using Value = platform::sqlite::ResultValueOf<Operation&, platform::sqlite::Connection&>;
        return m_connection.with([&](platform::sqlite::Connection& connection) -> Result<Value> {
            auto result = std::invoke(operation, connection);
            if (!result.ok())
                return storage_error(result.error());
            return result;
        });
    }

    // Milliseconds since 1970-01-01 UTC, read from the handle's clock.
    std::int64_t now() const;
    // The clock itself, for the ages of what the commands keep in memory.
    platform::Clock& clock() const { return m_clock; }

private:
    Guard m_connection;
    platform::Clock& m_clock;
};

}  // namespace talvoria::store
