#pragma once

// The shared `Cloud` state: the saved connections, the Vertex token cache and the one HTTP client
// of all cloud requests, with the requests made on a connection's behalf (chat, model lists,
// saving).
//
// The page builds every request body in the provider's own format; this module only adds what
// the page never sees (the address and the credentials) and never reads a chat body itself.
//
// The state's members are defined beside the piece they belong to: the saved connections here,
// requests and tokens in requests.cpp, chat with its decoders in chat.cpp, model lists in
// model_lists.cpp and saving in saving.cpp.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cloud/connections.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/model_lists.hpp"
#include "cloud/relay.hpp"
#include "cloud/saving.hpp"
#include "platform/cancel.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace talvoria::cloud {

// The one HTTP client of all cloud requests: no redirects are followed (so a key never reaches
// another address), a connect limit of 20 s and an idle read limit of 300 s; a reply may stream for
// as long as it keeps arriving. Fails with a sentence naming the http client.
Result<platform::http::Client> make_client();

// The decoders of two providers' streams. Anthropic's Messages stream is passed on as text and
// ends with the cut-off sentence when neither its closing event nor an error event came; Bedrock's
// binary event stream is re-encoded as server-sent events.
std::unique_ptr<relay::Decoder> messages_decoder();
std::unique_ptr<relay::Decoder> event_stream_decoder();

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
    platform::Task<Status> chat(const platform::CancelFlag& cancel, std::string connection_id,
                                std::string model, Json body, bool ollama, relay::TextSink sink);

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

    mutable platform::Guarded<StoredList, platform::AfterFailure::GoOn> m_stored;
    bool m_stored_list_read = true;

    // Never held together with the connections lock, and never across a network wait.
    platform::Guarded<std::unordered_map<std::string, CachedToken>, platform::AfterFailure::GoOn>
        m_tokens;
};

}  // namespace talvoria::cloud
