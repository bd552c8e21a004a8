#pragma once

// Request cancellation. A long command (a chat answer, a connector's tool call, a project command)
// carries a request id made by the page; a separate short cancel command with the same id stops
// it, also when the cancel arrives before the long command has started. The registry and its
// flags live here, below every subsystem, because each subsystem with long commands watches them;
// the cancel commands themselves are in commands/cancel_commands.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/guarded.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

// The clock's own header brings in the asynchronous runtime, which command modules keep out.
namespace talvoria::platform {
class Clock;
Clock& system_clock();
using SteadyTime = std::chrono::steady_clock::time_point;

namespace detail {
struct FlagState;
}

// The receiving side of one request's cancel flag: a watched boolean, true once the request is
// cancelled, and closed when the request is finished (or registered again under the same id).
// Copies watch the same flag.
class CancelFlag {
public:
    explicit CancelFlag(std::shared_ptr<detail::FlagState> state);
    CancelFlag(const CancelFlag& other);
    CancelFlag& operator=(const CancelFlag& other);
    ~CancelFlag();

    bool cancelled() const;
    bool closed() const;

    // Blocks until the flag changes or closes after this receiver last looked, or until `timeout`
    // has passed. Answers whether it changed; either way the current state counts as seen.
    bool wait_changed(std::chrono::milliseconds timeout);

    // Ends a watch when destroyed.
    class Watch {
    public:
        Watch(std::shared_ptr<detail::FlagState> state, std::uint64_t id);
        Watch(Watch&& other) noexcept;
        Watch& operator=(Watch&&) = delete;
        ~Watch();

    private:
        std::shared_ptr<detail::FlagState> m_state;
        std::uint64_t m_id;
    };

    // Calls `wake` each time the flag turns true or closes. `wake` runs on the thread that
    // changed the flag, while the registry's lock is held: it must only hand the reaction to its
    // own task (post to an executor, cancel a timer) and must not touch the flag or the registry.
    [[nodiscard]] Watch on_change(std::function<void()> wake) const;

private:
    friend class ChatCancels;

    std::shared_ptr<detail::FlagState> m_state;
    std::uint64_t m_seen_version = 0;
};

// The registry of cancellable requests, keyed by the page's request id. One shared instance,
// created empty at setup.
class ChatCancels {
public:
    // `clock` dates early cancels; it must outlive the registry.
    explicit ChatCancels(Clock& clock = system_clock());
    ~ChatCancels();
    ChatCancels(const ChatCancels&) = delete;
    ChatCancels& operator=(const ChatCancels&) = delete;

    // Starts watching `request_id`. The flag starts true when a cancel for the id arrived first.
    // Registering an id that is running closes the earlier request's flag. Fails with "busy" when
    // an earlier operation failed half-way and the registry can no longer be trusted.
    Result<CancelFlag> register_request(const std::string& request_id);

    // Cancels the running request `request_id`, or remembers the cancel for a request that has
    // not registered yet.
    void cancel(const std::string& request_id);

    // Cancels every running request: at exit, so that a stream the server holds open (an answer
    // being written) ends instead of keeping the process alive.
    void cancel_all();

    // Forgets the running request `request_id` that `registration` (the flag `register_request`
    // answered, or a copy of it) belongs to, closing its flag. When the id has been registered
    // again since, the newer request keeps its registration: the page may reuse an id while the
    // earlier request is still winding down, and that request's end must not make the newer one
    // uncancellable.
    void done(const std::string& request_id, const CancelFlag& registration);

private:
    class Sender;
    struct Requests {
        std::unordered_map<std::string, std::unique_ptr<Sender>> running;
        std::unordered_map<std::string, SteadyTime> early;
    };

    Clock& m_clock;
    Guarded<Requests> m_requests;
};

// Ends once `flag` is cancelled, or closed because its request is no longer registered: the side
// of a race that stops a long command.
Task<void> until_stopped(CancelFlag flag);

}  // namespace talvoria::platform
