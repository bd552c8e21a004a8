#include "support/test_window.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "shell/context.hpp"

namespace talvoria::testing {

namespace {

TestWindow* make_window() {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
        throw std::runtime_error("the window tests need a display: run them under xvfb-run");
    if (!gtk_init_check(nullptr, nullptr))
        throw std::runtime_error("GTK could not open the display");
    auto* window = new TestWindow();
    shell::Paths paths;
    paths.app_data = window->root / "data";
    paths.app_local_data = paths.app_data;
    paths.app_log = paths.app_data / "logs";
    paths.app_cache = window->root / "cache";
    paths.resources = window->root / "resources";
    auto context = shell::build_context("com.talvoria.window-tests");
    context.main_window.focused = false;
    window->shell =
        std::make_unique<shell::Shell>(std::move(context), paths, shell::ShellOptions{});
    window->shell->set_command_handler([window](shell::AppHandle&, shell::Call& call) {
        {
            std::lock_guard lock(window->commands_mutex);
            window->received_commands.push_back(call.name);
        }
        auto send = call.responder.release();
        send(shell::ErrorText{"not served in this test"});
        return true;
    });
    auto created = window->shell->create_main_window();
    if (!created)
        throw std::runtime_error(created.error().message);
    return window;
}

}  // namespace

std::vector<std::string> TestWindow::commands() const {
    std::lock_guard lock(commands_mutex);
    return received_commands;
}

TestWindow& test_window() {
    // Kept until the process ends: WebKit's processes and GTK do not survive a second window
    // being made and destroyed between cases.
    static TestWindow* window = make_window();
    return *window;
}

void turn_main_loop() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void turn_main_loop_for(std::chrono::milliseconds duration) {
    auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        turn_main_loop();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

PageServer::PageServer(std::map<std::string, Page> pages)
    : m_pages(std::move(pages)), m_server([this](ServerConnection& connection) {
          // Each answer closes its connection, so one request is all a connection carries.
          auto request = connection.read_request();
          if (!request)
              return;
          std::string path = request->target.substr(0, request->target.find('?'));
          auto found = m_pages.find(path);
          connection.write(found == m_pages.end()
                               ? http_reply(404, "not here", {{"Content-Type", "text/plain"}})
                               : http_reply(200, found->second.body,
                                            {{"Content-Type", found->second.content_type}}));
      }) {}

}  // namespace talvoria::testing
