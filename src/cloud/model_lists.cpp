/*
 * Turns providers' model listings into one list of `CloudModelInfo`. `Cloud::models` looks up the
 * connection, reads its key off the calling task, and hands both to `list_models_with`, which
 * picks the requests for the connection's kind and passes each answer to the matching parser. The
 * parsers take plain text and skip entries they can't use instead of failing, so errors come from
 * the lookups, the requests and their statuses. Except for an Ollama server, whose list is built
 * in `ollama_models`, the result goes through `merged`, which puts the user's saved names first.
 */
#include "cloud/model_lists.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "cloud/cloud.hpp"
#include "cloud/endpoints.hpp"
#include "cloud/keys.hpp"
#include "cloud/provider_errors.hpp"
#include "cloud/text.hpp"
#include "core/account_access.hpp"
#include "platform/text.hpp"

namespace talvoria::cloud {

namespace http = platform::http;
using platform::Task;

namespace {

// A price per token, as the provider writes it (a text), in dollars per million tokens.
std::optional<double> per_million(const Json& pricing, std::string_view key) {
    // Gives no price at all for anything but a complete, finite, non-negative number, so a caller
    // can't take a bad text for a free model. "-1" and "0.1 USD" both end in nullopt.
    const Json* found = platform::find_text_member(pricing, key);
    if (found == nullptr)
        return std::nullopt;
    const std::string& text = found->get_ref<const std::string&>();
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The empty text needs its own test: `strtod` then stops at the start, which is also the end.
    // The finite test is needed because `strtod` accepts "inf" and "nan".
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < 0)
        return std::nullopt;
    // The first factor turns a token's price into a million tokens' price; the second, with the
    // division, rounds to six decimals so the tiny factors leave no floating-point noise.
    // "0.00000015" becomes 150000 after both factors and ends as 0.15.
    return std::round(value * 1e6 * 1e6) / 1e6;
}

bool array_holds(const Json& value, std::string_view key, std::string_view wanted) {
    const Json* found = platform::find_member(value, key);
    if (found == nullptr || !found->is_array())
        return false;
    return std::any_of(found->begin(), found->end(),
                       [&](const Json& item) { return item.is_string() && item == wanted; });
}

// The saved names first, then every listed model that is not one of them.
std::vector<CloudModelInfo> merged(const Settings& settings, std::vector<CloudModelInfo> listed) {
    // A saved name stays a bare entry even if the provider lists it too: the listed copy is
    // dropped, with its price and context. Saved "b" and listed "a", "b" give "b", "a".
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

// A request without a key is refused for a missing key, not a wrong one.
KeySent sent_with(const std::optional<std::string>& key) {
    return key ? KeySent::Yes : KeySent::No;
}

}  // namespace

void to_json(Json& target, const Price& price) {
    // JSON has no infinity or NaN, so such a price is written as null. A missing cache price is
    // left out entirely, which keeps "not told" apart from a number.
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
    // The id takes a copy first because the next line moves the text away; swapping the two would
    // leave the id without it.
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

std::vector<CloudModelInfo> parse_models(std::string_view body) {
    // A body that can't be parsed becomes JSON null instead of an error. `parsed` has to live to
    // the end of the function, since the pointers and the id's view below refer into it.
    const Json parsed = platform::parse_lenient(body).value_or(nullptr);
    const Json* data = platform::find_member(parsed, "data");
    std::vector<CloudModelInfo> models;
    if (data == nullptr || !data->is_array())
        return models;
    for (const Json& element : *data) {
        const Json* id = platform::find_text_member(element, "id");
        if (id == nullptr)
            continue;
        CloudModelInfo model;
        std::string_view id_text = id->get_ref<const std::string&>();
        // Removes the seven characters of "models/" as often as they lead the id, so
        // "models/gemini-x" is stored as "gemini-x". This happens before sorting, so ids that
        // differ only in that prefix count as repeats.
        while (id_text.starts_with("models/"))
            id_text.remove_prefix(7);
        model.id = std::string(id_text);
        // The display name falls back from "display_name" to "name" to the id, already without its
        // prefix.
        if (const Json* name = platform::find_text_member(element, "display_name"))
            model.name = name->get<std::string>();
        else if (const Json* other = platform::find_text_member(element, "name"))
            model.name = other->get<std::string>();
        else
            model.name = model.id;
        if (const Json* pricing = platform::find_member(element, "pricing")) {
            auto input = per_million(*pricing, "prompt");
            auto output = per_million(*pricing, "completion");
            // A price needs both sides. If only one were kept, the other would show the default 0
            // and look free. The two cache prices may be missing on their own.
            if (input && output) {
                model.price = Price{*input, *output, per_million(*pricing, "input_cache_read"),
                                    per_million(*pricing, "input_cache_write")};
            }
        }
        const Json* context = platform::find_member(element, "context_length");
        // Negative and fractional numbers, and numbers written as text, leave the context unset;
        // the model is still listed.
        if (context != nullptr && context->is_number_unsigned())
            model.context = context->get<std::uint64_t>();
        models.push_back(std::move(model));
    }
    // `std::unique` only drops neighbours, so equal ids must be sorted together first. The stable
    // sort keeps equal ids in the provider's order, which makes the first of them the one that
    // survives.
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
    // The profiles go in before the foundation models, each group in the order of its answer.
    // Nothing is sorted here and repeats are not removed. Either text may be unusable without
    // losing the models of the other.
    std::vector<CloudModelInfo> models;
    const Json profiles = platform::parse_lenient(inference_profiles).value_or(nullptr);
    const Json* summaries = platform::find_member(profiles, "inferenceProfileSummaries");
    if (summaries != nullptr && summaries->is_array()) {
        for (const Json& entry : *summaries) {
            const Json* status = platform::find_member(entry, "status");
            // Only an explicit "INACTIVE" excludes a profile; one without a status is kept.
            if (status != nullptr && *status == "INACTIVE")
                continue;
            const Json* id = platform::find_text_member(entry, "inferenceProfileId");
            if (id == nullptr)
                continue;
            const Json* name = platform::find_text_member(entry, "inferenceProfileName");
            // The fields are filled by position: id, name, context, price, server. A new field in
            // the middle of `CloudModelInfo` would shift these values, here and in the other lists
            // built this way.
            models.push_back({id->get<std::string>(), name ? name->get<std::string>() : "",
                              std::nullopt, std::nullopt, std::nullopt});
        }
    }
    const Json foundation = platform::parse_lenient(foundation_models).value_or(nullptr);
    const Json* model_summaries = platform::find_member(foundation, "modelSummaries");
    if (model_summaries != nullptr && model_summaries->is_array()) {
        for (const Json& entry : *model_summaries) {
            // Both arrays must be present and hold the wanted word, so an entry that doesn't
            // mention them is left out. The two tests after this one work the other way round: a
            // missing streaming flag or lifecycle status lets the entry through.
            if (!array_holds(entry, "outputModalities", "TEXT") ||
                !array_holds(entry, "inferenceTypesSupported", "ON_DEMAND"))
                continue;
            const Json* streaming = platform::find_member(entry, "responseStreamingSupported");
            if (streaming != nullptr && *streaming == false)
                continue;
            const Json* lifecycle = platform::find_member(entry, "modelLifecycle");
            const Json* status =
                lifecycle != nullptr ? platform::find_member(*lifecycle, "status") : nullptr;
            if (status != nullptr && *status == "LEGACY")
                continue;
            const Json* id = platform::find_text_member(entry, "modelId");
            if (id == nullptr)
                continue;
            const Json* provider = platform::find_text_member(entry, "providerName");
            const Json* model_name = platform::find_text_member(entry, "modelName");
            // The trim takes off the space left when the provider is missing: " Titan" becomes
            // "Titan". Without a model name the id takes its place, as in "Amazon some-id".
            std::string name =
                fmt::format("{} {}", provider ? provider->get<std::string>() : "",
                            model_name ? model_name->get<std::string>() : id->get<std::string>());
            models.push_back({id->get<std::string>(), std::string(platform::trim_white_space(name)),
                              std::nullopt, std::nullopt, std::nullopt});
        }
    }
    return models;
}

std::vector<CloudModelInfo> parse_hosted_models(std::string_view body) {
    const Json parsed = platform::parse_lenient(body).value_or(nullptr);
    const Json* list = platform::find_member(parsed, "models");
    std::vector<CloudModelInfo> models;
    if (list == nullptr || !list->is_array())
        return models;
    for (const Json& entry : *list) {
        // An entry needs both texts; unlike in `parse_models`, a missing name is not replaced by
        // the id.
        const Json* id = platform::find_text_member(entry, "id");
        const Json* name = platform::find_text_member(entry, "name");
        if (id != nullptr && name != nullptr)
            models.push_back({id->get<std::string>(), name->get<std::string>(), std::nullopt,
                              std::nullopt, std::nullopt});
    }
    return models;
}

std::vector<std::string> ollama_tags(std::string_view body) {
    const Json parsed = platform::parse_lenient(body).value_or(nullptr);
    const Json* list = platform::find_member(parsed, "models");
    std::vector<std::string> names;
    if (list == nullptr || !list->is_array())
        return names;
    for (const Json& entry : *list) {
        // "name" wins over "model", and an entry with neither is skipped. Repeats stay in;
        // `ollama_models` drops them when it joins these names with the saved ones.
        if (const Json* name = platform::find_text_member(entry, "name"))
            names.push_back(name->get<std::string>());
        else if (const Json* model = platform::find_text_member(entry, "model"))
            names.push_back(model->get<std::string>());
    }
    return names;
}

std::optional<std::uint64_t> ollama_context(std::string_view body) {
    const Json parsed = platform::parse_lenient(body).value_or(nullptr);
    // A usable "num_ctx" line in the parameters text comes before the size in "model_info",
    // because it is the setting made for this model. With "num_ctx 8192" there and 131072 in
    // "model_info", the result is 8192.
    if (const Json* parameters = platform::find_text_member(parsed, "parameters")) {
        std::string_view lines = parameters->get_ref<const std::string&>();
        while (!lines.empty()) {
            const std::size_t end = lines.find('\n');
            std::string_view line = platform::trim_white_space(lines.substr(0, end));
            // The rest is shortened before any `continue` can run, so the loop always ends. A last
            // line without a line break leaves an empty rest.
            lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
            if (!line.starts_with("num_ctx"))
                continue;
            // Seven is the length of "num_ctx". A longer parameter name that starts the same way
            // leaves letters or an underscore in the rest and fails the digit test below.
            std::string_view rest = platform::trim_white_space(line.substr(7));
            if (rest.starts_with('+'))
                rest.remove_prefix(1);
            // One leading plus has been taken off, so "+4096" passes. "-1", "4096.5" and an empty
            // value are skipped, and the search goes on with the next line.
            if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char digit) {
                    return digit >= '0' && digit <= '9';
                }))
                continue;
            std::uint64_t value = 0;
            bool overflow = false;
            for (char digit : rest) {
                const std::uint64_t next = value * 10 + static_cast<std::uint64_t>(digit - '0');
                // The first test is a cheap bound below which the step can't wrap; past it,
                // dividing back shows whether it did. From 1844674407370955161, a digit 5 gives
                // exactly UINT64_MAX and divides back correctly, while a digit 6 wraps to 0 and
                // doesn't.
                if (value > (UINT64_MAX - 9) / 10 && next / 10 != value)
                    overflow = true;
                value = next;
            }
            // A number too large for 64 bits is passed over like any other unusable line, so a
            // later line or "model_info" can still give the size.
            if (!overflow)
                return value;
        }
    }
    const Json* info = platform::find_member(parsed, "model_info");
    if (info != nullptr && info->is_object()) {
        for (const auto& [key, value] : info->items()) {
            // The key starts with a part that varies by model, as in "llama.context_length", so
            // only its ending is compared. The first such key decides: if its value is not an
            // unsigned integer, the answer is nullopt and no further key is tried.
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
    const Json parsed = platform::parse_lenient(body).value_or(nullptr);
    // The exact count keeps out other servers that also report a version: {"version":"1.0"}
    // passes, and the same object with a second member doesn't.
    return parsed.is_object() && parsed.size() == 1 &&
           platform::find_text_member(parsed, "version") != nullptr;
}

Task<Result<std::vector<CloudModelInfo>>> Cloud::models(std::string id) {
    auto connection = CO_TRY(get(id));
    // The key is read through `blocking` so that a slow read doesn't hold up the task's thread.
    // The lambda gets its own copy of the connection, as the original is moved into
    // `list_models_with` afterwards.
    auto read = [copy = connection] { return key_for(copy); };
    auto key_task = m_runtime.blocking(std::move(read));
    auto key_read = co_await std::move(key_task);
    auto key = CO_TRY(std::move(key_read));
    auto list = list_models_with(std::move(connection), std::move(key));
    co_return co_await std::move(list);
}

// Connection and key are taken by value, so they live in the coroutine's frame across every
// suspension. `settings` and the captures of `get_text` refer to them there; reference parameters
// would tie them to the caller's lifetime instead.
Task<Result<std::vector<CloudModelInfo>>> Cloud::list_models_with(Connection connection,
                                                                  std::optional<std::string> key) {
    // One request without body; its body text, or the sentence for its status or transport.
    auto get_text = [this, &connection, &key](std::string address) -> Task<Result<std::string>> {
        auto send_task = send(connection, "GET", std::move(address), std::nullopt, key);
        auto sent = co_await std::move(send_task);
        const http::Response response = CO_TRY(std::move(sent));
        // Any status outside 200-299 becomes an error here, so callers of `get_text` see only
        // successful bodies. A request that needs to look at the status itself calls `send`
        // directly.
        co_return success_body(response, sent_with(key));
    };

    const Settings& settings = connection.settings;
    std::vector<CloudModelInfo> listed;
    switch (connection.kind) {
        case Kind::OpenAi:
        case Kind::Anthropic:
        case Kind::Gemini: {
            // These three kinds differ only in address; `parse_models` reads all their answers.
            const std::string address = connection.kind == Kind::OpenAi
                                            ? m_endpoints.openai + "/v1/models"
                                        : connection.kind == Kind::Anthropic
                                            ? m_endpoints.anthropic + "/v1/models?limit=100"
                                            : m_endpoints.gemini + "/v1beta/openai/models";
            auto body = co_await get_text(address);
            listed = parse_models(CO_TRY(std::move(body)));
            break;
        }
        case Kind::OpenRouter: {
            // The key's own address is asked first, so a refused key ends the call here instead of
            // showing a model list it can't use. Only the success of this answer counts; its body
            // is dropped.
            auto checked = co_await get_text(m_endpoints.openrouter + "/api/v1/key");
            CO_TRY(std::move(checked));
            auto body = co_await get_text(m_endpoints.openrouter + "/api/v1/models");
            listed = parse_models(CO_TRY(std::move(body)));
            break;
        }
        case Kind::Custom: {
            // A recognised Ollama server returns at once, without `merged`: its list already
            // starts with the saved names, and those carry their context sizes.
            auto ollama = co_await ollama_models(connection, key);
            if (ollama)
                co_return std::move(*ollama);
            auto send_task =
                send(connection, "GET", trailing_slashes_removed(settings.base_url) + "/models",
                     std::nullopt, key);
            auto sent = co_await std::move(send_task);
            // A transport failure still ends the call here; only the statuses 404 and 405 are
            // forgiven.
            const http::Response response = CO_TRY(std::move(sent));
            // A server without a model list still serves the names the user saved.
            if (response.status != 404 && response.status != 405)
                listed = parse_models(CO_TRY(success_body(response, sent_with(key))));
            break;
        }
        case Kind::Azure: {
            // This request only tests the address and the key. The answer's models are not used,
            // so `listed` stays empty and the result is the saved names alone.
            auto body = co_await get_text(settings.base_url + "/openai/v1/models");
            CO_TRY(std::move(body));
            break;
        }
        case Kind::Bedrock: {
            const std::string origin =
                m_endpoints.bedrock
                    ? *m_endpoints.bedrock
                    : fmt::format("https://bedrock.{}.amazonaws.com", settings.region);
            auto foundation_body =
                co_await get_text(origin + "/foundation-models?byOutputModality=TEXT");
            const std::string foundation = CO_TRY(std::move(foundation_body));
            auto profiles_body = co_await get_text(
                origin + "/inference-profiles?maxResults=1000&typeEquals=SYSTEM_DEFINED");
            // Both requests must succeed; if either fails, its error is returned and no partial
            // list.
            const std::string profiles = CO_TRY(std::move(profiles_body));
            listed = parse_bedrock(foundation, profiles);
            break;
        }
        case Kind::Vertex: {
            // Getting a token is the whole check for this kind. No list is requested, so the
            // result is again the saved names.
            auto token_task = vertex_token(connection, key.value_or(""));
            auto token = co_await std::move(token_task);
            CO_TRY(std::move(token));
            break;
        }
        case Kind::Hosted: {
            auto address = CO_TRY(account::endpoint("api/hosted/status"));
            auto send_task = send(connection, "GET", std::move(address), std::nullopt, key);
            auto sent = co_await std::move(send_task);
            const http::Response response = CO_TRY(std::move(sent));
            // `hosted_error` is used instead of `success_body` because a 401 here means an ended
            // sign-in, not a refused API key.
            if (!is_success(response.status))
                co_return Error(hosted_error(response.status, response.body));
            listed = parse_hosted_models(response.body);
            break;
        }
    }
    co_return merged(settings, std::move(listed));
}

// Returns nullopt for "not an Ollama server", never an error, so the caller can go on with the
// plain listing. Both parameters are references used after suspensions, so the caller must keep
// them alive until the task is done; `list_models_with` does so by awaiting it at once.
Task<std::optional<std::vector<CloudModelInfo>>> Cloud::ollama_models(
    const Connection& connection, const std::optional<std::string>& key) {
    const std::string origin = ollama_origin(connection.settings.base_url);
    // Whatever goes wrong while probing means a plain OpenAI-compatible server, whose own listing
    // then reports the failure.
    auto version_task = send(connection, "GET", origin + "/api/version", std::nullopt, key);
    auto version = co_await std::move(version_task);
    // `ok()` must be tested first, since status and body exist only for a request that got a
    // reply.
    if (!version.ok() || !is_success(version->status) || !is_ollama_version(version->body))
        co_return std::nullopt;
    auto tags_task = send(connection, "GET", origin + "/api/tags", std::nullopt, key);
    auto tags = co_await std::move(tags_task);
    if (!tags.ok() || !is_success(tags->status))
        co_return std::nullopt;

    // Starts from the saved names, so they stay in front and in their order, then adds each tag
    // not yet present. A saved name the server doesn't have stays in the list.
    std::vector<std::string> names = connection.settings.models;
    for (std::string& name : ollama_tags(tags->body)) {
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    std::vector<CloudModelInfo> models;
    for (std::string& name : names) {
        CloudModelInfo model = CloudModelInfo::named(name);
        model.server = "ollama";
        // One request per name, each awaited before the next, so three names take five requests
        // with the two above. Building the body as JSON escapes quotes and backslashes in a name.
        auto show_task =
            send(connection, "POST", origin + "/api/show", Json{{"model", name}}.dump(), key);
        auto shown = co_await std::move(show_task);
        // A failed or unreadable answer costs the model only its context size, not its place in
        // the list.
        if (shown.ok() && is_success(shown->status))
            model.context = ollama_context(shown->body);
        models.push_back(std::move(model));
    }
    co_return models;
}

}  // namespace talvoria::cloud
