#include "platform/async.hpp"

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

namespace talvoria::platform {

namespace {

using ErrorCode = boost::system::error_code;
using Handler = asio::any_completion_handler<void(ErrorCode)>;

// A parked task and the executor it runs on.
struct Parked {
    asio::any_io_executor executor;
    Handler handler;
};

// Resumes a parked task on its own executor, never inside the caller (who may hold a lock).
void resume(Parked parked, ErrorCode error) {
    asio::post(parked.executor, [handler = std::move(parked.handler), error]() mutable {
        std::move(handler)(error);
    });
}

class ParkedTasks;

struct Waiter {
    std::uint64_t id;
    Parked parked;
};

// One condition's parked tasks. Guarded by the mutex the waiters passed to wait().
struct WaiterList {
    std::list<Waiter> parked;
    std::uint64_t next_id = 0;
    // The contexts whose tasks have parked here and that have not shut down yet.
    std::vector<ParkedTasks*> contexts;
};

// A parked task is held by its condition, not by its io_context. When a context shuts down it
// destroys its own pending operations, which ends the tasks waiting on them; a task parked on a
// condition would live on, and with it whatever its frame holds, often the condition's owner
// itself: a cycle that is never freed. This service gives the parked tasks of its context the
// same end as the others.
class ParkedTasks : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ParkedTasks(asio::execution_context& context) : service(context) {}

    // Called before the list's mutex is taken: the order of the two mutexes is always this
    // service's first.
    // False once the context has shut down.
    bool track(WaiterList& list, std::mutex& guard) {
        std::lock_guard lock(m_mutex);
        if (m_shut)
            return false;
        m_lists[&list] = &guard;
        return true;
    }

    void forget(WaiterList& list) {
        std::lock_guard lock(m_mutex);
        m_lists.erase(&list);
    }

private:
    void shutdown() override {
        std::vector<Parked> ended;
        {
            std::lock_guard lock(m_mutex);
            m_shut = true;
            for (auto& [list, guard] : m_lists) {
                std::lock_guard list_lock(*guard);
                for (auto waiter = list->parked.begin(); waiter != list->parked.end();) {
                    if (&asio::query(waiter->parked.executor, asio::execution::context) !=
                        &context()) {
                        ++waiter;
                        continue;
                    }
                    ended.push_back(std::move(waiter->parked));
                    waiter = list->parked.erase(waiter);
                }
                std::erase(list->contexts, this);
            }
            m_lists.clear();
        }
        // Outside the locks: ending a task runs its frame's destructors, which may destroy
        // conditions (and forget them here) or wake other tasks.
        ended.clear();
    }

    std::mutex m_mutex;
    bool m_shut = false;
    std::map<WaiterList*, std::mutex*> m_lists;
};

}  // namespace

struct AsyncCondition::Waiters : WaiterList {};

AsyncCondition::AsyncCondition() : m_waiters(std::make_unique<Waiters>()) {}

AsyncCondition::~AsyncCondition() {
    for (ParkedTasks* context : m_waiters->contexts)
        context->forget(*m_waiters);
}

Task<void> AsyncCondition::wait(std::mutex& mutex, std::function<bool()> ready) {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto& tasks = asio::use_service<ParkedTasks>(asio::query(executor, asio::execution::context));
    auto park = [this, &mutex, &ready, &executor, &tasks](auto completion) {
        Parked parked{executor, Handler(std::move(completion))};
        Waiters& waiters = *m_waiters;
        const bool tracked = tasks.track(waiters, mutex);
        std::unique_lock lock(mutex);
        if (tracked && std::ranges::find(waiters.contexts, &tasks) == waiters.contexts.end())
            waiters.contexts.push_back(&tasks);
        if (ready()) {
            lock.unlock();
            resume(std::move(parked), {});
            return;
        }
        std::uint64_t id = ++waiters.next_id;
        auto slot = asio::get_associated_cancellation_slot(parked.handler);
        waiters.parked.push_back({id, std::move(parked)});
        if (slot.is_connected()) {
            // The slot may fire after the waiter was already woken; the id tells.
            slot.assign([&waiters, &mutex, id](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none)
                    return;
                std::unique_lock lock(mutex);
                for (auto waiter = waiters.parked.begin(); waiter != waiters.parked.end();
                     ++waiter) {
                    if (waiter->id != id)
                        continue;
                    Parked cancelled = std::move(waiter->parked);
                    waiters.parked.erase(waiter);
                    lock.unlock();
                    resume(std::move(cancelled), asio::error::operation_aborted);
                    return;
                }
            });
        }
    };
    for (;;) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ErrorCode)>(
            park, asio::use_awaitable);
        // Woken by a notification: the state may have changed again since.
        std::lock_guard lock(mutex);
        if (ready())
            co_return;
    }
}

void AsyncCondition::notify_one() {
    if (m_waiters->parked.empty())
        return;
    Parked parked = std::move(m_waiters->parked.front().parked);
    m_waiters->parked.pop_front();
    resume(std::move(parked), {});
}

void AsyncCondition::notify_all() {
    std::list<Waiter> woken;
    woken.swap(m_waiters->parked);
    for (auto& waiter : woken)
        resume(std::move(waiter.parked), {});
}

}  // namespace talvoria::platform
