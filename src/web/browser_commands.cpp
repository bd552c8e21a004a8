/*
 * Binds the browser panel's command names to the functions that carry them out. Most names go
 * straight to functions of talvoria::browser; navigation, the address check and the history steps
 * pass through small adapters here. The adapters fetch the runtime from the application's state
 * where the address guard needs it, and turn the caller's flag into a Navigator, which decides
 * whether the assistant's rules apply to the step.
 */
#include "web/browser_commands.hpp"

#include "commands/registry.hpp"
#include "platform/runtime.hpp"
#include "web/browser.hpp"

namespace talvoria::commands::browser {

namespace {

// The address guard resolves names on the application's runtime, which setup makes before any
// command can run.
platform::Task<Result<::talvoria::browser::Json>> browser_navigate(shell::AppHandle& app,
                                                                   std::string url, bool by_ai) {
    // A missing runtime ends the command with an error the caller can show; past this test the
    // pointer is dereferenced.
    auto* runtime = app.state().try_get<platform::Runtime>();
    if (runtime == nullptr)
        co_return Error("The application is still starting");
    auto navigating = ::talvoria::browser::navigate(
        app, *runtime, std::move(url),
        by_ai ? ::talvoria::browser::Navigator::Assistant : ::talvoria::browser::Navigator::User);
    co_return co_await std::move(navigating);
}

platform::Task<Status> browser_check(shell::AppHandle& app, std::string url) {
    auto* runtime = app.state().try_get<platform::Runtime>();
    if (runtime == nullptr)
        co_return Error("The application is still starting");
    auto checking = ::talvoria::browser::check_for_assistant(*runtime, std::move(url));
    co_return co_await std::move(checking);
}

// The panel's toolbar names no one; the assistant's history steps say that they are its own.
platform::Task<Result<::talvoria::browser::Json>> browser_history(shell::AppHandle& app,
                                                                  std::string action,
                                                                  std::optional<bool> by_ai) {
    // A call without the flag counts as the user's: "back" alone steps as User, and only "back"
    // with byAi true steps as Assistant.
    auto stepping = ::talvoria::browser::history(app, std::move(action),
                                                 by_ai.value_or(false)
                                                     ? ::talvoria::browser::Navigator::Assistant
                                                     : ::talvoria::browser::Navigator::User);
    co_return co_await std::move(stepping);
}

}  // namespace

// The arg entries stand in the order of the handler's parameters, after the application handle.
// Renaming a key such as "maxChars" breaks the callers that send it.
void register_commands(CommandTable& table) {
    table.add("browser_show", ::talvoria::browser::show, app_handle(),
              arg<::talvoria::browser::Bounds>("bounds"));
    table.add("browser_hide", ::talvoria::browser::hide, app_handle());
    // Here byAi is a plain bool, so unlike in browser_history the caller has to say who asks.
    table.add("browser_navigate", browser_navigate, app_handle(), arg<std::string>("url"),
              arg<bool>("byAi"));
    table.add("browser_check", browser_check, app_handle(), arg<std::string>("url"));
    table.add("browser_history", browser_history, app_handle(), arg<std::string>("action"),
              arg<std::optional<bool>>("byAi"));
    table.add("browser_read", ::talvoria::browser::read, app_handle(),
              arg<std::uint32_t>("maxChars"));
    table.add("browser_click", ::talvoria::browser::click, app_handle(), arg<std::uint32_t>("id"));
    table.add("browser_type", ::talvoria::browser::type, app_handle(), arg<std::uint32_t>("id"),
              arg<std::string>("text"), arg<std::optional<bool>>("submit"));
    table.add("browser_scroll", ::talvoria::browser::scroll, app_handle(),
              arg<std::string>("direction"));
    table.add("browser_media", ::talvoria::browser::media, app_handle(), arg<std::string>("action"),
              arg<std::optional<double>>("value"), arg<std::optional<std::uint32_t>>("id"));
}

}  // namespace talvoria::commands::browser
