#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"

namespace talvoria::platform {
namespace {

Task<void> count_owners(Runtime& runtime, std::shared_ptr<int> token,
                        std::promise<long>& owners_during_work) {
    auto task = runtime.blocking([token] { return token.use_count(); });
    owners_during_work.set_value(co_await std::move(task));
}

// The work's captures are released exactly once (g++ 12 used to release a closure made inside a
// co_await expression twice, leaving shared owners short by one).
TEST(RuntimeBlocking, ReleasesTheWorksCapturesOnce) {
    auto token = std::make_shared<int>(7);
    {
        Runtime runtime(2, 1);
        std::promise<long> owners;
        auto seen = owners.get_future();
        runtime.spawn(count_owners(runtime, token, owners));
        EXPECT_GE(seen.get(), 2);
        runtime.stop();
    }
    EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace talvoria::platform
