#pragma once

// The application handle that commands and background work receive: the application's folders,
// its shared state, events to the page and per-call channels. The shell implements it over the
// real window; tests use the headless implementation, which records what was sent.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace talvoria::shell {

using Json = platform::Json;

class ChildViews;

// The user's home folder as the password database records it, or nothing when it has no entry
// (or an entry without an absolute home) for this process's user.
std::optional<std::filesystem::path> password_database_home();

// The resource folder of a program that runs from `program_folder`: share/talvoria under the
// prefix for the package's layout (the program in <prefix>/lib/talvoria), else the folder
// "resources" beside the program, where a build tree keeps it.
std::filesystem::path resource_folder(const std::filesystem::path& program_folder);

// The application's folders (XDG on Linux). `resources` holds the files shipped with the program.
struct Paths {
    std::filesystem::path app_data;        // $XDG_DATA_HOME/<app id>
    std::filesystem::path app_local_data;  // the same folder on Linux
    std::filesystem::path app_log;         // $XDG_DATA_HOME/<app id>/logs
    std::filesystem::path app_cache;       // $XDG_CACHE_HOME/<app id>
    std::filesystem::path resources;       // see resource_folder

    using HomeLookup = std::optional<std::filesystem::path> (*)();

    // Resolves the folders from the XDG variables of this process's environment and the home
    // folder: HOME, or when it is unset the password database (`password_home`). Fails when
    // neither the environment nor the password database gives the data folder a place.
    static Result<Paths> from_environment(std::string_view app_id,
                                          HomeLookup password_home = password_database_home);
};

// One shared instance per type, created at setup and borrowed by commands until exit.
class StateRegistry {
public:
    template <typename T>
    T& manage(std::shared_ptr<T> instance) {
        std::lock_guard lock(m_mutex);
        auto [entry, inserted] = m_instances.try_emplace(std::type_index(typeid(T)), instance);
        return *std::static_pointer_cast<T>(entry->second);
    }

    template <typename T, typename... Args>
    T& emplace(Args&&... args) {
        return manage(std::make_shared<T>(std::forward<Args>(args)...));
    }

    // The instance of T, or null when setup has not created one.
    template <typename T>
    T* try_get() const {
        std::lock_guard lock(m_mutex);
        auto found = m_instances.find(std::type_index(typeid(T)));
        return found == m_instances.end() ? nullptr : static_cast<T*>(found->second.get());
    }

    void clear() {
        std::lock_guard lock(m_mutex);
        m_instances.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_instances;
};

// What a channel's sender meets when the page has not yet taken the last megabyte or so that the
// channel sent (the page is busy, or slower than the sender).
enum class Backlog {
    // The sender waits until the page has taken it, so everything sent arrives: answers being
    // written, terminals, progress. The event-loop thread never waits.
    Wait,
    // The sender goes on; what waits keeps its head and its latest tail, and a line saying how
    // many bytes were left out between them stands for the rest. For text only: a command's
    // output, whose answer keeps what matters of it anyway.
    Cut,
};

// Asked while a sender waits, every few milliseconds: true ends the wait (the request was
// cancelled, the producer is closing), and the value is queued all the same.
using StopWaiting = std::function<bool()>;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual const Paths& paths() const = 0;
    StateRegistry& state() { return m_state; }

    // Announces an event to the whole page. Callable from any thread; events and channel
    // messages reach the page in the order they were sent.
    virtual void emit(std::string_view event, Json payload) = 0;

    // Sends one value through the page's channel `channel_id`. Callable from any thread; meets a
    // lagging page with Backlog::Wait.
    virtual void channel_send(std::uint64_t channel_id, Json value) = 0;

    // The same with the sender's own way of meeting a lagging page. A handle without a page to
    // wait for sends at once.
    virtual void channel_send_paced(std::uint64_t channel_id, Json value, Backlog backlog,
                                    const StopWaiting& stop) {
        (void)backlog;
        (void)stop;
        channel_send(channel_id, std::move(value));
    }

    // Runs `work` on the event-loop thread (the GTK main thread in the real shell).
    virtual void run_on_main(std::function<void()> work) = 0;

    // The main window's child web views, or null when there is no window.
    virtual ChildViews* child_views() { return nullptr; }

    // Opens `address` in the desktop's default web browser and answers once the desktop has
    // taken it, or the desktop's reason for refusing. Blocking: call it on the blocking pool.
    // A handle without a desktop refuses.
    virtual Status open_in_browser(const std::string& address);

    // Brings the window "main" out of the minimized state and gives it the keyboard focus, as
    // after a request from outside the program. Callable from any thread; does nothing when there
    // is no window.
    virtual void present_main_window() {}

private:
    StateRegistry m_state;
};

// A per-call channel the page created; values sent through it arrive at the page in order.
class Channel {
public:
    Channel(AppHandle& app, std::uint64_t id) : m_app(&app), m_id(id) {}

    std::uint64_t id() const { return m_id; }
    // Waits while the page lags behind this channel (see Backlog::Wait).
    void send(Json value) const { m_app->channel_send(m_id, std::move(value)); }
    // The same, ending the wait as soon as `stop` answers true.
    void send(Json value, const StopWaiting& stop) const {
        m_app->channel_send_paced(m_id, std::move(value), Backlog::Wait, stop);
    }
    // Never waits: while the page lags, the middle of what waits for it is left out (see
    // Backlog::Cut).
    void send_cutting(std::string text) const {
        m_app->channel_send_paced(m_id, Json(std::move(text)), Backlog::Cut, {});
    }

private:
    AppHandle* m_app;
    std::uint64_t m_id;
};

}  // namespace talvoria::shell
