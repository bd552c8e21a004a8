#include "web/browser_commands.hpp"

#include "commands/registry.hpp"
#include "platform/runtime.hpp"
#include "web/browser.hpp"

namespace talvoria::commands::browser {

namespace panel = talvoria::browser;

namespace {

// The address guard resolves names on the application's runtime, which setup makes before any
// command can run.
platform::Task<Result<panel::Json>> browser_navigate(shell::AppHandle& app, std::string url,
                                                     bool by_ai) {
    auto* runtime = app.state().try_get<platform::Runtime>();
    if (runtime == nullptr)
        co_return Error("The application is still starting");
    auto navigating = panel::navigate(app, *runtime, std::move(url),
                                      by_ai ? panel::Navigator::Assistant : panel::Navigator::User);
    co_return co_await std::move(navigating);
}

}  // namespace

void register_commands(CommandTable& table) {
    table.add("browser_show", panel::show, app_handle(), arg<panel::Bounds>("bounds"));
    table.add("browser_hide", panel::hide, app_handle());
    table.add("browser_navigate", browser_navigate, app_handle(), arg<std::string>("url"),
              arg<bool>("byAi"));
    table.add("browser_history", panel::history, app_handle(), arg<std::string>("action"));
    table.add("browser_read", panel::read, app_handle(), arg<std::uint32_t>("maxChars"));
    table.add("browser_click", panel::click, app_handle(), arg<std::uint32_t>("id"));
    table.add("browser_type", panel::type, app_handle(), arg<std::uint32_t>("id"),
              arg<std::string>("text"), arg<std::optional<bool>>("submit"));
    table.add("browser_scroll", panel::scroll, app_handle(), arg<std::string>("direction"));
    table.add("browser_media", panel::media, app_handle(), arg<std::string>("action"),
              arg<std::optional<double>>("value"), arg<std::optional<std::uint32_t>>("id"));
}

}  // namespace talvoria::commands::browser
