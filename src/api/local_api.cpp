/*
 * Holds the parts of the local API that need no HTTP: the key, the checks on credentials and Host,
 * the answer bodies, the request log, the discovery file and the page's lines. A page line goes
 * through the pending map, which leads from a request's id to its sender, while read_first and
 * read_line turn such text into typed values or nothing. The map, the server slot and the log are
 * reached only through their guards, and senders are used after the map's lock is free. stop
 * undoes a running state: slot first, then pending requests, then the discovery file.
 */
#include "api/local_api.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "local/runtime.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/listener.hpp"
#include "platform/text.hpp"
#include "store/secrets.hpp"

namespace talvoria::local_api {

// An absent model or error is written as null, so an entry has the same seven members whether or
// not they are set.
void to_json(platform::Json& target, const LogEntry& entry) {
    target = platform::Json::object();
    target["at"] = entry.at;
    target["method"] = entry.method;
    target["path"] = entry.path;
    target["model"] = entry.model ? platform::Json(*entry.model) : platform::Json(nullptr);
    target["status"] = entry.status;
    target["ms"] = entry.ms;
    target["error"] = entry.error ? platform::Json(*entry.error) : platform::Json(nullptr);
}

// The default bound comes from the process's connection cap for this API's share; the other
// constructor takes a number as it is.
Limits::Limits() : connections(platform::connection_cap(platform::k_local_api_share)) {}

LocalApi::LocalApi(Timing timing, Limits limits) : m_timing(timing), m_limits(limits) {}

// The result is null when no server was in the slot, and also when the slot is poisoned, so
// callers test it before signalling. Moving the pointer out leaves the slot null, and a second
// stop then finds nothing to take.
std::shared_ptr<Running> stop(shell::AppHandle& app, LocalApi& api) {
    std::shared_ptr<Running> taken;
    // A poisoned slot has no server to hand back; the rest of the stop still runs.
    (void)api.running.with([&](std::shared_ptr<Running>& slot) { taken = std::move(slot); });

    // Moving the whole map out keeps the lock short: the sends below run without it, and each
    // waiting request learns of the stop before its sender is dropped.
    PendingMap waiting = api.pending.with([](PendingMap& pending) { return std::move(pending); });
    for (auto& [id, sender] : waiting)
        sender->send(Msg{Msg::Kind::Stopped, {}});
    // Dropping the senders here closes the channels after the "stopped" each one received.
    waiting.clear();

    // A discovery file that is already gone, or cannot be removed, leaves nothing to do.
    std::error_code ignored;
    std::filesystem::remove(discovery_path(app), ignored);
    return taken;
}

// With regenerate set, the stored entry isn't even read, so an unreadable keychain entry doesn't
// block making a new key.
Result<std::string> load_key(bool regenerate) {
    if (!regenerate) {
        auto stored = secrets::get_password(k_key_account);
        if (stored.ok() && !stored->empty())
            return std::move(stored).value();
        // Only a missing (or empty) entry makes a new key: replacing a key that merely could not
        // be read would lock out every program that holds it.
        if (!stored.ok() && !secrets::is_no_entry(stored.error())) {
            return Error(fmt::format("The key couldn't be read from the keychain: {}",
                                     stored.error().message));
        }
    }
    // The key is handed out only after it was saved; otherwise callers could be given a key that
    // the next load would not find.
    std::string key = "tv-" + runtime::random_key();
    auto saved = secrets::set_password(k_key_account, key);
    if (!saved.ok()) {
        return Error(
            fmt::format("The key couldn't be saved in the keychain: {}", saved.error().message));
    }
    return key;
}

// One credential decides. A well-formed Bearer header wins even when its token is wrong and the
// other header is right; an Authorization of another form falls through to the API key. With
// neither, the request passes only if the key itself is empty.
bool key_ok(std::optional<std::string_view> authorization, std::optional<std::string_view> api_key,
            std::string_view key) {
    std::string_view token;
    if (authorization && platform::is_visible_ascii(*authorization) && authorization->size() > 6 &&
        authorization->starts_with("Bearer ")) {
        // "Bearer " is seven characters, so "Bearer abc" leaves "abc", and the bare prefix leaves
        // an empty token.
        token = authorization->substr(7);
    } else if (api_key) {
        // A value with other characters becomes an empty token, which can't match a key that has
        // any length.
        token = platform::is_visible_ascii(*api_key) ? *api_key : std::string_view();
    } else {
        return key.empty();
    }
    // Equal lengths are required before the loop, which reads the token at each of the key's
    // positions.
    if (token.size() != key.size())
        return false;
    // Every byte is compared, so the time taken says nothing about where the first difference is.
    unsigned char difference = 0;
    // XOR gives zero for equal bytes and OR keeps any bit once set: 'a' against 'c' is 0x61 ^ 0x63
    // = 0x02, and later matches can't clear it.
    for (std::size_t index = 0; index < key.size(); ++index)
        difference |= static_cast<unsigned char>(token[index] ^ key[index]);
    return difference == 0;
}

// A missing or unprintable Host becomes empty text and matches neither form. The port must be
// present and the case exact: for port 8080, "localhost:8080" passes, while "localhost" and
// "LOCALHOST:8080" don't.
bool host_ok(std::optional<std::string_view> host, std::uint16_t port) {
    std::string_view value = host && platform::is_visible_ascii(*host) ? *host : std::string_view();
    return value == fmt::format("127.0.0.1:{}", port) || value == fmt::format("localhost:{}", port);
}

// A conflict (409) shares the rate limit type with 429. Statuses not listed, such as 500 or 503,
// fall to the general type.
std::string_view error_type(std::uint16_t status) {
    switch (status) {
        case 400:
        case 405:
            return "invalid_request_error";
        case 401:
            return "authentication_error";
        case 403:
            return "permission_error";
        case 404:
            return "not_found_error";
        case 409:
        case 429:
            return "rate_limit_error";
        default:
            return "api_error";
    }
}

// The code appears only in the OpenAI form, as null when there is none; the Anthropic form drops
// it and marks the outer object with its own type.
Answer error(bool anthropic, std::uint16_t status, std::string_view message,
             std::optional<std::string_view> code) {
    platform::Json inner = platform::Json::object();
    if (anthropic) {
        inner["message"] = message;
        inner["type"] = error_type(status);
        platform::Json body = platform::Json::object();
        body["error"] = std::move(inner);
        body["type"] = "error";
        return json(status, body);
    }
    inner["code"] = code ? platform::Json(*code) : platform::Json(nullptr);
    inner["message"] = message;
    inner["type"] = error_type(status);
    platform::Json body = platform::Json::object();
    body["error"] = std::move(inner);
    return json(status, body);
}

// A status that isn't three digits is answered as 200, so 99 and 1000 both become 200. The text is
// compact, and invalid UTF-8 is replaced with U+FFFD, where the default handling would throw.
Answer json(std::uint16_t status, const platform::Json& value) {
    return Answer{status >= 100 && status <= 999 ? status : std::uint16_t{200}, "application/json",
                  value.dump(-1, ' ', false, platform::Json::error_handler_t::replace)};
}

namespace {

// The limit counts characters but the resize counts bytes, so the kept prefix's byte size is what
// carries over. A text of 300 characters ends as its first 200 plus the ellipsis; one of exactly
// 200 stays as it is.
void cut_for_log(std::string& text) {
    std::string_view kept = platform::first_characters(text, k_logged_text_limit);
    if (kept.size() == text.size())
        return;
    text.resize(kept.size());
    text += "…";
    // Asks for the long text's memory back, since the entry may stay in the log for a long while.
    text.shrink_to_fit();
}

}  // namespace

// The texts are cut before the lock is taken, so long ones don't hold up other users of the log.
void record(LocalApi& api, LogEntry entry) {
    cut_for_log(entry.method);
    cut_for_log(entry.path);
    if (entry.model)
        cut_for_log(*entry.model);
    api.log.with([&](std::deque<LogEntry>& log) {
        log.push_back(std::move(entry));
        // With 200 entries held, the new one makes 201 and the oldest leaves from the front.
        while (log.size() > k_log_limit)
            log.pop_front();
    });
}

std::filesystem::path discovery_path(const shell::AppHandle& app) {
    return app.paths().app_data / std::string(k_discovery_file_name);
}

// A failure to create the directory isn't reported by itself; the result is that of the atomic
// write alone.
Status write_discovery(const shell::AppHandle& app, std::uint16_t port) {
    platform::Json file = platform::Json::object();
    file["apiVersion"] = 1;
    file["host"] = "127.0.0.1";
    file["pid"] = static_cast<std::int64_t>(::getpid());
    file["port"] = port;
    std::error_code created;
    std::filesystem::create_directories(app.paths().app_data, created);
    return platform::write_file_atomic(discovery_path(app), file.dump());
}

std::optional<std::string> named_model(std::string_view body) {
    auto parsed = platform::parse_lenient(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto* model = platform::find_member(*parsed, "model");
    // A "model" that is not text makes the whole body unreadable as a named request.
    if (model == nullptr || !model->is_string())
        return std::nullopt;
    return model->get<std::string>();
}

namespace {

// Takes whole numbers from 0 to 65535. The upper check comes before the cast, which would
// otherwise wrap 65536 to 0; -1 and 200.0 are refused too.
std::optional<std::uint16_t> read_status(const platform::Json& value) {
    if (!value.is_number_unsigned() &&
        !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
        return std::nullopt;
    auto number = value.get<std::uint64_t>();
    if (number > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(number);
}

// Whether `object` is an object holding every member of `required`; other members are ignored.
bool has_members(const platform::Json& object, std::initializer_list<std::string_view> required) {
    if (!object.is_object())
        return false;
    return std::all_of(required.begin(), required.end(), [&](std::string_view name) {
        return platform::find_member(object, name) != nullptr;
    });
}

}  // namespace

// The line must be an object with exactly one member, whose name picks the kind and whose value
// holds the fields: {"head":{"status":200,"type":"text/plain"}} gives a Head with status 200. An
// unknown name, a second member or a field of the wrong type gives nothing.
std::optional<First> read_first(std::string_view line) {
    auto parsed = platform::parse_strict(line);
    if (!parsed.ok() || !parsed->is_object() || parsed->size() != 1)
        return std::nullopt;
    const auto member = parsed->cbegin();
    const std::string variant = member.key();
    const platform::Json& value = member.value();
    First first;
    if (variant == "forward") {
        // Presence is checked before the [] lookups below, because [] on a constant JSON object
        // requires the member to exist. The body may be any JSON value and is passed on without a
        // type check.
        if (!has_members(value, {"path", "body", "role"}))
            return std::nullopt;
        if (!value["path"].is_string() || !value["role"].is_string())
            return std::nullopt;
        first.kind = First::Kind::Forward;
        first.path = value["path"].get<std::string>();
        first.body = value["body"];
        first.role = value["role"].get<std::string>();
        return first;
    }
    if (variant == "head") {
        if (!has_members(value, {"status", "type"}) || !value["type"].is_string())
            return std::nullopt;
        auto status = read_status(value["status"]);
        if (!status)
            return std::nullopt;
        first.kind = First::Kind::Head;
        first.status = *status;
        first.type = value["type"].get<std::string>();
        return first;
    }
    // Any value is accepted here, even null, as it is itself the answer.
    if (variant == "json") {
        first.kind = First::Kind::Json;
        first.value = value;
        return first;
    }
    if (variant == "error") {
        if (!has_members(value, {"status", "message"}) || !value["message"].is_string())
            return std::nullopt;
        auto status = read_status(value["status"]);
        if (!status)
            return std::nullopt;
        // The code is optional: absent and null both leave it unset, but a number, for example,
        // rejects the whole line.
        const auto* code = platform::find_member(value, "code");
        if (code != nullptr && !code->is_null() && !code->is_string())
            return std::nullopt;
        first.kind = First::Kind::Error;
        first.status = *status;
        first.message = value["message"].get<std::string>();
        if (code != nullptr && code->is_string())
            first.code = code->get<std::string>();
        return first;
    }
    return std::nullopt;
}

// Extra members are allowed here, unlike in the first line: {"data":"x","n":1} gives "x".
std::optional<std::string> read_line(std::string_view line) {
    auto parsed = platform::parse_strict(line);
    if (!parsed.ok() || !parsed->is_object())
        return std::nullopt;
    const auto* data = platform::find_member(*parsed, "data");
    if (data == nullptr || !data->is_string())
        return std::nullopt;
    return data->get<std::string>();
}

namespace {

// Copying the shared pointer under the lock keeps the sender alive for a send made after the lock
// is released, even if end removes the id meanwhile.
std::shared_ptr<MsgSender> sender_of(LocalApi& api, std::string_view id) {
    return api.pending.with([&](PendingMap& pending) {
        auto found = pending.find(id);
        return found == pending.end() ? std::shared_ptr<MsgSender>() : found->second;
    });
}

}  // namespace

void send(LocalApi& api, std::string_view id, std::string line) {
    if (auto sender = sender_of(api, id))
        sender->send(Msg{Msg::Kind::Line, std::move(line)});
}

// The id is looked up once for the batch, so the lines all go to the same sender even if the id is
// removed midway.
void send(LocalApi& api, std::string_view id, std::vector<std::string> lines) {
    auto sender = sender_of(api, id);
    if (!sender)
        return;
    for (auto& line : lines)
        sender->send(Msg{Msg::Kind::Line, std::move(line)});
}

// The id leaves the map at once, so later sends for it are ignored; a send already holding the
// sender can still deliver its line before the channel closes.
void end(LocalApi& api, std::string_view id) {
    std::shared_ptr<MsgSender> removed = api.pending.with([&](PendingMap& pending) {
        std::shared_ptr<MsgSender> taken;
        if (auto found = pending.find(id); found != pending.end()) {
            taken = std::move(found->second);
            pending.erase(found);
        }
        return taken;
    });
    // The channel closes here, outside the lock, once nothing else holds its sender.
    removed.reset();
}

}  // namespace talvoria::local_api
