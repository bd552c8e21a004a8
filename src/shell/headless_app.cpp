/*
 * Stands in for a running application by recording what would go to the page, the browser and the
 * window, so that a caller can read it back or wait for it. The records share one mutex, and the
 * condition variable wakes the two waiting methods, which count the records again under that
 * mutex. Main-thread work has a queue and a mutex of its own, so queuing it never contends with
 * recording. The read methods hand out copies, which stay valid while other threads go on
 * recording.
 */
#include "shell/headless_app.hpp"

#include "platform/runtime.hpp"

namespace talvoria::shell {

HeadlessApp::HeadlessApp(const std::filesystem::path& root)
    : m_main_thread(std::this_thread::get_id()) {
    m_paths.app_data = root / "data";
    m_paths.app_local_data = m_paths.app_data;
    m_paths.app_log = m_paths.app_data / "logs";
    m_paths.app_cache = root / "cache";
    m_paths.resources = root / "resources";
}

HeadlessApp::~HeadlessApp() {
    // Tasks still running hold this handle; they must end before the records and the other
    // states go away.
    if (auto* runtime = state().try_get<platform::Runtime>())
        runtime->stop();
    // This class's members are destroyed before its base class, so a state that still emits from
    // its destructor has to go now, while the records and their mutex exist.
    state().clear();
}

void HeadlessApp::emit(std::string_view event, Json payload) {
    std::lock_guard lock(m_records_mutex);
    m_events.push_back({std::string(event), std::move(payload)});
    m_recorded.notify_all();
}

void HeadlessApp::channel_send(std::uint64_t channel_id, Json value) {
    std::lock_guard lock(m_records_mutex);
    if (m_channel_listener) {
        // Runs with the records mutex held, so calls from several threads come one at a time. The
        // listener must not call a method here that takes that mutex, because it is not recursive.
        // Messages handed over this way don't count for wait_for_channel_messages.
        m_channel_listener(channel_id, value);
        return;
    }
    m_channel_messages.push_back({channel_id, std::move(value)});
    m_recorded.notify_all();
}

void HeadlessApp::run_on_main(std::function<void()> work) {
    // Work given on the owner thread runs before this call returns, and so ahead of anything still
    // queued by other threads.
    if (on_main_thread()) {
        work();
        return;
    }
    std::lock_guard lock(m_queue_mutex);
    m_main_queue.push_back(std::move(work));
}

Status HeadlessApp::open_in_browser(const std::string& address) {
    Browser browser;
    {
        std::lock_guard lock(m_records_mutex);
        m_opened_addresses.push_back(address);
        // Copied so that the browser runs without the mutex and may itself use the records. The
        // address is already listed by then, even if the browser answers an error.
        browser = m_browser;
    }
    if (!browser)
        return ok();
    return browser(address);
}

void HeadlessApp::present_main_window() {
    std::lock_guard lock(m_records_mutex);
    ++m_presented_count;
    m_recorded.notify_all();
}

void HeadlessApp::set_channel_listener(ChannelListener listener) {
    std::lock_guard lock(m_records_mutex);
    m_channel_listener = std::move(listener);
}

void HeadlessApp::set_browser(Browser browser) {
    std::lock_guard lock(m_records_mutex);
    m_browser = std::move(browser);
}

std::vector<std::string> HeadlessApp::opened_addresses() const {
    std::lock_guard lock(m_records_mutex);
    return m_opened_addresses;
}

int HeadlessApp::presented_count() const {
    std::lock_guard lock(m_records_mutex);
    return m_presented_count;
}

std::vector<EmittedEvent> HeadlessApp::events() const {
    std::lock_guard lock(m_records_mutex);
    return m_events;
}

std::vector<ChannelMessage> HeadlessApp::channel_messages() const {
    std::lock_guard lock(m_records_mutex);
    return m_channel_messages;
}

std::vector<Json> HeadlessApp::channel_values(std::uint64_t channel_id) const {
    std::lock_guard lock(m_records_mutex);
    std::vector<Json> values;
    for (const auto& message : m_channel_messages) {
        if (message.channel_id == channel_id)
            values.push_back(message.value);
    }
    return values;
}

bool HeadlessApp::wait_for_channel_messages(std::size_t count,
                                            std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_records_mutex);
    // The condition is tested before the first wait and counts everything recorded since creation:
    // with 3 messages recorded, a wait for 3 returns at once and a wait for 5 needs two more.
    return m_recorded.wait_for(lock, limit, [&] { return m_channel_messages.size() >= count; });
}

bool HeadlessApp::wait_for_events(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_records_mutex);
    return m_recorded.wait_for(lock, limit, [&] { return m_events.size() >= count; });
}

std::size_t HeadlessApp::run_main_queue() {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(m_queue_mutex);
        // Taking the whole queue lets the work run without the mutex, so other threads can queue
        // meanwhile. What they add waits for the next call and is not in this count.
        work.swap(m_main_queue);
    }
    for (auto& item : work)
        item();
    return work.size();
}

}  // namespace talvoria::shell
