/*
 * Carries out the page's web settings and guarded fetch commands. `load_config` builds the shared
 * `WebConfig` from the stored row; after that `web_settings` and `net_fetch` read the address from
 * it, and `web_settings_set` changes first the row and then the shared copy. The token goes to the
 * keychain on its own path, outside `WebConfig`. `register_commands` ties these functions to the
 * names the page calls.
 */
#include "web/web_commands.hpp"

#include "commands/registry.hpp"
#include "local/downloads.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

namespace talvoria::commands::web {

using ::talvoria::web::FetchedText;
using ::talvoria::web::FetchOptions;
using ::talvoria::web::WebConfig;

void to_json(platform::Json& json, const WebSettings& settings) {
    json = platform::Json::object();
    // An unset address is written as an explicit null, so the key is present either way.
    json["searxngUrl"] = settings.searxng_url ? platform::Json(*settings.searxng_url) : nullptr;
    json["hasToken"] = settings.has_token;
}

Result<WebSettingsUpdate> read_record(const platform::Json& value,
                                      std::type_identity<WebSettingsUpdate>) {
    auto fields = TRY(platform::JsonFields::of(value, "WebSettingsUpdate"));
    return WebSettingsUpdate{TRY(fields.optional<std::string>("searxngUrl"))};
}

std::shared_ptr<WebConfig> load_config(store::Db& db, platform::Runtime& runtime) {
    std::optional<platform::WebUrl> searxng;
    auto access = db.access();
    // Each failure skips the steps inside it and leaves `searxng` empty. The row passes through
    // `parse_searxng` again, so a stored address must meet the same rules as a typed one.
    if (access.ok()) {
        auto row = store::get_setting(access->connection(), ::talvoria::web::k_searxng_setting);
        if (row.ok() && row.value() && !row.value()->empty()) {
            auto url = ::talvoria::web::parse_searxng(*row.value());
            if (url.ok())
                searxng = std::move(url).value();
        }
    }
    return std::make_shared<WebConfig>(runtime, std::move(searxng));
}

WebSettings web_settings(WebConfig& config) {
    WebSettings settings;
    if (auto url = config.searxng()) {
        std::string text = url->href();
        while (text.ends_with('/'))
            text.pop_back();
        settings.searxng_url = std::move(text);
    }
    auto token = ::talvoria::secrets::get_password(::talvoria::web::k_searxng_token_account);
    settings.has_token = token.ok() && !token.value().empty();
    return settings;
}

Status web_settings_set(store::Db& db, WebConfig& config, WebSettingsUpdate update) {
    // Taken before the update is looked at, so a database that gives no access fails even an
    // update that changes nothing.
    auto access = TRY(db.access());
    if (!update.searxng_url)
        return ok();
    std::optional<platform::WebUrl> searxng;
    std::string stored;
    // White space alone means removal: `searxng` stays empty and an empty row is written, which
    // `load_config` reads as no server. Other text must parse before anything is written, so a bad
    // address leaves row and memory as they were.
    if (!platform::trim_white_space(*update.searxng_url).empty()) {
        searxng = TRY(::talvoria::web::parse_searxng(*update.searxng_url));
        stored = searxng->href();
    }
    // The database's own text, without the "storage error" wording of other commands.
    TRY(store::put_setting(access.connection(), ::talvoria::web::k_searxng_setting, stored));
    // The database lock is still held: the lock order is the database, then WebConfig.
    return config.replace(std::move(searxng));
}

Status web_token_set(std::string token) {
    return ::talvoria::web::set_token(token);
}

platform::Task<Result<FetchedText>> net_fetch(WebConfig& config, std::string url,
                                              std::optional<FetchOptions> options) {
    // Copied once at the start, so a settings change during the fetch affects later fetches only.
    auto searxng = config.searxng();
    // A hub configured in place of the public one (a stand-in on this computer) must stay
    // reachable for the page's hub client, whose every request comes through here.
    std::optional<platform::WebUrl> hub;
    if (auto origin = models::configured_hub_origin()) {
        if (auto parsed = platform::parse_web_url(*origin); parsed.ok())
            hub = std::move(parsed).value();
    }
    auto fetching = ::talvoria::web::fetch_text(config.runtime(), std::move(url),
                                                options.value_or(FetchOptions{}),
                                                std::move(searxng), std::move(hub));
    co_return co_await std::move(fetching);
}

void register_commands(CommandTable& table) {
    // The strings are what the page sends, so renaming one here breaks its callers. State and
    // arguments are listed in the order of each function's parameters.
    table.add("web_settings", web_settings, state<WebConfig>());
    table.add("web_settings_set", web_settings_set, state<store::Db>(), state<WebConfig>(),
              arg<WebSettingsUpdate>("update"));
    table.add("web_token_set", web_token_set, arg<std::string>("token"));
    table.add("net_fetch", net_fetch, state<WebConfig>(), arg<std::string>("url"),
              arg<std::optional<FetchOptions>>("options"));
}

}  // namespace talvoria::commands::web
