#include "cloud/cloud.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/account.hpp"
#include "cloud/aws.hpp"
#include "cloud/gcp.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/text.hpp"
#include "store/secrets.hpp"
#include "core/web.hpp"

namespace talvoria::cloud {

namespace http = platform::http;
using platform::Task;

namespace {

constexpr std::string_view k_no_connection = "That cloud connection no longer exists.";
constexpr std::string_view k_invalid_address = "The connection's address is invalid.";
constexpr std::string_view k_unreachable = "Couldn't reach the provider";
constexpr std::string_view k_hosted_sign_in = "Sign in on the Account page to use hosted models.";

// A provider's message is cut to this many characters.
constexpr std::size_t k_message_limit = 300;
// A refused model name is quoted with at most this many characters.
constexpr std::size_t k_model_quote_limit = 60;
// A cached Vertex token is used until this long before it expires.
constexpr std::chrono::seconds k_token_margin{300};
constexpr std::chrono::seconds k_default_token_lifetime{3600};
// A token lifetime past this is taken as this, so that the expiry stays representable.
constexpr std::uint64_t k_longest_token_lifetime = 10ull * 365 * 24 * 3600;
// Requests without body (model lists, the token request) may take this long.
constexpr std::chrono::seconds k_short_request_limit{30};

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

bool is_built_in_keyed(Kind kind) {
    return kind == Kind::OpenAi || kind == Kind::Anthropic || kind == Kind::Gemini ||
           kind == Kind::OpenRouter;
}

// ---- characters ---------------------------------------------------------------------------------

// The code point starting at `at` in valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return {lead, 1};
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    char32_t point = lead & (0x7F >> length);
    for (std::size_t index = 1; index < length; ++index)
        point = point << 6 | (static_cast<unsigned char>(text[at + index]) & 0x3F);
    return {point, length};
}

// Unicode's White_Space property.
bool is_white_space(char32_t point) {
    return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 ||
           point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 ||
           point == 0x2029 || point == 0x202F || point == 0x205F || point == 0x3000;
}

bool is_control(char32_t point) {
    return point <= 0x1F || (point >= 0x7F && point <= 0x9F);
}

// Whether valid UTF-8 text holds a white space or control character.
bool has_white_space_or_control(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        auto [point, length] = decode_at(text, at);
        if (is_white_space(point) || is_control(point))
            return true;
        at += length;
    }
    return false;
}

// The first `limit` characters of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t count = 0; count < limit && at < text.size(); ++count)
        at += decode_at(text, at).second;
    return std::string(text.substr(0, at));
}

// Valid UTF-8 text without white space at either end.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto [point, length] = decode_at(text, 0);
        if (!is_white_space(point))
            break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        if (!is_white_space(decode_at(text, start).first))
            break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// ---- JSON reading -------------------------------------------------------------------------------

// Reads the member `key` into `target` when present; a member of the wrong type is an error.
template <typename T>
Status read_member(const Json& object, std::string_view key, T& target) {
    auto found = object.find(key);
    if (found == object.end())
        return ok();
    auto value = platform::read_json<T>(*found);
    if (!value.ok())
        return std::move(value).error();
    target = std::move(value).value();
    return ok();
}

// A stored list as parsed, with the entries of its top-level array whose objects (at any depth)
// name a key twice: such an entry is unreadable, though the parsed value keeps only one of the two.
struct StoredList {
    nlohmann::ordered_json list;
    std::set<std::size_t> repeated;
};

// The members keep their written order, so that an entry this version cannot read is written back
// as it was.
StoredList read_stored_list(std::string_view text) {
    std::set<std::size_t> repeated;
    std::vector<std::set<std::string>> open_objects;
    std::ptrdiff_t entry = -1;
    using Ordered = nlohmann::ordered_json;
    auto watch = [&](int depth, Ordered::parse_event_t event, Ordered& parsed) {
        const bool starts_entry = depth == 1 && (event == Ordered::parse_event_t::object_start ||
                                                 event == Ordered::parse_event_t::array_start ||
                                                 event == Ordered::parse_event_t::value);
        if (starts_entry)
            ++entry;
        if (event == Ordered::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == Ordered::parse_event_t::object_end) {
            if (!open_objects.empty())
                open_objects.pop_back();
        } else if (event == Ordered::parse_event_t::key && !open_objects.empty() && entry >= 0) {
            if (!open_objects.back().insert(parsed.get<std::string>()).second)
                repeated.insert(static_cast<std::size_t>(entry));
        }
        return true;
    };
    Ordered list = Ordered::parse(text, watch, false);
    return {std::move(list), std::move(repeated)};
}

// ---- provider messages --------------------------------------------------------------------------

const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// The message of an error body before it is cut.
std::string whole_message(std::string_view body) {
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded())
        parsed = nullptr;
    if (parsed.is_array())
        parsed = parsed.empty() ? Json(nullptr) : Json(parsed.front());

    const Json* error = member(parsed, "error");
    const Json* found = error != nullptr ? member(*error, "message") : nullptr;
    if (found == nullptr)
        found = member(parsed, "message");
    if (found == nullptr)
        found = member(parsed, "Message");
    std::string message = found != nullptr && found->is_string() ? found->get<std::string>() : "";

    // OpenRouter passes the upstream provider's own body along; its message says more.
    const Json* metadata = error != nullptr ? member(*error, "metadata") : nullptr;
    const Json* raw = metadata != nullptr ? member(*metadata, "raw") : nullptr;
    if (raw != nullptr && raw->is_string()) {
        const std::string& raw_text = raw->get_ref<const std::string&>();
        std::string inner = first_characters(whole_message(raw_text), k_message_limit);
        if (inner.empty())
            inner = std::string(trim_white_space(raw_text));
        if (!inner.empty()) {
            if (message.empty())
                message = std::move(inner);
            else if (message != inner)
                message = fmt::format("{}: {}", message, inner);
        }
    }
    return message;
}

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

std::string_view status_sentence(int status, std::string_view message) {
    if (status >= 300 && status <= 399)
        return "The server sent the request somewhere else; enter its final address (redirects "
               "aren't followed, so keys stay with the address they were saved for)";
    if (status == 400) {
        if (platform::ascii_lower(message).find("api key") != std::string::npos)
            return "The API key was refused (wrong, expired, or without access)";
        return "The provider rejected the request. Try again; if it happens again, start a new "
               "chat or choose another model";
    }
    if (status == 401 || status == 403)
        return "The API key was refused (wrong, expired, or without access)";
    if (status == 402)
        return "The account has no credit left";
    if (status == 404)
        return "That model isn't available with this key";
    if (status == 429)
        return "Too many requests or quota used up; wait a moment or check your plan";
    if (status >= 500 && status <= 599)
        return "The provider is having problems; try again shortly";
    return "The provider returned an error";
}

// The response of a request whose body broke off after its status arrived: the body counts as
// unreadable, and so as empty.
http::Result<http::Response> with_unreadable_body(http::Result<http::Response> result) {
    if (result.ok() || !result.error().status ||
        result.error().kind == http::FailureKind::Cancelled)
        return result;
    http::Response response;
    response.status = *result.error().status;
    return response;
}

std::string trailing_slashes_removed(std::string_view address) {
    while (address.ends_with('/'))
        address.remove_suffix(1);
    return std::string(address);
}

// ---- decoders of chat replies -------------------------------------------------------------------

// Anthropic's Messages stream ends with a "message_stop" event (or an "error" event that says
// why it stopped). A stream that ends without either broke off, even when the connection closed
// cleanly, and answers the cut-off sentence instead of a silent, partial success.
class MessagesDecoder final : public relay::Decoder {
public:
    Result<std::string> push(std::string_view bytes) override {
        std::string text = m_chunks.push(bytes);
        observe(text);
        return text;
    }

    Result<std::string> finish() override {
        std::string rest = m_chunks.finish();
        observe(rest);
        if (!m_ended)
            return Error(std::string(relay::k_cut_off));
        return rest;
    }

private:
    // Only the start of a line is kept: the lines that mark the end are short.
    static constexpr std::size_t k_line_limit = 256;

    void observe(std::string_view text) {
        while (!text.empty()) {
            std::size_t end = text.find('\n');
            std::string_view piece = text.substr(0, end);
            if (m_line.size() < k_line_limit)
                m_line.append(piece.substr(0, k_line_limit - m_line.size()));
            if (piece.size() > k_line_limit)
                m_line_too_long = true;
            if (end == std::string_view::npos)
                return;
            check_line();
            m_line.clear();
            m_line_too_long = false;
            text.remove_prefix(end + 1);
        }
    }

    void check_line() {
        if (m_line.size() >= k_line_limit || m_line_too_long)
            return;
        std::string_view line = m_line;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.starts_with("event:")) {
            std::string_view name = trim_white_space(line.substr(6));
            if (name == "message_stop" || name == "error")
                m_ended = true;
        } else if (line.starts_with("data:")) {
            Json data = Json::parse(line.substr(5), nullptr, false);
            const Json* type = member(data, "type");
            if (type != nullptr && (*type == "message_stop" || *type == "error"))
                m_ended = true;
        }
    }

    relay::Utf8Chunks m_chunks;
    std::string m_line;
    bool m_line_too_long = false;
    bool m_ended = false;
};

// Bedrock's binary event stream, re-encoded as server-sent events. A stream that ends inside a
// message broke off.
class EventStreamDecoder final : public relay::Decoder {
public:
    Result<std::string> push(std::string_view bytes) override { return m_stream.push(bytes); }

    Result<std::string> finish() override {
        if (!m_stream.at_boundary())
            return Error(std::string(relay::k_cut_off));
        return std::string();
    }

private:
    aws::EventStream m_stream;
};

}  // namespace

// ---- connection records -------------------------------------------------------------------------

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
    if (!value.is_object())
        return Error(platform::json_type_error("object", value));
    Settings settings;
    TRY(read_member(value, "baseUrl", settings.base_url));
    TRY(read_member(value, "region", settings.region));
    TRY(read_member(value, "bedrockAuth", settings.bedrock_auth));
    TRY(read_member(value, "accessKeyId", settings.access_key_id));
    TRY(read_member(value, "projectId", settings.project_id));
    TRY(read_member(value, "clientEmail", settings.client_email));
    TRY(read_member(value, "privateKeyId", settings.private_key_id));
    TRY(read_member(value, "models", settings.models));
    return settings;
}

Result<Connection> read_record(const Json& value, std::type_identity<Connection>) {
    const auto fields = TRY(platform::JsonFields::of(value));
    Connection connection;
    connection.kind = TRY(fields.required<Kind>("kind"));
    TRY(read_member(value, "id", connection.id));
    TRY(read_member(value, "name", connection.name));
    TRY(read_member(value, "settings", connection.settings));
    return connection;
}

namespace {

// A record's members in the order of the stored form, as `Target` (Json, or ordered_json for the
// stored row itself).
template <typename Target>
Target settings_json(const Settings& settings) {
    Target target = Target::object();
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

template <typename Target>
Target connection_json(const Connection& connection) {
    Target target = Target::object();
    target["id"] = connection.id;
    target["kind"] = kind_name(connection.kind);
    target["name"] = connection.name;
    target["settings"] = settings_json<Target>(connection.settings);
    return target;
}

}  // namespace

void to_json(Json& target, const Settings& settings) {
    target = settings_json<Json>(settings);
}

void to_json(Json& target, const Connection& connection) {
    target = connection_json<Json>(connection);
}

void to_json(Json& target, const ConnectionView& view) {
    to_json(target, view.connection);
    target["hasKey"] = view.has_key;
}

void to_json(Json& target, const Price& price) {
    auto number = [](double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); };
    target = Json::object();
    target["input"] = number(price.input);
    target["output"] = number(price.output);
    if (price.cached_input)
        target["cachedInput"] = number(*price.cached_input);
    if (price.cache_write)
        target["cacheWrite"] = number(*price.cache_write);
}

CloudModelInfo CloudModelInfo::named(std::string name) {
    CloudModelInfo model;
    model.id = name;
    model.name = std::move(name);
    return model;
}

void to_json(Json& target, const CloudModelInfo& model) {
    target = Json::object();
    target["id"] = model.id;
    target["name"] = model.name;
    if (model.context)
        target["context"] = *model.context;
    if (model.price)
        target["price"] = *model.price;
    if (model.server)
        target["server"] = *model.server;
}

void to_json(Json& target, const Saved& saved) {
    target = Json::object();
    target["connection"] = saved.connection;
    target["models"] = saved.models;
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
                    first_characters(platform::utf8_lossy(name), k_model_quote_limit));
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

Result<platform::Url> parse(std::string_view address) {
    auto url = platform::parse_url(address);
    if (!url.ok())
        return Error(std::string(k_invalid_address));
    return std::move(url).value();
}

// ---- keys ---------------------------------------------------------------------------------------

std::optional<std::string> keychain_account(const Connection& connection) {
    if (connection.kind == Kind::Hosted)
        return std::nullopt;
    if (is_built_in_keyed(connection.kind))
        return fmt::format("provider:{}", kind_name(connection.kind));
    return fmt::format("connection:{}", connection.id);
}

namespace {

// The saved key, nothing when there is none (a missing or empty entry), or the keychain's failure.
Result<std::optional<std::string>> read_key(const Connection& connection) {
    std::optional<std::string> key;
    if (connection.kind == Kind::Hosted) {
        key = TRY(account::saved_token());
    } else if (connection.kind == Kind::Vertex) {
        auto bytes = secrets::get_secret(*keychain_account(connection));
        if (bytes.ok())
            key = platform::to_string(bytes.value());
        else if (!secrets::is_no_entry(bytes.error()))
            return std::move(bytes).error();
    } else {
        auto text = secrets::get_password(*keychain_account(connection));
        if (text.ok())
            key = std::move(text).value();
        else if (!secrets::is_no_entry(text.error()))
            return std::move(text).error();
    }
    if (key && key->empty())
        key.reset();
    return key;
}

}  // namespace

std::optional<std::string> read_secret(const Connection& connection) {
    // An unreadable keychain, like a missing or empty entry, is no key here: this answers only
    // whether a key can be used.
    auto key = read_key(connection);
    return key.ok() ? std::move(key).value() : std::nullopt;
}

Status write_secret(const Connection& connection, std::string_view key) {
    auto account = keychain_account(connection);
    if (!account)
        return ok();
    Status written = ok();
    if (connection.kind == Kind::Vertex) {
        const platform::Bytes bytes(key.begin(), key.end());
        written = secrets::set_secret(*account, bytes);
    } else {
        if (!platform::is_valid_utf8(key))
            return fail("That key isn't text.");
        written = secrets::set_password(*account, key);
    }
    if (!written.ok())
        return fail("Could not save the key in the system keychain: {}", written.error().message);
    return ok();
}

Result<std::optional<std::string>> key_for(const Connection& connection) {
    auto key = read_key(connection);
    // A keychain that cannot be read is not a missing key: saying "add one" would send the user
    // to enter a key that is already there.
    if (!key.ok())
        return fail("Could not read the key from the system keychain: {}", key.error().message);
    if (key.value())
        return std::move(key).value();
    if (connection.kind == Kind::Custom)
        return std::optional<std::string>();
    if (connection.kind == Kind::Hosted)
        return Error(std::string(k_hosted_sign_in));
    return fail("No key saved for {}. Add one in Settings.", connection.name);
}

// ---- provider addresses -------------------------------------------------------------------------

Endpoints Endpoints::from_environment() {
    Endpoints endpoints;
    auto replace = [](const char* variable, auto& target) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != '\0')
            target = trailing_slashes_removed(value);
    };
    replace("TALVORIA_OPENAI_URL", endpoints.openai);
    replace("TALVORIA_ANTHROPIC_URL", endpoints.anthropic);
    replace("TALVORIA_GEMINI_URL", endpoints.gemini);
    replace("TALVORIA_OPENROUTER_URL", endpoints.openrouter);
    replace("TALVORIA_BEDROCK_URL", endpoints.bedrock);
    replace("TALVORIA_VERTEX_URL", endpoints.vertex);
    if (const char* token = std::getenv("TALVORIA_GOOGLE_TOKEN_URL"); token && *token != '\0')
        endpoints.google_token = token;
    return endpoints;
}

std::string vertex_origin(const Endpoints& endpoints, std::string_view region) {
    if (endpoints.vertex)
        return *endpoints.vertex;
    if (region == "us" || region == "eu")
        return fmt::format("https://aiplatform.{}.rep.googleapis.com", region);
    if (region == "global")
        return "https://aiplatform.googleapis.com";
    return fmt::format("https://{}-aiplatform.googleapis.com", region);
}

Result<std::string> chat_url(const Endpoints& endpoints, const Connection& connection,
                             std::string_view model) {
    const Settings& settings = connection.settings;
    std::string address;
    switch (connection.kind) {
        case Kind::OpenAi:
            address = endpoints.openai + "/v1/chat/completions";
            break;
        case Kind::Anthropic:
            address = endpoints.anthropic + "/v1/messages";
            break;
        case Kind::Gemini:
            address = endpoints.gemini + "/v1beta/openai/chat/completions";
            break;
        case Kind::OpenRouter:
            address = endpoints.openrouter + "/api/v1/chat/completions";
            break;
        case Kind::Custom:
            address = fmt::format("{}/chat/completions", settings.base_url);
            break;
        case Kind::Azure:
            address = fmt::format("{}/openai/v1/chat/completions", settings.base_url);
            break;
        case Kind::Bedrock: {
            std::string origin = endpoints.bedrock.value_or(
                fmt::format("https://bedrock-runtime.{}.amazonaws.com", settings.region));
            address = fmt::format("{}/model/{}/converse-stream", origin,
                                  platform::percent_encode_component(model));
            break;
        }
        case Kind::Vertex: {
            std::string base = fmt::format("{}/v1/projects/{}/locations/{}",
                                           vertex_origin(endpoints, settings.region),
                                           settings.project_id, settings.region);
            if (model.starts_with("claude")) {
                // Vertex names a Claude version with "@", which stays as it is in the path.
                std::string encoded = platform::percent_encode_component(model);
                for (std::size_t at = encoded.find("%40"); at != std::string::npos;
                     at = encoded.find("%40", at + 1))
                    encoded.replace(at, 3, "@");
                address = fmt::format("{}/publishers/anthropic/models/{}:streamRawPredict", base,
                                      encoded);
            } else {
                address = base + "/endpoints/openapi/chat/completions";
            }
            break;
        }
        case Kind::Hosted:
            address = TRY(account::endpoint("api/hosted/v1/chat/completions"));
            break;
    }
    TRY(parse(address));
    return address;
}

std::string ollama_chat_url(std::string_view base_url) {
    return ollama_origin(base_url) + "/api/chat";
}

// ---- provider errors ----------------------------------------------------------------------------

std::string provider_message(std::string_view body) {
    return first_characters(whole_message(body), k_message_limit);
}

Status check_status(int status, std::string_view body) {
    if (is_success(status))
        return ok();
    const std::string message = provider_message(body);
    std::string_view sentence = status_sentence(status, message);
    if (message.empty())
        return fail("{} (HTTP {}).", sentence, status);
    return fail("{} (HTTP {}): {}", sentence, status, message);
}

std::string hosted_error(int status, std::string_view body) {
    if (status == 401)
        return "Your sign-in has ended. Sign in again on the Account page to use hosted models.";
    const std::string message = provider_message(body);
    Json parsed = Json::parse(body, nullptr, false);
    const Json* resets = member(parsed, "resetsAt");
    if (resets != nullptr && resets->is_string() && !resets->get_ref<const std::string&>().empty())
        return fmt::format("{} It resets {}.", message, resets->get_ref<const std::string&>());
    if (!message.empty())
        return message;
    return fmt::format("Hosted models aren't available right now (HTTP {}).", status);
}

Result<std::string> text_of(const http::Response& response) {
    TRY(check_status(response.status, response.body));
    return response.body;
}

// ---- the shared state ---------------------------------------------------------------------------

Result<http::Client> make_client() {
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(20);
    options.read_timeout = std::chrono::seconds(300);
    options.redirects = http::RedirectPolicy::none();
    options.user_agent = "Talvoria (desktop assistant)";
    auto client = http::Client::create(std::move(options));
    if (!client.ok())
        return fail("Could not prepare the http client for cloud models: {}",
                    client.error().message);
    return std::move(client).value();
}

Cloud::Cloud(platform::Runtime& runtime, platform::Clock& clock, Endpoints endpoints,
             http::Client client, const std::optional<std::string>& stored)
    : m_runtime(runtime),
      m_clock(clock),
      m_endpoints(std::move(endpoints)),
      m_client(std::move(client)) {
    if (!stored)
        return;
    StoredList read = read_stored_list(*stored);
    if (!read.list.is_array())
        return;
    for (std::size_t index = 0; index < read.list.size(); ++index) {
        auto& entry = read.list[index];
        auto connection = read_record(Json(entry), std::type_identity<Connection>());
        if (!connection.ok() || read.repeated.contains(index)) {
            m_unreadable.push_back(std::move(entry));
            continue;
        }
        // The built-in keyed kinds are never stored; an entry of one is left over from a mistake.
        if (is_built_in_keyed(connection->kind))
            continue;
        m_connections.push_back(std::move(connection).value());
    }
}

Result<std::shared_ptr<Cloud>> Cloud::create(platform::Runtime& runtime,
                                             const std::optional<std::string>& stored) {
    http::Client client = TRY(make_client());
    return std::make_shared<Cloud>(runtime, platform::system_clock(), Endpoints::from_environment(),
                                   std::move(client), stored);
}

Result<Connection> Cloud::get(std::string_view id) const {
    if (auto connection = built_in(id))
        return std::move(*connection);
    std::lock_guard lock(m_connections_mutex);
    for (const Connection& connection : m_connections) {
        if (connection.id == id)
            return connection;
    }
    return Error(std::string(k_no_connection));
}

std::vector<ConnectionView> Cloud::list() const {
    std::vector<Connection> connections;
    for (std::string_view id : {"openai", "anthropic", "gemini", "openrouter", "hosted"})
        connections.push_back(*built_in(id));
    {
        std::lock_guard lock(m_connections_mutex);
        connections.insert(connections.end(), m_connections.begin(), m_connections.end());
    }
    std::vector<ConnectionView> views;
    views.reserve(connections.size());
    for (Connection& connection : connections) {
        const bool has_key = read_secret(connection).has_value();
        views.push_back({std::move(connection), has_key});
    }
    return views;
}

Status Cloud::remove(std::string_view id) {
    const Connection connection = TRY(get(id));
    if (connection.kind == Kind::Hosted)
        return ok();
    if (!m_stored_list_read)
        return Error(std::string(k_list_unread));
    auto removed = secrets::delete_entry(*keychain_account(connection));
    if (!removed.ok() && !secrets::is_no_entry(removed.error()))
        return fail("Could not remove the key: {}", removed.error().message);
    if (is_built_in_keyed(connection.kind))
        return ok();
    std::lock_guard lock(m_connections_mutex);
    std::erase_if(m_connections, [&](const Connection& saved) { return saved.id == id; });
    return ok();
}

void Cloud::upsert(Connection connection) {
    std::lock_guard lock(m_connections_mutex);
    for (Connection& saved : m_connections) {
        if (saved.id == connection.id) {
            saved = std::move(connection);
            return;
        }
    }
    m_connections.push_back(std::move(connection));
}

std::string Cloud::saved_json() const {
    // Written with its keys in the order of the records, so the stored row reads like the page's
    // own records.
    using Ordered = nlohmann::ordered_json;
    Ordered list = Ordered::array();
    {
        std::lock_guard lock(m_connections_mutex);
        for (const Connection& connection : m_connections)
            list.push_back(connection_json<Ordered>(connection));
        for (const auto& entry : m_unreadable)
            list.push_back(entry);
    }
    // A text that is not UTF-8 is written with replacement characters; failing here instead would
    // have written an empty list over every saved connection.
    return list.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::vector<Connection> Cloud::saved() const {
    std::lock_guard lock(m_connections_mutex);
    return m_connections;
}

std::vector<Json> Cloud::unreadable() const {
    std::lock_guard lock(m_connections_mutex);
    return std::vector<Json>(m_unreadable.begin(), m_unreadable.end());
}

// g++ 12 reports the coroutine frames below as freed by a mismatched operator delete: Asio's
// awaitable frames have their own matching operator new and delete, and the warning is a known
// false positive of that compiler for coroutines that may finish before their first suspension.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Sends a request with a client of these options and reads the whole reply, whatever its status.
// A transport failure is the sentence "Couldn't reach the provider" with its reason.
Task<Result<http::Response>> send_whole(platform::Runtime& runtime, http::ClientOptions options,
                                        http::Request request) {
    auto client = http::Client::create(std::move(options));
    if (!client.ok())
        co_return std::move(client).error();
    auto send_task = http::send_async(runtime, std::move(client).value(), std::move(request));
    auto response = with_unreadable_body(co_await std::move(send_task));
    if (!response.ok())
        co_return Error(web::net_error(k_unreachable, response.error()));
    co_return std::move(response).value();
}

}  // namespace

Task<Result<http::Request>> Cloud::prepare(Connection connection, std::string method,
                                           std::string address, std::optional<std::string> body,
                                           std::optional<std::string> key) {
    auto url = parse(address);
    if (!url.ok())
        co_return std::move(url).error();
    const std::string key_text = key.value_or("");

    // Vertex signs in first: without a token nothing is sent.
    std::optional<std::string> vertex_access;
    if (connection.kind == Kind::Vertex) {
        auto token_task = vertex_token(connection, key_text);
        auto token = co_await std::move(token_task);
        if (!token.ok())
            co_return std::move(token).error();
        vertex_access = std::move(token).value();
    }

    http::Request request;
    request.method = method;
    request.url = address;
    if (body) {
        request.set_header("content-type", "application/json");
        request.body = std::move(*body);
    }
    auto bearer = [&request](std::string_view token) {
        request.set_header("Authorization", fmt::format("Bearer {}", token), http::Sensitive::Yes);
    };
    switch (connection.kind) {
        case Kind::Anthropic:
            request.set_header("x-api-key", key_text, http::Sensitive::Yes);
            request.set_header("anthropic-version", "2023-06-01");
            break;
        case Kind::OpenRouter:
            bearer(key_text);
            request.set_header("X-Title", "Talvoria");
            break;
        case Kind::Custom:
            if (key)
                bearer(key_text);
            break;
        case Kind::Azure:
            request.set_header("api-key", key_text, http::Sensitive::Yes);
            break;
        case Kind::Bedrock:
            if (connection.settings.bedrock_auth == "accessKey") {
                const aws::SigningInput input{method,       url.value(),
                                              request.body, connection.settings.region,
                                              "bedrock",    m_clock.now_ms() / 1000};
                const aws::Credentials credentials{connection.settings.access_key_id, key_text};
                for (auto& [name, value] : aws::sign(input, credentials))
                    request.headers.push_back({name, value, http::Sensitive::Yes});
            } else {
                bearer(key_text);
            }
            break;
        case Kind::Vertex:
            bearer(*vertex_access);
            break;
        case Kind::OpenAi:
        case Kind::Gemini:
        case Kind::Hosted:
            bearer(key_text);
            break;
    }
    co_return request;
}

Task<Result<http::Response>> Cloud::send(Connection connection, std::string method,
                                         std::string address, std::optional<std::string> body,
                                         std::optional<std::string> key) {
    const bool has_body = body.has_value();
    auto prepare_task = prepare(std::move(connection), std::move(method), std::move(address),
                                std::move(body), std::move(key));
    auto request = co_await std::move(prepare_task);
    if (!request.ok())
        co_return std::move(request).error();

    http::ClientOptions options = m_client.options();
    if (!has_body)
        options.total_timeout = k_short_request_limit;
    auto send_task = send_whole(m_runtime, std::move(options), std::move(request).value());
    co_return co_await std::move(send_task);
}

Task<Result<std::string>> Cloud::vertex_token(Connection connection, std::string key) {
    {
        std::lock_guard lock(m_tokens_mutex);
        auto cached = m_tokens.find(connection.id);
        if (cached != m_tokens.end() &&
            m_clock.steady_now() + k_token_margin < cached->second.expiry)
            co_return cached->second.token;
    }

    const platform::Bytes key_bytes(key.begin(), key.end());
    auto signed_token =
        gcp::assertion(connection.settings.client_email, connection.settings.private_key_id,
                       key_bytes, m_clock.now_ms() / 1000, m_endpoints.google_token);
    if (!signed_token.ok())
        co_return std::move(signed_token).error();

    http::Request request;
    request.method = "POST";
    request.url = m_endpoints.google_token;
    request.set_header("content-type", "application/x-www-form-urlencoded");
    request.body = gcp::token_request(signed_token.value());

    http::ClientOptions options = m_client.options();
    options.total_timeout = k_short_request_limit;
    auto send_task = send_whole(m_runtime, std::move(options), std::move(request));
    auto response = co_await std::move(send_task);
    if (!response.ok())
        co_return std::move(response).error();

    Json answer = Json::parse(response->body, nullptr, false);
    const Json* token = member(answer, "access_token");
    if (is_success(response->status) && token != nullptr && token->is_string()) {
        std::chrono::seconds lifetime = k_default_token_lifetime;
        const Json* expires_in = member(answer, "expires_in");
        if (expires_in != nullptr && expires_in->is_number_unsigned()) {
            lifetime = std::chrono::seconds(
                std::min(expires_in->get<std::uint64_t>(), k_longest_token_lifetime));
        }
        std::string access = token->get<std::string>();
        std::lock_guard lock(m_tokens_mutex);
        m_tokens.insert_or_assign(connection.id,
                                  CachedToken{access, m_clock.steady_now() + lifetime});
        co_return access;
    }

    std::string reason = "no reason given";
    if (const Json* description = member(answer, "error_description");
        description != nullptr && description->is_string())
        reason = description->get<std::string>();
    else if (const Json* error = member(answer, "error"); error != nullptr && error->is_string())
        reason = error->get<std::string>();
    co_return fail("Google refused the service account key (HTTP {}): {}", response->status,
                   reason);
}

void Cloud::forget_token(std::string_view connection_id) {
    std::lock_guard lock(m_tokens_mutex);
    m_tokens.erase(std::string(connection_id));
}

Task<Status> Cloud::chat(const commands::local::CancelFlag& cancel, std::string connection_id,
                         std::string model, Json body, bool ollama, relay::TextSink sink) {
    auto found = get(connection_id);
    if (!found.ok())
        co_return std::move(found).error();
    const Connection connection = std::move(found).value();
    if (auto checked = check_model(connection.kind, model); !checked.ok())
        co_return std::move(checked).error();

    auto read_key = [connection] { return key_for(connection); };
    auto key_task = m_runtime.blocking(std::move(read_key));
    auto key = co_await std::move(key_task);
    if (!key.ok())
        co_return std::move(key).error();

    std::string address;
    if (ollama && connection.kind == Kind::Custom) {
        address = ollama_chat_url(connection.settings.base_url);
    } else {
        auto url = chat_url(m_endpoints, connection, model);
        if (!url.ok())
            co_return std::move(url).error();
        address = std::move(url).value();
    }

    auto prepare_task =
        prepare(connection, "POST", std::move(address), body.dump(), std::move(key).value());
    auto request = co_await std::move(prepare_task);
    if (!request.ok())
        co_return std::move(request).error();

    std::unique_ptr<relay::Decoder> decoder;
    if (connection.kind == Kind::Bedrock)
        decoder = std::make_unique<EventStreamDecoder>();
    else if (connection.kind == Kind::Anthropic ||
             (connection.kind == Kind::Vertex && model.starts_with("claude")))
        decoder = std::make_unique<MessagesDecoder>();
    else
        decoder = std::make_unique<relay::TextDecoder>();

    auto stream_task = relay::stream(m_runtime, m_client, std::move(request).value(), cancel,
                                     *decoder, std::move(sink));
    relay::Outcome outcome = co_await std::move(stream_task);
    switch (outcome.end) {
        case relay::Outcome::End::Finished:
        case relay::Outcome::End::Cancelled:
            co_return ok();
        case relay::Outcome::End::NoReply:
            co_return Error(web::net_error(k_unreachable, *outcome.failure));
        case relay::Outcome::End::Refused:
            if (connection.kind == Kind::Hosted)
                co_return Error(hosted_error(outcome.status, outcome.body));
            co_return check_status(outcome.status, outcome.body);
        case relay::Outcome::End::CutOff:
            if (connection.kind == Kind::Bedrock)
                co_return Error(web::net_error("The answer was cut off", *outcome.failure));
            co_return Error(std::string(relay::k_cut_off));
        case relay::Outcome::End::Failed:
            co_return Error(std::move(outcome.sentence));
    }
    co_return ok();
}

#pragma GCC diagnostic pop

}  // namespace talvoria::cloud

namespace talvoria::cloud {

// ---- model lists --------------------------------------------------------------------------------

namespace {

Json parse_body(std::string_view body) {
    Json parsed = Json::parse(body, nullptr, false);
    return parsed.is_discarded() ? Json(nullptr) : parsed;
}

const Json* text_member(const Json& value, std::string_view key) {
    const Json* found = member(value, key);
    return found != nullptr && found->is_string() ? found : nullptr;
}

// A price per token, as the provider writes it (a text), in dollars per million tokens.
std::optional<double> per_million(const Json& pricing, std::string_view key) {
    const Json* found = text_member(pricing, key);
    if (found == nullptr)
        return std::nullopt;
    const std::string& text = found->get_ref<const std::string&>();
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0)
        return std::nullopt;
    return std::round(value * 1e6 * 1e6) / 1e6;
}

bool array_holds(const Json& value, std::string_view key, std::string_view wanted) {
    const Json* found = member(value, key);
    if (found == nullptr || !found->is_array())
        return false;
    return std::any_of(found->begin(), found->end(),
                       [&](const Json& item) { return item.is_string() && item == wanted; });
}

// The saved names first, then every listed model that is not one of them.
std::vector<CloudModelInfo> merged(const Settings& settings, std::vector<CloudModelInfo> listed) {
    std::vector<CloudModelInfo> models;
    for (const std::string& name : settings.models)
        models.push_back(CloudModelInfo::named(name));
    for (CloudModelInfo& model : listed) {
        if (std::find(settings.models.begin(), settings.models.end(), model.id) ==
            settings.models.end())
            models.push_back(std::move(model));
    }
    return models;
}

}  // namespace

std::vector<CloudModelInfo> parse_models(std::string_view body) {
    const Json parsed = parse_body(body);
    const Json* data = member(parsed, "data");
    std::vector<CloudModelInfo> models;
    if (data == nullptr || !data->is_array())
        return models;
    for (const Json& element : *data) {
        const Json* id = text_member(element, "id");
        if (id == nullptr)
            continue;
        CloudModelInfo model;
        std::string_view id_text = id->get_ref<const std::string&>();
        while (id_text.starts_with("models/"))
            id_text.remove_prefix(7);
        model.id = std::string(id_text);
        if (const Json* name = text_member(element, "display_name"))
            model.name = name->get<std::string>();
        else if (const Json* other = text_member(element, "name"))
            model.name = other->get<std::string>();
        else
            model.name = model.id;
        if (const Json* pricing = member(element, "pricing")) {
            auto input = per_million(*pricing, "prompt");
            auto output = per_million(*pricing, "completion");
            if (input && output) {
                model.price = Price{*input, *output, per_million(*pricing, "input_cache_read"),
                                    per_million(*pricing, "input_cache_write")};
            }
        }
        const Json* context = member(element, "context_length");
        if (context != nullptr && context->is_number_unsigned())
            model.context = context->get<std::uint64_t>();
        models.push_back(std::move(model));
    }
    std::stable_sort(models.begin(), models.end(),
                     [](const auto& left, const auto& right) { return left.id < right.id; });
    models.erase(
        std::unique(models.begin(), models.end(),
                    [](const auto& left, const auto& right) { return left.id == right.id; }),
        models.end());
    return models;
}

std::vector<CloudModelInfo> parse_bedrock(std::string_view foundation_models,
                                          std::string_view inference_profiles) {
    std::vector<CloudModelInfo> models;
    const Json profiles = parse_body(inference_profiles);
    const Json* summaries = member(profiles, "inferenceProfileSummaries");
    if (summaries != nullptr && summaries->is_array()) {
        for (const Json& entry : *summaries) {
            const Json* status = member(entry, "status");
            if (status != nullptr && *status == "INACTIVE")
                continue;
            const Json* id = text_member(entry, "inferenceProfileId");
            if (id == nullptr)
                continue;
            const Json* name = text_member(entry, "inferenceProfileName");
            models.push_back({id->get<std::string>(), name ? name->get<std::string>() : "",
                              std::nullopt, std::nullopt, std::nullopt});
        }
    }
    const Json foundation = parse_body(foundation_models);
    const Json* model_summaries = member(foundation, "modelSummaries");
    if (model_summaries != nullptr && model_summaries->is_array()) {
        for (const Json& entry : *model_summaries) {
            if (!array_holds(entry, "outputModalities", "TEXT") ||
                !array_holds(entry, "inferenceTypesSupported", "ON_DEMAND"))
                continue;
            const Json* streaming = member(entry, "responseStreamingSupported");
            if (streaming != nullptr && *streaming == false)
                continue;
            const Json* lifecycle = member(entry, "modelLifecycle");
            const Json* status = lifecycle != nullptr ? member(*lifecycle, "status") : nullptr;
            if (status != nullptr && *status == "LEGACY")
                continue;
            const Json* id = text_member(entry, "modelId");
            if (id == nullptr)
                continue;
            const Json* provider = text_member(entry, "providerName");
            const Json* model_name = text_member(entry, "modelName");
            std::string name =
                fmt::format("{} {}", provider ? provider->get<std::string>() : "",
                            model_name ? model_name->get<std::string>() : id->get<std::string>());
            models.push_back({id->get<std::string>(), std::string(trim_white_space(name)),
                              std::nullopt, std::nullopt, std::nullopt});
        }
    }
    return models;
}

std::vector<CloudModelInfo> parse_hosted_models(std::string_view body) {
    const Json parsed = parse_body(body);
    const Json* list = member(parsed, "models");
    std::vector<CloudModelInfo> models;
    if (list == nullptr || !list->is_array())
        return models;
    for (const Json& entry : *list) {
        const Json* id = text_member(entry, "id");
        const Json* name = text_member(entry, "name");
        if (id != nullptr && name != nullptr)
            models.push_back({id->get<std::string>(), name->get<std::string>(), std::nullopt,
                              std::nullopt, std::nullopt});
    }
    return models;
}

std::vector<std::string> ollama_tags(std::string_view body) {
    const Json parsed = parse_body(body);
    const Json* list = member(parsed, "models");
    std::vector<std::string> names;
    if (list == nullptr || !list->is_array())
        return names;
    for (const Json& entry : *list) {
        if (const Json* name = text_member(entry, "name"))
            names.push_back(name->get<std::string>());
        else if (const Json* model = text_member(entry, "model"))
            names.push_back(model->get<std::string>());
    }
    return names;
}

std::optional<std::uint64_t> ollama_context(std::string_view body) {
    const Json parsed = parse_body(body);
    if (const Json* parameters = text_member(parsed, "parameters")) {
        std::string_view lines = parameters->get_ref<const std::string&>();
        while (!lines.empty()) {
            const std::size_t end = lines.find('\n');
            std::string_view line = trim_white_space(lines.substr(0, end));
            lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
            if (!line.starts_with("num_ctx"))
                continue;
            std::string_view rest = trim_white_space(line.substr(7));
            if (rest.starts_with('+'))
                rest.remove_prefix(1);
            if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char digit) {
                    return digit >= '0' && digit <= '9';
                }))
                continue;
            std::uint64_t value = 0;
            bool overflow = false;
            for (char digit : rest) {
                const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(digit - '0');
                if (value > (UINT64_MAX - 9) / 10 && next / 10 != value)
                    overflow = true;
                value = next;
            }
            if (!overflow)
                return value;
        }
    }
    const Json* info = member(parsed, "model_info");
    if (info != nullptr && info->is_object()) {
        for (const auto& [key, value] : info->items()) {
            if (!std::string_view(key).ends_with(".context_length"))
                continue;
            if (value.is_number_unsigned())
                return value.get<std::uint64_t>();
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool is_ollama_version(std::string_view body) {
    const Json parsed = parse_body(body);
    return parsed.is_object() && parsed.size() == 1 && text_member(parsed, "version") != nullptr;
}

std::string ollama_origin(std::string_view base_url) {
    std::string origin = trailing_slashes_removed(base_url);
    if (origin.ends_with("/v1"))
        origin.resize(origin.size() - 3);
    return origin;
}

Task<Result<std::vector<CloudModelInfo>>> Cloud::models(std::string id) {
    auto connection = get(id);
    if (!connection.ok())
        co_return std::move(connection).error();
    auto read = [copy = connection.value()] { return key_for(copy); };
    auto key_task = m_runtime.blocking(std::move(read));
    auto key = co_await std::move(key_task);
    if (!key.ok())
        co_return std::move(key).error();
    auto list = list_models_with(std::move(connection).value(), std::move(key).value());
    co_return co_await std::move(list);
}

Task<Result<std::vector<CloudModelInfo>>> Cloud::list_models_with(Connection connection,
                                                                  std::optional<std::string> key) {
    // One request without body; its body text, or the sentence for its status or transport.
    auto get_text = [this, &connection, &key](std::string address) -> Task<Result<std::string>> {
        auto send_task = send(connection, "GET", std::move(address), std::nullopt, key);
        auto response = co_await std::move(send_task);
        if (!response.ok())
            co_return std::move(response).error();
        co_return text_of(response.value());
    };

    const Settings& settings = connection.settings;
    std::vector<CloudModelInfo> listed;
    switch (connection.kind) {
        case Kind::OpenAi:
        case Kind::Anthropic:
        case Kind::Gemini: {
            const std::string address = connection.kind == Kind::OpenAi
                                            ? m_endpoints.openai + "/v1/models"
                                        : connection.kind == Kind::Anthropic
                                            ? m_endpoints.anthropic + "/v1/models?limit=100"
                                            : m_endpoints.gemini + "/v1beta/openai/models";
            auto body = co_await get_text(address);
            if (!body.ok())
                co_return std::move(body).error();
            listed = parse_models(body.value());
            break;
        }
        case Kind::OpenRouter: {
            auto checked = co_await get_text(m_endpoints.openrouter + "/api/v1/key");
            if (!checked.ok())
                co_return std::move(checked).error();
            auto body = co_await get_text(m_endpoints.openrouter + "/api/v1/models");
            if (!body.ok())
                co_return std::move(body).error();
            listed = parse_models(body.value());
            break;
        }
        case Kind::Custom: {
            auto ollama = co_await ollama_models(connection, key);
            if (ollama)
                co_return std::move(*ollama);
            auto send_task =
                send(connection, "GET", trailing_slashes_removed(settings.base_url) + "/models",
                     std::nullopt, key);
            auto response = co_await std::move(send_task);
            if (!response.ok())
                co_return std::move(response).error();
            // A server without a model list still serves the names the user saved.
            if (response->status != 404 && response->status != 405) {
                auto body = text_of(response.value());
                if (!body.ok())
                    co_return std::move(body).error();
                listed = parse_models(body.value());
            }
            break;
        }
        case Kind::Azure: {
            auto body = co_await get_text(settings.base_url + "/openai/v1/models");
            if (!body.ok())
                co_return std::move(body).error();
            break;
        }
        case Kind::Bedrock: {
            const std::string origin =
                m_endpoints.bedrock
                    ? *m_endpoints.bedrock
                    : fmt::format("https://bedrock.{}.amazonaws.com", settings.region);
            auto foundation =
                co_await get_text(origin + "/foundation-models?byOutputModality=TEXT");
            if (!foundation.ok())
                co_return std::move(foundation).error();
            auto profiles = co_await get_text(
                origin + "/inference-profiles?maxResults=1000&typeEquals=SYSTEM_DEFINED");
            if (!profiles.ok())
                co_return std::move(profiles).error();
            listed = parse_bedrock(foundation.value(), profiles.value());
            break;
        }
        case Kind::Vertex: {
            auto token_task = vertex_token(connection, key.value_or(""));
            auto token = co_await std::move(token_task);
            if (!token.ok())
                co_return std::move(token).error();
            break;
        }
        case Kind::Hosted: {
            auto address = account::endpoint("api/hosted/status");
            if (!address.ok())
                co_return std::move(address).error();
            auto send_task = send(connection, "GET", std::move(address).value(), std::nullopt, key);
            auto response = co_await std::move(send_task);
            if (!response.ok())
                co_return std::move(response).error();
            if (!is_success(response->status))
                co_return Error(hosted_error(response->status, response->body));
            listed = parse_hosted_models(response->body);
            break;
        }
    }
    co_return merged(settings, std::move(listed));
}

Task<std::optional<std::vector<CloudModelInfo>>> Cloud::ollama_models(
    const Connection& connection, const std::optional<std::string>& key) {
    const std::string origin = ollama_origin(connection.settings.base_url);
    // Whatever goes wrong while probing means a plain OpenAI-compatible server, whose own listing
    // then reports the failure.
    auto version_task = send(connection, "GET", origin + "/api/version", std::nullopt, key);
    auto version = co_await std::move(version_task);
    if (!version.ok() || !is_success(version->status) || !is_ollama_version(version->body))
        co_return std::nullopt;
    auto tags_task = send(connection, "GET", origin + "/api/tags", std::nullopt, key);
    auto tags = co_await std::move(tags_task);
    if (!tags.ok() || !is_success(tags->status))
        co_return std::nullopt;

    std::vector<std::string> names = connection.settings.models;
    for (std::string& name : ollama_tags(tags->body)) {
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    std::vector<CloudModelInfo> models;
    for (std::string& name : names) {
        CloudModelInfo model = CloudModelInfo::named(name);
        model.server = "ollama";
        auto show_task =
            send(connection, "POST", origin + "/api/show", Json{{"model", name}}.dump(), key);
        auto shown = co_await std::move(show_task);
        if (shown.ok() && is_success(shown->status))
            model.context = ollama_context(shown->body);
        models.push_back(std::move(model));
    }
    co_return models;
}

}  // namespace talvoria::cloud

namespace talvoria::cloud {

// ---- saving -------------------------------------------------------------------------------------

namespace {

constexpr std::size_t k_most_models = 50;
constexpr std::size_t k_longest_built_in_key = 400;
constexpr std::size_t k_longest_saved_key = 2000;
constexpr std::size_t k_longest_name = 60;

constexpr std::string_view k_azure_domains[] = {".openai.azure.com", ".cognitiveservices.azure.com",
                                                ".services.ai.azure.com"};

bool all_of(std::string_view text, auto predicate) {
    return std::all_of(text.begin(), text.end(), predicate);
}

bool is_lower_or_digit(char letter) {
    return (letter >= 'a' && letter <= 'z') || (letter >= '0' && letter <= '9');
}

bool is_digit(char letter) {
    return letter >= '0' && letter <= '9';
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const std::size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos)
            return parts;
        text.remove_prefix(end + 1);
    }
}

// Addresses on this computer or the local network, where plain http is allowed.
bool is_local_host(const platform::Url& url) {
    if (url.host_kind == platform::HostKind::Ipv4) {
        auto parts = split(url.host, '.');
        if (parts.size() != 4)
            return false;
        int first = std::atoi(std::string(parts[0]).c_str());
        int second = std::atoi(std::string(parts[1]).c_str());
        return first == 10 || first == 127 || (first == 169 && second == 254) ||
               (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
    }
    if (url.host_kind == platform::HostKind::Ipv6) {
        if (url.host == "::1")
            return true;
        // Unique-local addresses, fc00::/7: the first group's top seven bits are 1111110.
        const std::string_view first = std::string_view(url.host).substr(0, url.host.find(':'));
        if (first.empty() || first.size() > 4)
            return false;
        unsigned value = 0;
        for (char digit : first) {
            const int digit_value = platform::hex_digit_value(digit);
            if (digit_value < 0)
                return false;
            value = value * 16 + static_cast<unsigned>(digit_value);
        }
        return (value & 0xFE00u) == 0xFC00u;
    }
    if (url.host_kind == platform::HostKind::Name)
        return url.host == "localhost" || url.host.ends_with(".local");
    return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http")
        return 80;
    if (scheme == "https")
        return 443;
    return std::nullopt;
}

Result<Settings> validate_custom(Settings cleaned, std::string_view given) {
    auto url = platform::parse_url(trim_white_space(given));
    if (!url.ok() || url->host_kind == platform::HostKind::None || url->host.empty())
        return fail("Enter the server's address, such as https://api.groq.com/openai/v1");
    if (url->scheme != "http" && url->scheme != "https")
        return fail("The address must start with https://");
    if (url->scheme == "http" && !is_local_host(url.value()))
        return fail(
            "Use an https:// address (plain http is only allowed on this computer or your local "
            "network).");
    if (url->user || url->password || url->query || url->fragment)
        return fail("Enter only the base address, without a name, password or ?query.");
    std::string host =
        url->host_kind == platform::HostKind::Ipv6 ? "[" + url->host + "]" : url->host;
    std::string address = url->scheme + "://" + host;
    if (url->port && url->port != default_port(url->scheme))
        address += fmt::format(":{}", *url->port);
    address += url->path;
    cleaned.base_url = trailing_slashes_removed(address);
    return cleaned;
}

Result<Settings> validate_azure(Settings cleaned, std::string_view given) {
    std::string address(trim_white_space(given));
    if (address.find("://") == std::string::npos)
        address = "https://" + address;
    auto url = platform::parse_url(address);
    const bool usable = [&] {
        if (!url.ok() || url->scheme != "https" || url->port ||
            url->host_kind != platform::HostKind::Name)
            return false;
        return std::any_of(
            std::begin(k_azure_domains), std::end(k_azure_domains), [&](std::string_view domain) {
                return url->host.size() > domain.size() && url->host.ends_with(domain);
            });
    }();
    if (!usable)
        return fail("Enter the resource's address, such as https://my-resource.openai.azure.com");
    if (cleaned.models.empty())
        return fail("Add the name of at least one deployment (Azure AI Foundry → Deployments).");
    cleaned.base_url = "https://" + url->host;
    return cleaned;
}

bool is_aws_region(std::string_view region) {
    auto parts = split(region, '-');
    if (parts.size() != 3 && parts.size() != 4)
        return false;
    for (std::string_view part : parts) {
        if (part.empty() || !all_of(part, is_lower_or_digit))
            return false;
    }
    return parts.front().size() == 2 && all_of(parts.back(), is_digit);
}

bool is_vertex_location(std::string_view location) {
    if (location == "global" || location == "us" || location == "eu")
        return true;
    auto parts = split(location, '-');
    if (parts.size() != 2 || parts[0].empty())
        return false;
    const bool letters =
        all_of(parts[0], [](char letter) { return letter >= 'a' && letter <= 'z'; });
    return letters && parts[1].size() >= 2 && all_of(parts[1], is_lower_or_digit) &&
           is_digit(parts[1].back());
}

bool is_project_id(std::string_view project) {
    return project.size() >= 6 && project.size() <= 30 && project.front() >= 'a' &&
           project.front() <= 'z' &&
           all_of(project, [](char letter) { return is_lower_or_digit(letter) || letter == '-'; });
}

}  // namespace

Status check_key_text(std::string_view key, std::size_t longest) {
    if (key.size() < 8 || key.size() > longest || !platform::is_valid_utf8(key) ||
        has_white_space_or_control(key))
        return fail("That doesn't look like an API key.");
    return ok();
}

Result<Settings> validate(Kind kind, const Settings& settings) {
    Settings cleaned;
    if (is_built_in_keyed(kind) || kind == Kind::Hosted)
        return cleaned;

    for (const std::string& given : settings.models) {
        std::string name(trim_white_space(platform::utf8_lossy(given)));
        if (name.empty())
            continue;
        TRY(check_model(kind, name));
        if (std::find(cleaned.models.begin(), cleaned.models.end(), name) == cleaned.models.end())
            cleaned.models.push_back(std::move(name));
    }
    if (cleaned.models.size() > k_most_models)
        return fail("That's too many model names (50 at most).");

    switch (kind) {
        case Kind::Custom:
            return validate_custom(std::move(cleaned), settings.base_url);
        case Kind::Azure:
            return validate_azure(std::move(cleaned), settings.base_url);
        case Kind::Bedrock: {
            cleaned.region = std::string(trim_white_space(settings.region));
            if (!is_aws_region(cleaned.region))
                return fail("Choose an AWS region, such as us-east-1.");
            if (settings.bedrock_auth != "apiKey" && settings.bedrock_auth != "accessKey")
                return fail("Choose how to sign in to AWS.");
            cleaned.bedrock_auth = settings.bedrock_auth;
            if (cleaned.bedrock_auth == "accessKey") {
                cleaned.access_key_id = std::string(trim_white_space(settings.access_key_id));
                const std::string& id = cleaned.access_key_id;
                const bool usable =
                    id.size() >= 16 && id.size() <= 128 && all_of(id, [](char letter) {
                        return std::isalnum(static_cast<unsigned char>(letter));
                    });
                if (!usable)
                    return fail("That doesn't look like an AWS access key ID (AKIA…).");
            }
            return cleaned;
        }
        case Kind::Vertex: {
            cleaned.region = std::string(trim_white_space(settings.region));
            if (cleaned.region.empty())
                cleaned.region = "global";
            if (!is_vertex_location(cleaned.region))
                return fail(
                    "Choose a Vertex location: global, us, eu, or a region such as europe-west4.");
            cleaned.project_id = std::string(trim_white_space(settings.project_id));
            if (!is_project_id(cleaned.project_id))
                return fail("That doesn't look like a Google Cloud project ID.");
            cleaned.client_email = settings.client_email;
            cleaned.private_key_id = settings.private_key_id;
            return cleaned;
        }
        default:
            return cleaned;
    }
}

bool same_destination(const Connection& stored, const Connection& changed) {
    switch (changed.kind) {
        case Kind::Custom:
        case Kind::Azure:
            return stored.settings.base_url == changed.settings.base_url;
        case Kind::Bedrock:
            return stored.settings.region == changed.settings.region &&
                   stored.settings.bedrock_auth == changed.settings.bedrock_auth &&
                   stored.settings.access_key_id == changed.settings.access_key_id;
        default:
            return true;
    }
}

Task<Result<Saved>> Cloud::save(Connection connection, std::optional<std::string> secret) {
    if (secret) {
        secret = std::string(trim_white_space(platform::utf8_lossy(*secret)));
        if (secret->empty())
            secret.reset();
    }
    if (connection.kind == Kind::Hosted)
        co_return fail("Hosted models come with your account: sign in on the Account page.");
    if (!m_stored_list_read)
        co_return Error(std::string(k_list_unread));

    if (is_built_in_keyed(connection.kind)) {
        Connection built = *built_in(kind_name(connection.kind));
        if (!secret)
            co_return fail("Enter the API key.");
        CO_TRY(check_key_text(*secret, k_longest_built_in_key));
        auto list = list_models_with(built, secret);
        auto models = co_await std::move(list);
        if (!models.ok())
            co_return std::move(models).error();
        auto write = [built, key = *secret] { return write_secret(built, key); };
        auto written_task = m_runtime.blocking(std::move(write));
        auto written = co_await std::move(written_task);
        if (!written.ok())
            co_return std::move(written).error();
        co_return Saved{{std::move(built), true}, std::move(models).value()};
    }

    std::optional<Connection> stored;
    if (!connection.id.empty()) {
        auto found = get(connection.id);
        if (!found.ok())
            co_return std::move(found).error();
        if (found->kind != connection.kind)
            co_return fail("That connection is of another kind.");
        stored = std::move(found).value();
    } else {
        connection.id = fmt::format("{}-{}", kind_name(connection.kind),
                                    platform::hex_encode(platform::random_bytes(4)));
    }

    std::optional<std::string> new_key;
    if (connection.kind == Kind::Vertex && secret) {
        auto file = gcp::parse_key_file(*secret);
        if (!file.ok())
            co_return std::move(file).error();
        if (trim_white_space(connection.settings.project_id).empty())
            connection.settings.project_id = file->project_id;
        connection.settings.client_email = file->client_email;
        connection.settings.private_key_id = file->private_key_id;
        new_key = platform::to_string(file->key);
    } else if (connection.kind == Kind::Vertex && stored) {
        connection.settings.client_email = stored->settings.client_email;
        connection.settings.private_key_id = stored->settings.private_key_id;
    } else if (secret) {
        CO_TRY(check_key_text(*secret, k_longest_saved_key));
        new_key = secret;
    }

    auto cleaned = validate(connection.kind, connection.settings);
    if (!cleaned.ok())
        co_return std::move(cleaned).error();
    connection.settings = std::move(cleaned).value();
    connection.name = first_characters(
        std::string(trim_white_space(platform::utf8_lossy(connection.name))), k_longest_name);
    if (connection.name.empty())
        connection.name = std::string(label(connection.kind));

    std::optional<std::string> key = new_key;
    if (!key && stored) {
        auto read = [copy = *stored] { return read_secret(copy); };
        auto read_task = m_runtime.blocking(std::move(read));
        key = co_await std::move(read_task);
        if (key && !same_destination(*stored, connection))
            co_return fail(
                "The address changed, so enter the key again: a key is only sent to the address "
                "it was saved for.");
    }
    if (!key && connection.kind != Kind::Custom) {
        if (connection.kind == Kind::Vertex)
            co_return fail("Choose the service account's key file (.json).");
        co_return fail("Enter the key.");
    }

    forget_token(connection.id);
    auto list = list_models_with(connection, key);
    auto models = co_await std::move(list);
    if (!models.ok())
        co_return std::move(models).error();

    if (new_key) {
        auto write = [connection, bytes = *new_key] { return write_secret(connection, bytes); };
        auto written_task = m_runtime.blocking(std::move(write));
        auto written = co_await std::move(written_task);
        if (!written.ok())
            co_return std::move(written).error();
    }
    upsert(connection);
    co_return Saved{{std::move(connection), key.has_value()}, std::move(models).value()};
}

}  // namespace talvoria::cloud
