/*
 * Sets up the guarded connection with the sentence it answers once poisoned, and hands out the
 * lock and the time.
 */
#include "store/db.hpp"

#include <string>
#include <utility>

#include "platform/clock.hpp"

namespace talvoria::store {

Error storage_error(const Error& database_error) {
    return fail("storage error: {}", database_error.message);
}

Db::Db(platform::sqlite::Connection connection, platform::Clock& clock)
    : m_connection(std::move(connection), std::string(k_storage_unavailable)), m_clock(clock) {}

std::int64_t Db::now() const {
    return m_clock.now_ms();
}

Result<Db::Access> Db::access() {
    // A poisoned handle returns here; otherwise the lock moves into the Access object.
    auto locked = TRY(m_connection.lock());
    return Access(std::move(locked));
}

}  // namespace talvoria::store
