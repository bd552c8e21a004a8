#pragma once

// One running copy per user, build and data folder: the first launch listens on a private socket;
// a later launch hands its command-line arguments to it and ends. Copies with different data
// folders (a test with its own HOME beside the user's copy) run side by side: they share no file.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvoria::shell {

class SingleInstance {
public:
    using OnSecondLaunch = std::function<void(std::vector<std::string> arguments)>;

    // Claims the instance for `app_id` and `data_folder`. When another copy already runs, sends
    // it `arguments` and answers null: this launch should end.
    static std::unique_ptr<SingleInstance> claim(std::string_view app_id,
                                                 const std::filesystem::path& data_folder,
                                                 const std::vector<std::string>& arguments);

    ~SingleInstance();

    // Starts listening on the GLib main context; `callback` runs on the main thread.
    void listen(OnSecondLaunch callback);

    struct Impl;

private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace talvoria::shell
