#pragma once

// An application handle without a window, for tests and benchmarks. It keeps its folders under
// a given temporary folder and records, in send order, every event and channel message that
// would have gone to the page.
//
// The thread that creates it plays the event-loop thread. `run_on_main` called on that thread
// runs the work at once (as the real shell does); called on any other thread it queues the work
// until the owner thread calls `run_main_queue`.
//
// Addresses meant for the browser go to the test: to its browser function when it set one, and
// into a list it can read either way.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/app_handle.hpp"

namespace talvoria::shell {

struct EmittedEvent {
    std::string name;
    Json payload;
};

struct ChannelMessage {
    std::uint64_t channel_id;
    Json value;
};

class HeadlessApp final : public AppHandle {
public:
    // Folders: <root>/data (data and local data), <root>/data/logs, <root>/cache and
    // <root>/resources. None is created here.
    explicit HeadlessApp(const std::filesystem::path& root);
    // Stops a platform::Runtime held in the state first, so that no task outlives the records.
    ~HeadlessApp() override;

    const Paths& paths() const override { return m_paths; }
    void emit(std::string_view event, Json payload) override;
    void channel_send(std::uint64_t channel_id, Json value) override;
    void run_on_main(std::function<void()> work) override;
    Status open_in_browser(const std::string& address) override;
    void present_main_window() override;

    // What opening an address in the browser does. It runs on the caller's thread (the blocking
    // pool) and must not wait for the application: a scripted browser runs on a thread of its
    // own. Without one, every address is taken.
    using Browser = std::function<Status(const std::string& address)>;
    void set_browser(Browser browser);
    std::vector<std::string> opened_addresses() const;
    // How often the window "main" was asked to come forward.
    int presented_count() const;

    // Hands every channel message to `listener`, on the sending thread, instead of recording it:
    // for benchmarks that send more than memory should hold. Set it before anything is sent.
    using ChannelListener = std::function<void(std::uint64_t channel_id, const Json& value)>;
    void set_channel_listener(ChannelListener listener);

    std::vector<EmittedEvent> events() const;
    std::vector<ChannelMessage> channel_messages() const;
    // The values sent through one channel, in order.
    std::vector<Json> channel_values(std::uint64_t channel_id) const;

    // Waits until at least `count` channel messages have been recorded or `limit` has passed;
    // answers whether they arrived. The limit only keeps a broken test from hanging.
    bool wait_for_channel_messages(std::size_t count, std::chrono::milliseconds limit) const;
    // The same for events.
    bool wait_for_events(std::size_t count, std::chrono::milliseconds limit) const;

    // Runs the work queued by other threads; call on the owner thread. Answers how many ran.
    std::size_t run_main_queue();

    bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

private:
    Paths m_paths;
    std::thread::id m_main_thread;

    mutable std::mutex m_records_mutex;
    mutable std::condition_variable m_recorded;
    std::vector<EmittedEvent> m_events;
    std::vector<ChannelMessage> m_channel_messages;
    Browser m_browser;
    ChannelListener m_channel_listener;
    std::vector<std::string> m_opened_addresses;
    int m_presented_count = 0;

    std::mutex m_queue_mutex;
    std::deque<std::function<void()>> m_main_queue;
};

}  // namespace talvoria::shell
