#pragma once

// Cloud model providers: the connection records, the shared `Cloud` state that holds the saved
// connections, the Vertex token cache and the one HTTP client of all cloud requests, each
// provider's chat address and authentication, the sentences for a provider's refusal, and the
// chat request that relays a provider's streamed answer to the page.
//
// The page builds every request body in the provider's own format; this module only adds what
// the page never sees (the address and the credentials) and never reads a chat body itself.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/cancels.hpp"
#include "cloud/gcp.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "platform/url.hpp"
#include "cloud/relay.hpp"

namespace talvoria::cloud {

using Json = nlohmann::json;

// ---- connection records -------------------------------------------------------------------------

// The provider kinds in declaration order; the ones before Custom are the built-in keyed kinds.
enum class Kind { OpenAi, Anthropic, Gemini, OpenRouter, Custom, Azure, Bedrock, Vertex, Hosted };

// The wire name ("openai", "anthropic", "gemini", "openrouter", "custom", "azure", "bedrock",
// "vertex", "hosted").
std::string_view kind_name(Kind kind);
// The kind of a wire name; nothing for any other text.
std::optional<Kind> kind_from_name(std::string_view name);
// The label shown to the user ("OpenAI", "OpenAI-compatible", "Hosted models" ...).
std::string_view label(Kind kind);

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

// Prices in US dollars per million tokens.
struct Price {
    double input = 0;
    double output = 0;
    std::optional<double> cached_input;
    std::optional<double> cache_write;
};
void to_json(Json& target, const Price& price);

// One model a provider lists for a key.
struct CloudModelInfo {
    std::string id;
    std::string name;
    std::optional<std::uint64_t> context;
    std::optional<Price> price;
    std::optional<std::string> server;  // "ollama" for a model of an Ollama server

    // A model known only by its name: that name as id and display name.
    static CloudModelInfo named(std::string name);
};
void to_json(Json& target, const CloudModelInfo& model);

// The answer of saving a connection: the connection as stored and the models its key can use.
struct Saved {
    ConnectionView connection;
    std::vector<CloudModelInfo> models;
};
void to_json(Json& target, const Saved& saved);

// The built-in connection of a kind that has one (openai, anthropic, gemini, openrouter, hosted):
// its id is the kind's name and its name the kind's label.
std::optional<Connection> built_in(std::string_view id);

// "\"{}\" isn't a model name the app can use." unless `name` is 1 to 200 bytes without white
// space or control characters (and, for bedrock and vertex, without "/" and "..").
Status check_model(Kind kind, std::string_view name);

// A request address parsed, or "The connection's address is invalid.".
Result<platform::Url> parse(std::string_view address);

// ---- keys ---------------------------------------------------------------------------------------

// The keychain account of a connection's key: "provider:{kind}" for the built-in keyed kinds,
// "connection:{id}" for saved connections; nothing for hosted (the account's device token).
std::optional<std::string> keychain_account(const Connection& connection);

// The saved key's bytes (text for every kind but vertex, whose key is the private key's DER
// bytes), or the account's device token for hosted. A missing or empty entry and any keychain
// failure all count as no key. Blocking: call on the blocking pool.
std::optional<std::string> read_secret(const Connection& connection);

// The key a request needs: nothing for an OpenAI-compatible server without one; otherwise
// "Sign in on the Account page to use hosted models." (hosted) or "No key saved for {}. Add one
// in Settings." when there is none. Blocking.
Result<std::optional<std::string>> key_for(const Connection& connection);

// Stores a connection's key: the bytes as a binary secret for vertex, text for every other kind
// ("That key isn't text." when they are not). A keychain failure answers "Could not save the key
// in the system keychain: {}". Blocking.
Status write_secret(const Connection& connection, std::string_view key);

// ---- provider addresses -------------------------------------------------------------------------

// The providers' origins. Production uses their public hosts; each can be replaced (tests point
// them at stand-ins on 127.0.0.1). Origins have no trailing "/".
struct Endpoints {
    std::string openai = "https://api.openai.com";
    std::string anthropic = "https://api.anthropic.com";
    std::string gemini = "https://generativelanguage.googleapis.com";
    std::string openrouter = "https://openrouter.ai";
    // Replaces every region's Bedrock runtime host
    // ("https://bedrock-runtime.{region}.amazonaws.com") and control-plane host, where models are
    // listed ("https://bedrock.{region}.amazonaws.com"), when set.
    std::optional<std::string> bedrock;
    // Replaces every location's Vertex AI host when set.
    std::optional<std::string> vertex;
    // Google's OAuth 2.0 token endpoint, also the audience of the signed token.
    std::string google_token = std::string(gcp::k_token_endpoint);

    // The defaults, with each origin replaced by its environment variable when that is set and
    // not empty: TALVORIA_OPENAI_URL, TALVORIA_ANTHROPIC_URL, TALVORIA_GEMINI_URL,
    // TALVORIA_OPENROUTER_URL, TALVORIA_BEDROCK_URL, TALVORIA_VERTEX_URL and
    // TALVORIA_GOOGLE_TOKEN_URL (a full address). Read once, when the Cloud state is created.
    static Endpoints from_environment();
};

// The origin of Vertex AI for a location: the multi-region hosts for "us" and "eu", the global
// host for "global", else the location's own host.
std::string vertex_origin(const Endpoints& endpoints, std::string_view region);

// The chat address of a connection and model (the hosted kind asks the account service's address;
// its error is the answer). The text parses with `parse` unless the saved settings are broken.
Result<std::string> chat_url(const Endpoints& endpoints, const Connection& connection,
                             std::string_view model);

// The address of an Ollama server's own chat API below an OpenAI-compatible base address.
std::string ollama_chat_url(std::string_view base_url);

// ---- provider errors ----------------------------------------------------------------------------

// The provider's own message in an error body (cut to 300 characters), or empty text.
std::string provider_message(std::string_view body);

// Success for a status 200-299; otherwise the sentence for the status with the provider's message.
Status check_status(int status, std::string_view body);

// The sentence for a failed request to the account service's hosted models.
std::string hosted_error(int status, std::string_view body);

// The body of a successful response, or the `check_status` sentence.
Result<std::string> text_of(const platform::http::Response& response);

// ---- model lists --------------------------------------------------------------------------------

// A Chat Completions style list ("data" of objects with "id"), sorted by id without repeats.
std::vector<CloudModelInfo> parse_models(std::string_view body);
// Bedrock's active inference profiles, then its on-demand, streaming, current text models.
std::vector<CloudModelInfo> parse_bedrock(std::string_view foundation_models,
                                          std::string_view inference_profiles);
// The account service's hosted models.
std::vector<CloudModelInfo> parse_hosted_models(std::string_view body);
// The model names of an Ollama server's "/api/tags".
std::vector<std::string> ollama_tags(std::string_view body);
// The context size in an Ollama server's "/api/show" answer, when it tells one.
std::optional<std::uint64_t> ollama_context(std::string_view body);
// Whether an "/api/version" answer is an Ollama server's: exactly one member, "version", a text.
bool is_ollama_version(std::string_view body);
// The origin of an Ollama server below an OpenAI-compatible base address.
std::string ollama_origin(std::string_view base_url);

// ---- saving -------------------------------------------------------------------------------------

// "That doesn't look like an API key." unless the trimmed key is 8 to `longest` bytes without
// white space or control characters.
Status check_key_text(std::string_view key, std::size_t longest);

// The settings of a kind as they are stored: trimmed, checked, normalised, the fields the kind
// does not use cleared; or the sentence that says what to change.
Result<Settings> validate(Kind kind, const Settings& settings);

// Whether the key stored for `stored` may be sent where `changed` points: a key only ever goes to
// the address, resource or AWS identity it was saved for.
bool same_destination(const Connection& stored, const Connection& changed);

// ---- the shared state ---------------------------------------------------------------------------

// The one HTTP client of all cloud requests: no redirects are followed (so a key never reaches
// another address), a connect limit of 20 s and an idle read limit of 300 s; a reply may stream for
// as long as it keeps arriving. Fails with a sentence naming the http client.
Result<platform::http::Client> make_client();

class Cloud {
public:
    // Reads the stored list of saved connections ("cloud.connections"): entries that cannot be
    // read are held unchanged for writing back; entries of the built-in keyed kinds are dropped.
    // Text that is not a JSON array counts as an empty list.
    Cloud(platform::Runtime& runtime, platform::Clock& clock, Endpoints endpoints,
          platform::http::Client client, const std::optional<std::string>& stored);
    Cloud(const Cloud&) = delete;
    Cloud& operator=(const Cloud&) = delete;

    // A state with the program's own client, the real clock and the configured endpoints.
    static Result<std::shared_ptr<Cloud>> create(platform::Runtime& runtime,
                                                 const std::optional<std::string>& stored);

    // A copy of the connection with that id, or "That cloud connection no longer exists.".
    Result<Connection> get(std::string_view id) const;

    // The five built-in connections (openai, anthropic, gemini, openrouter, hosted), then the saved
    // ones, each with whether its key is present. Blocking (keychain).
    std::vector<ConnectionView> list() const;

    // Removes a connection's key and, for a saved connection, the connection itself. The caller
    // persists afterwards. Blocking (keychain).
    Status remove(std::string_view id);

    // Replaces the saved connection with the same id in place, or appends it.
    void upsert(Connection connection);

    // The stored form: the saved connections, then the unreadable entries, as compact JSON.
    std::string saved_json() const;

    // Whether the stored list was read at start. When it was not, nothing may be written over it:
    // the stored text may hold connections this state does not know, and changes fail with
    // k_list_unread.
    static constexpr std::string_view k_list_unread =
        "The saved cloud connections couldn't be read when the app started, so no change can be "
        "saved now. Restart the app to try again.";
    bool stored_list_read() const { return m_stored_list_read; }
    void set_stored_list_unread() { m_stored_list_read = false; }

    // The models the saved key of a connection can use.
    platform::Task<Result<std::vector<CloudModelInfo>>> models(std::string id);

    // The models a connection can use with `key`: the provider's list merged after the saved
    // names (an Ollama server's own list as it is). Proves that the key and the address work.
    platform::Task<Result<std::vector<CloudModelInfo>>> list_models_with(
        Connection connection, std::optional<std::string> key);

    // Checks a connection the page sends, lists its models with the key and only then stores the
    // key and the connection (not the settings row: the caller persists).
    platform::Task<Result<Saved>> save(Connection connection, std::optional<std::string> secret);

    // The saved connections, in order, and the stored entries that could not be read.
    std::vector<Connection> saved() const;
    std::vector<Json> unreadable() const;

    // A request to a provider with the connection's authentication added: the address is parsed,
    // a body is sent as JSON, and the key (the saved key, or the device token for hosted) is
    // added as the kind requires (Bedrock access keys sign the request; Vertex exchanges its
    // service-account key for an access token first).
    platform::Task<Result<platform::http::Request>> prepare(Connection connection,
                                                            std::string method, std::string address,
                                                            std::optional<std::string> body,
                                                            std::optional<std::string> key);

    // Sends a prepared request and reads the whole reply, whatever its status. A request without
    // body (a model list) may take at most 30 seconds. A transport failure is the sentence
    // "Couldn't reach the provider" with its reason.
    platform::Task<Result<platform::http::Response>> send(Connection connection, std::string method,
                                                          std::string address,
                                                          std::optional<std::string> body,
                                                          std::optional<std::string> key);

    // An access token for a Vertex connection, from the cache while it has more than 300 s left,
    // otherwise fetched with the service-account key (`key`, its DER bytes).
    platform::Task<Result<std::string>> vertex_token(Connection connection, std::string key);

    // Drops the cached token of a connection whose key was replaced.
    void forget_token(std::string_view connection_id);

    // One chat request: checks the model, finds the key and the address, posts `body` unchanged
    // and relays the streamed reply to `sink`. Success when the reply ended or was cancelled.
    platform::Task<Status> chat(const commands::local::CancelFlag& cancel,
                                std::string connection_id, std::string model, Json body,
                                bool ollama, relay::TextSink sink);

private:
    // An Ollama server's models with their contexts, or nothing when the address is not one.
    platform::Task<std::optional<std::vector<CloudModelInfo>>> ollama_models(
        const Connection& connection, const std::optional<std::string>& key);

    struct CachedToken {
        std::string token;
        platform::SteadyTime expiry;
    };

    platform::Runtime& m_runtime;
    platform::Clock& m_clock;
    const Endpoints m_endpoints;
    const platform::http::Client m_client;

    mutable std::mutex m_connections_mutex;
    std::vector<Connection> m_connections;
    // Kept with their members in the written order, to be written back as they were.
    std::vector<nlohmann::ordered_json> m_unreadable;
    bool m_stored_list_read = true;

    // Never held together with the connections lock, and never across a network wait.
    std::mutex m_tokens_mutex;
    std::unordered_map<std::string, CachedToken> m_tokens;
};

}  // namespace talvoria::cloud
