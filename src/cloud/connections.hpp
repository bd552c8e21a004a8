#pragma once

// Cloud connection records: the provider kinds, a connection's settings, the JSON the page and
// the stored list read and write, the built-in connections, the model names a connection may
// use, and the stored list of saved connections ("cloud.connections").

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace talvoria::cloud {

using Json = platform::Json;

// The provider kinds in declaration order; the ones before Custom are the built-in keyed kinds.
enum class Kind { OpenAi, Anthropic, Gemini, OpenRouter, Custom, Azure, Bedrock, Vertex, Hosted };

// The wire name ("openai", "anthropic", "gemini", "openrouter", "custom", "azure", "bedrock",
// "vertex", "hosted").
std::string_view kind_name(Kind kind);
// The kind of a wire name; nothing for any other text.
std::optional<Kind> kind_from_name(std::string_view name);
// The label shown to the user ("OpenAI", "OpenAI-compatible", "Hosted models" ...).
std::string_view label(Kind kind);
// Whether the kind is one of the four built-in kinds with a key of their own (openai, anthropic,
// gemini, openrouter): their connections are never stored, only their keys.
bool is_built_in_keyed(Kind kind);

// A kind's settings. Each kind uses only some fields; the others stay empty.
struct Settings {
    std::string base_url;        // custom: the server's base address; azure: the resource address
    std::string region;          // bedrock: the AWS region; vertex: the location
    std::string bedrock_auth;    // bedrock: "apiKey" or "accessKey"
    std::string access_key_id;   // bedrock with "accessKey"
    std::string project_id;      // vertex: the Google Cloud project
    std::string client_email;    // vertex: the service account, from its key file
    std::string private_key_id;  // vertex: the key's id, from its key file
    std::vector<std::string> models;
};

struct Connection {
    std::string id;
    Kind kind = Kind::OpenAi;
    std::string name;
    Settings settings;
};

// JSON reading: camelCase keys, every field but "kind" optional; a value of the wrong type (null
// included) or an unknown kind makes the record unreadable.
Result<Kind> read_record(const Json& value, std::type_identity<Kind>);
Result<Settings> read_record(const Json& value, std::type_identity<Settings>);
Result<Connection> read_record(const Json& value, std::type_identity<Connection>);

// JSON writing: every field, in the order of the stored form.
void to_json(Json& target, const Settings& settings);
void to_json(Json& target, const Connection& connection);

// What the page receives for one connection: its four fields and whether a key (for hosted: the
// account's device token) is present.
struct ConnectionView {
    Connection connection;
    bool has_key = false;
};
void to_json(Json& target, const ConnectionView& view);

// The built-in connection of a kind that has one (openai, anthropic, gemini, openrouter, hosted):
// its id is the kind's name and its name the kind's label.
std::optional<Connection> built_in(std::string_view id);

// "\"{}\" isn't a model name the app can use." unless `name` is 1 to 200 bytes without white
// space or control characters (and, for bedrock and vertex, without "/" and "..").
Status check_model(Kind kind, std::string_view name);

// ---- the stored list ----------------------------------------------------------------------------

// The saved connections as the stored list holds them.
struct StoredList {
    std::vector<Connection> connections;
    // The entries that could not be read, with their members in the written order, to be written
    // back as they were.
    std::vector<platform::Json> unreadable;
};

// Reads the stored list: entries that cannot be read (a wrong type, an unknown kind, a key named
// twice in one object) are held unchanged; entries of the built-in keyed kinds are dropped. Text
// that is not a JSON array counts as an empty list.
StoredList read_stored_list(std::string_view text);

// The stored form: the saved connections, then the unreadable entries, as compact JSON.
std::string stored_list_json(const StoredList& stored);

}  // namespace talvoria::cloud
