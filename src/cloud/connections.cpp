#include "cloud/connections.hpp"

#include <array>
#include <cstddef>
#include <set>
#include <utility>

#include "cloud/text.hpp"
#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace talvoria::cloud {

namespace {

// A refused model name is quoted with at most this many characters.
constexpr std::size_t k_model_quote_limit = 60;

struct KindInfo {
    Kind kind;
    std::string_view name;
    std::string_view label;
};

constexpr std::array<KindInfo, 9> k_kinds{{
    {Kind::OpenAi, "openai", "OpenAI"},
    {Kind::Anthropic, "anthropic", "Anthropic"},
    {Kind::Gemini, "gemini", "Google Gemini"},
    {Kind::OpenRouter, "openrouter", "OpenRouter"},
    {Kind::Custom, "custom", "OpenAI-compatible"},
    {Kind::Azure, "azure", "Azure OpenAI"},
    {Kind::Bedrock, "bedrock", "AWS Bedrock"},
    {Kind::Vertex, "vertex", "Google Vertex AI"},
    {Kind::Hosted, "hosted", "Hosted models"},
}};

// A record's members in the order of the stored form.
Json settings_json(const Settings& settings) {
    Json target = Json::object();
    target["baseUrl"] = settings.base_url;
    target["region"] = settings.region;
    target["bedrockAuth"] = settings.bedrock_auth;
    target["accessKeyId"] = settings.access_key_id;
    target["projectId"] = settings.project_id;
    target["clientEmail"] = settings.client_email;
    target["privateKeyId"] = settings.private_key_id;
    target["models"] = settings.models;
    return target;
}

Json connection_json(const Connection& connection) {
    Json target = Json::object();
    target["id"] = connection.id;
    target["kind"] = kind_name(connection.kind);
    target["name"] = connection.name;
    target["settings"] = settings_json(connection.settings);
    return target;
}

}  // namespace

std::string_view kind_name(Kind kind) {
    return k_kinds[static_cast<std::size_t>(kind)].name;
}

std::optional<Kind> kind_from_name(std::string_view name) {
    for (const KindInfo& info : k_kinds) {
        if (info.name == name)
            return info.kind;
    }
    return std::nullopt;
}

std::string_view label(Kind kind) {
    return k_kinds[static_cast<std::size_t>(kind)].label;
}

bool is_built_in_keyed(Kind kind) {
    return kind == Kind::OpenAi || kind == Kind::Anthropic || kind == Kind::Gemini ||
           kind == Kind::OpenRouter;
}

Result<Kind> read_record(const Json& value, std::type_identity<Kind>) {
    std::string name = TRY(platform::read_json<std::string>(value));
    if (auto kind = kind_from_name(name))
        return *kind;
    return fail(
        "unknown variant `{}`, expected one of `openai`, `anthropic`, `gemini`, `openrouter`, "
        "`custom`, `azure`, `bedrock`, `vertex`, `hosted`",
        name);
}

Result<Settings> read_record(const Json& value, std::type_identity<Settings>) {
    const auto fields = TRY(platform::JsonFields::of(value, "Settings"));
    Settings settings;
    TRY(fields.defaulted("baseUrl", settings.base_url));
    TRY(fields.defaulted("region", settings.region));
    TRY(fields.defaulted("bedrockAuth", settings.bedrock_auth));
    TRY(fields.defaulted("accessKeyId", settings.access_key_id));
    TRY(fields.defaulted("projectId", settings.project_id));
    TRY(fields.defaulted("clientEmail", settings.client_email));
    TRY(fields.defaulted("privateKeyId", settings.private_key_id));
    TRY(fields.defaulted("models", settings.models));
    return settings;
}

Result<Connection> read_record(const Json& value, std::type_identity<Connection>) {
    const auto fields = TRY(platform::JsonFields::of(value, "Connection"));
    Connection connection;
    connection.kind = TRY(fields.required<Kind>("kind"));
    TRY(fields.defaulted("id", connection.id));
    TRY(fields.defaulted("name", connection.name));
    TRY(fields.defaulted("settings", connection.settings));
    return connection;
}

void to_json(Json& target, const Settings& settings) {
    target = settings_json(settings);
}

void to_json(Json& target, const Connection& connection) {
    target = connection_json(connection);
}

void to_json(Json& target, const ConnectionView& view) {
    to_json(target, view.connection);
    target["hasKey"] = view.has_key;
}

std::optional<Connection> built_in(std::string_view id) {
    auto kind = kind_from_name(id);
    if (!kind || !(is_built_in_keyed(*kind) || *kind == Kind::Hosted))
        return std::nullopt;
    Connection connection;
    connection.id = std::string(id);
    connection.kind = *kind;
    connection.name = std::string(label(*kind));
    return connection;
}

Status check_model(Kind kind, std::string_view name) {
    auto refused = [&] {
        return fail("\"{}\" isn't a model name the app can use.",
                    platform::first_characters(platform::utf8_lossy(name), k_model_quote_limit));
    };
    if (name.empty() || name.size() > 200 || !platform::is_valid_utf8(name) ||
        has_white_space_or_control(name))
        return refused();
    // Bedrock and Vertex put the name into the address's path.
    if ((kind == Kind::Bedrock || kind == Kind::Vertex) &&
        (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos))
        return refused();
    return ok();
}

// ---- the stored list ----------------------------------------------------------------------------

StoredList read_stored_list(std::string_view text) {
    StoredList stored;
    auto read = platform::parse_lenient(text);
    if (!read || !read->is_array())
        return stored;
    // Each entry is checked in its own text, so that a member named twice makes only that entry
    // unreadable.
    const auto written = platform::array_element_texts(text);
    for (std::size_t index = 0; index < read->size(); ++index) {
        auto& entry = (*read)[index];
        bool repeats = index < written.size() && !platform::parse_strict(written[index]).ok();
        auto connection = read_record(entry, std::type_identity<Connection>());
        if (!connection.ok() || repeats) {
            stored.unreadable.push_back(std::move(entry));
            continue;
        }
        // The built-in keyed kinds are never stored; an entry of one is left over from a mistake.
        if (is_built_in_keyed(connection->kind))
            continue;
        stored.connections.push_back(std::move(connection).value());
    }
    return stored;
}

std::string stored_list_json(const StoredList& stored) {
    // Written with its keys in the order of the records, so the stored row reads like the page's
    // own records.
    Json list = Json::array();
    for (const Connection& connection : stored.connections)
        list.push_back(connection_json(connection));
    for (const auto& entry : stored.unreadable)
        list.push_back(entry);
    // A text that is not UTF-8 is written with replacement characters; failing here instead would
    // have written an empty list over every saved connection.
    return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace talvoria::cloud
