#pragma once

// The page's commands of the web subsystem: the guarded fetch of the assistant's web tools and
// the web-search settings (the user's own SearXNG server and its access token).

#include <optional>
#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "store/db.hpp"
#include "web/fetch.hpp"

namespace talvoria::commands {
class CommandTable;
}

namespace talvoria::platform {
class Runtime;
}

namespace talvoria::commands::web {

// What the settings page shows.
struct WebSettings {
    // The address without trailing "/", or nothing when none is configured.
    std::optional<std::string> searxng_url;
    // Whether the keychain holds a token; a keychain failure counts as none.
    bool has_token = false;
};
void to_json(platform::Json& json, const WebSettings& settings);

// A change from the settings page: an absent address changes nothing, an empty one removes it.
struct WebSettingsUpdate {
    std::optional<std::string> searxng_url;
};
Result<WebSettingsUpdate> read_record(const platform::Json& value,
                                      std::type_identity<WebSettingsUpdate>);

// The shared `WebConfig` from the settings row. A row that cannot be read or no longer parses
// means no address; the start never fails because of it.
std::shared_ptr<talvoria::web::WebConfig> load_config(store::Db& db, platform::Runtime& runtime);

WebSettings web_settings(talvoria::web::WebConfig& config);

// Writes the row first and the shared address second, so memory is never ahead of the database.
Status web_settings_set(store::Db& db, talvoria::web::WebConfig& config, WebSettingsUpdate update);

Status web_token_set(std::string token);

// Reads a web address for the assistant's tools through the address guard, with the configured
// search server as the one private address allowed and the only receiver of its token.
platform::Task<Result<talvoria::web::FetchedText>> net_fetch(
    talvoria::web::WebConfig& config, std::string url,
    std::optional<talvoria::web::FetchOptions> options);

void register_commands(CommandTable& table);

}  // namespace talvoria::commands::web
