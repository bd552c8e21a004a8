#pragma once

// The phone bridge: the phone leaves requests with the account service's relay, this computer
// collects them, the page answers them line by line, and the lines go back to the relay for the
// phone. While the bridge is switched on, a long-polling loop fetches relayed requests and
// cancellations and hands them to the page ("bridge-request", "bridge-cancel"); one answer task per
// request gathers the page's lines and posts them, retrying a failed post a few times.
//
// The HTTP side lives in bridge.cpp; this header stays free of the HTTP library so that the
// command module can include it.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/account_access.hpp"
#include "platform/async.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::bridge {

inline constexpr std::string_view k_poll_path = "api/relay/next";
inline constexpr std::string_view k_reply_path = "api/relay/reply";
inline constexpr std::chrono::milliseconds k_poll_limit{40'000};
inline constexpr std::chrono::milliseconds k_reply_limit{120'000};

// ---- what the relay sends and answers -----------------------------------------------------------

// One relayed request: its id and whatever the phone asked, which only the page reads.
struct Request {
    std::string id;
    platform::Json body;
};

// The answer of a poll.
struct Work {
    std::vector<Request> requests;
    std::vector<std::string> cancelled;  // ids whose phone side gave up
};

// The relay's answer to a posted reply.
struct Reply {
    bool cancelled = false;
};

Result<Request> read_record(const platform::Json& value, std::type_identity<Request>);
Result<Work> read_record(const platform::Json& value, std::type_identity<Work>);
Result<Reply> read_record(const platform::Json& value, std::type_identity<Reply>);

// ---- the shared state ---------------------------------------------------------------------------

// The sending end of one request's answer lines. The channel closes when the last sender goes:
// when the request ends, or when a newer request with the same id takes its place.
class LineSender {
public:
    explicit LineSender(std::shared_ptr<platform::Queue<std::string>> lines)
        : m_lines(std::move(lines)) {}
    ~LineSender() { m_lines->close(); }
    LineSender(const LineSender&) = delete;
    LineSender& operator=(const LineSender&) = delete;

    void send(std::string line) { m_lines->push(std::move(line)); }

private:
    std::shared_ptr<platform::Queue<std::string>> m_lines;
};

using PendingMap = std::map<std::string, std::shared_ptr<LineSender>, std::less<>>;

// The switch the loop waits on: one writer, any number of waiting tasks. A task still waiting at
// exit is never resumed: the runtime that would run it is gone by then.
class Switch {
public:
    void set(bool on);
    // Resumes once the switch is on.
    platform::Task<void> wait_on();

private:
    std::mutex m_mutex;  // not Guarded: the condition the loop waits on waits on a bare mutex
    bool m_on = false;
    platform::AsyncCondition m_changed;
};

// The state the loop and the answer tasks share; they keep it alive after the application's
// registry lets go of the bridge.
struct BridgeShared {
    BridgeShared(platform::Clock& clock, account::KeychainRead read_secret)
        : clock(clock), read_secret(std::move(read_secret)) {}

    platform::Clock& clock;
    account::KeychainRead read_secret;
    Switch enabled;
    platform::Guarded<PendingMap, platform::AfterFailure::GoOn> pending;
};

class Bridge {
public:
    explicit Bridge(platform::Clock& clock = platform::system_clock(),
                    account::KeychainRead read_secret = account::read_keychain);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    const std::shared_ptr<BridgeShared>& shared() const { return m_shared; }

    void set_enabled(bool on) { m_shared->enabled.set(on); }
    // Passes a line to a pending request; an id that is not pending is ignored.
    void send(std::string_view id, std::string line);
    // Ends a pending request: its answer task then makes its last post. An unknown id is ignored.
    void end(std::string_view id);

private:
    std::shared_ptr<BridgeShared> m_shared;
};

// Subscribes to the switch and starts the relay loop on the application's runtime. Called once,
// right after the bridge is created; the loop runs until the program ends.
void start(shell::AppHandle& app);

}  // namespace talvoria::bridge
