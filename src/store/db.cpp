#include "store/db.hpp"

namespace talvoria::store {

Error storage_error(const Error& database_error) {
    return fail("storage error: {}", database_error.message);
}

Result<Db::Access> Db::access() {
    std::unique_lock lock(m_mutex);
    if (m_poisoned)
        return Error(std::string(k_storage_unavailable));
    return Access(*this, std::move(lock));
}

}  // namespace talvoria::store
