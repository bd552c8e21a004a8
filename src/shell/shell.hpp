#pragma once

// The desktop shell: the window "main" with its web view, the embedded page on the app: scheme,
// commands on the ipc: scheme, and events and channel messages evaluated into the page.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/call.hpp"
#include "shell/context.hpp"

namespace talvoria::shell {

enum class Automation { Off, On };

struct ShellOptions {
    Automation automation = Automation::Off;
    std::vector<std::string> start_links;  // deep links given on the command line
};

// Routes a command call; answers false, leaving the responder pending, for an unknown name.
using CommandHandler = std::function<bool(AppHandle&, Call&)>;

// Receives the paths of files dropped on the page of the window "main", in the order of the drop.
using DropHandler = std::function<void(std::vector<std::filesystem::path> paths)>;

// The scheme that serves the embedded page, and the page's origin.
inline constexpr const char* k_page_scheme = "app";
inline constexpr const char* k_page_origin = "app://localhost";
inline constexpr const char* k_ipc_scheme = "ipc";

class Shell final : public AppHandle {
public:
    Shell(Context context, Paths paths, ShellOptions options);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    void set_command_handler(CommandHandler handler);
    // Set before the window is created. Without a handler, WebKit handles drops itself.
    void set_drop_handler(DropHandler handler);
    // Gives the page the global `name` with the text `value` before any of its scripts run. Set
    // before the window is created.
    void set_page_global(std::string name, std::string value);

    // Creates the window "main" and starts loading the page. Main thread only, after gtk_init.
    Status create_main_window();

    // Runs the event loop until quit() or the window closes; answers the exit code.
    int run_event_loop();
    void quit(int exit_code);
    bool restart_requested() const;
    // Ends the event loop so the program starts itself again after its exit sequence.
    void request_restart();

    const Context& context() const;
    const ShellOptions& options() const;

    // The GTK window and web view, as untyped pointers so this header stays free of GTK.
    void* main_window() const;
    void* main_view() const;
    // Places a GtkMenuBar above the page.
    void set_menu_bar(void* menu_bar);

    const Paths& paths() const override;
    void emit(std::string_view event, Json payload) override;
    void channel_send(std::uint64_t channel_id, Json value) override;
    void channel_send_paced(std::uint64_t channel_id, Json value, Backlog backlog,
                            const StopWaiting& stop) override;
    void run_on_main(std::function<void()> work) override;
    ChildViews* child_views() override;
    Status open_in_browser(const std::string& address) override;
    void present_main_window() override;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Whether a graphical display is configured for this process; the sentence to print if not.
Status check_display();

}  // namespace talvoria::shell
