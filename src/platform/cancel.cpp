#include "platform/cancel.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/clock.hpp"

namespace talvoria::platform {

namespace detail {

struct FlagState {
    std::mutex mutex;
    std::condition_variable changed;
    bool value = false;
    bool closed = false;
    // Counts every change, so that a receiver can tell whether it has seen the latest one.
    std::uint64_t version = 0;
    std::size_t receivers = 0;
    std::uint64_t next_watch = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> watches;

    // Applies a change under the flag's mutex and wakes every waiter. Answers false when the flag
    // is already closed.
    template <typename Change>
    bool update(Change change) {
        std::lock_guard lock(mutex);
        if (closed)
            return false;
        change();
        ++version;
        changed.notify_all();
        for (auto& [id, wake] : watches)
            wake();
        return true;
    }
};

}  // namespace detail

namespace {

constexpr std::chrono::seconds k_early_cancel_lifetime{60};

}  // namespace

// ---- CancelFlag ---------------------------------------------------------------------------------

CancelFlag::CancelFlag(std::shared_ptr<detail::FlagState> state) : m_state(std::move(state)) {
    std::lock_guard lock(m_state->mutex);
    ++m_state->receivers;
    m_seen_version = m_state->version;
}

CancelFlag::CancelFlag(const CancelFlag& other) : CancelFlag(other.m_state) {}

CancelFlag& CancelFlag::operator=(const CancelFlag& other) {
    if (this != &other) {
        CancelFlag copy(other);
        std::swap(m_state, copy.m_state);
        std::swap(m_seen_version, copy.m_seen_version);
    }
    return *this;
}

CancelFlag::~CancelFlag() {
    std::lock_guard lock(m_state->mutex);
    --m_state->receivers;
}

bool CancelFlag::cancelled() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->value;
}

bool CancelFlag::closed() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->closed;
}

bool CancelFlag::wait_changed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_state->mutex);
    bool changed = m_state->changed.wait_for(lock, timeout,
                                             [&] { return m_state->version != m_seen_version; });
    m_seen_version = m_state->version;
    return changed;
}

CancelFlag::Watch CancelFlag::on_change(std::function<void()> wake) const {
    std::lock_guard lock(m_state->mutex);
    auto id = m_state->next_watch++;
    m_state->watches.emplace_back(id, std::move(wake));
    return Watch(m_state, id);
}

CancelFlag::Watch::Watch(std::shared_ptr<detail::FlagState> state, std::uint64_t id)
    : m_state(std::move(state)), m_id(id) {}

CancelFlag::Watch::Watch(Watch&& other) noexcept
    : m_state(std::move(other.m_state)), m_id(other.m_id) {}

CancelFlag::Watch::~Watch() {
    if (!m_state)
        return;
    std::lock_guard lock(m_state->mutex);
    std::erase_if(m_state->watches, [&](const auto& watch) { return watch.first == m_id; });
}

// ---- ChatCancels --------------------------------------------------------------------------------

// The sending side of a flag, kept in the running map. Dropping it closes the flag.
class ChatCancels::Sender {
public:
    Sender(std::shared_ptr<detail::FlagState> state) : m_state(std::move(state)) {}
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
        m_state->update([&] { m_state->closed = true; });
    }

    // Sets the flag when someone still watches it; a flag nobody holds is left alone.
    void cancel() {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->receivers == 0)
                return;
        }
        m_state->update([&] { m_state->value = true; });
    }

    bool sends_to(const CancelFlag& receiver) const { return receiver.m_state == m_state; }

private:
    std::shared_ptr<detail::FlagState> m_state;
};

ChatCancels::ChatCancels(Clock& clock) : m_clock(clock), m_requests(Requests(), "busy") {}

ChatCancels::~ChatCancels() = default;

Result<CancelFlag> ChatCancels::register_request(const std::string& request_id) {
    return m_requests.with([&](Requests& requests) {
        bool cancelled_early = requests.early.erase(request_id) > 0;
        auto state = std::make_shared<detail::FlagState>();
        state->value = cancelled_early;
        CancelFlag receiver(state);
        // Replacing an earlier sender destroys it, which closes the earlier request's flag.
        requests.running.insert_or_assign(request_id, std::make_unique<Sender>(std::move(state)));
        return receiver;
    });
}

// A registry that can no longer be trusted is left alone: the cancel and the end of a request
// have nothing to report to their callers, so the refusal is dropped.

void ChatCancels::cancel(const std::string& request_id) {
    (void)m_requests.with([&](Requests& requests) {
        auto running = requests.running.find(request_id);
        if (running != requests.running.end()) {
            running->second->cancel();
            return;
        }
        auto now = m_clock.steady_now();
        std::erase_if(requests.early, [&](const auto& record) {
            auto age = std::chrono::duration_cast<std::chrono::seconds>(now - record.second);
            return age >= k_early_cancel_lifetime;
        });
        requests.early.insert_or_assign(request_id, now);
    });
}

void ChatCancels::cancel_all() {
    (void)m_requests.with([&](Requests& requests) {
        for (auto& [request_id, sender] : requests.running)
            sender->cancel();
    });
}

void ChatCancels::done(const std::string& request_id, const CancelFlag& registration) {
    (void)m_requests.with([&](Requests& requests) {
        auto running = requests.running.find(request_id);
        if (running != requests.running.end() && running->second->sends_to(registration))
            requests.running.erase(running);
    });
}

Task<void> until_stopped(CancelFlag flag) {
    struct Stop {
        std::mutex mutex;  // not Guarded: AsyncCondition waits on a bare mutex
        bool seen = false;
        AsyncCondition changed;
    };
    auto stop = std::make_shared<Stop>();
    // The watch comes first, so that a change between the look below and the wait is not missed.
    // It runs under the flag's own lock: it only notes the change for this task.
    auto watch = flag.on_change([stop] {
        std::lock_guard lock(stop->mutex);
        stop->seen = true;
        stop->changed.notify_all();
    });
    if (flag.cancelled() || flag.closed())
        co_return;
    co_await stop->changed.wait(stop->mutex, [&stop] { return stop->seen; });
}

}  // namespace talvoria::platform
