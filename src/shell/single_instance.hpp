#pragma once

// One running copy per user, build and data folder: the first launch listens on a private socket;
// a later launch hands its command-line arguments to it and ends, when the copy that answers runs
// as the same user. Copies with different data
// folders (a test with its own HOME beside the user's copy) run side by side: they share no file.
//
// A launch's message is its arguments, one a line, then an empty line. The listener holds few
// connections at once, gives each a few seconds for its message, and lets a newcomer take the
// place of the oldest connection still without a complete message (platform/listener.hpp), so
// that no program can hold it busy or run the application out of descriptors through it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvoria::platform {
class Runtime;
}

namespace talvoria::shell {

// The arguments of a launch's message: its lines up to the first empty one, at most 64. None
// until that line has come: a connection that ends without it has said nothing.
std::optional<std::vector<std::string>> launch_arguments(std::string_view message);

class SingleInstance {
public:
    using OnSecondLaunch = std::function<void(std::vector<std::string> arguments)>;

    // Claims the instance for `app_id` and `data_folder`. When another copy already runs, sends
    // it `arguments` and answers null: this launch should end.
    static std::unique_ptr<SingleInstance> claim(std::string_view app_id,
                                                 const std::filesystem::path& data_folder,
                                                 const std::vector<std::string>& arguments);

    // The socket that the copy for `app_id` and `data_folder` listens on: a file in the user's
    // runtime folder when no other user can enter that folder, otherwise an abstract name (which
    // does not start with "/").
    static std::string socket_name(std::string_view app_id,
                                   const std::filesystem::path& data_folder);

    ~SingleInstance();

    // Starts listening on `runtime`; `callback` runs on the main thread. `connections` 0 takes the
    // listener's share of the descriptor limit.
    void listen(platform::Runtime& runtime, OnSecondLaunch callback, std::size_t connections = 0);

    struct Impl;

private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace talvoria::shell
