/*
 * Speaks MCP with a remote server, as JSON-RPC messages sent by HTTP POST. A call enters at
 * `request`, which takes the shared session from `session`, sends, and repeats once with a new
 * session if the server has dropped the old one. `send` and `notify` meet in `exchange`, which
 * runs the blocking `transfer`. That follows redirects and reads the body whole with `read_json`
 * or piece by piece with a `StreamReader`; both pick out the reply by its id through `answer_for`.
 * The calls share the session, guarded by a mutex, and an atomic id counter.
 */
#include "connectors/mcp.hpp"

#include <chrono>
#include <exception>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "core/net_error.hpp"
#include "platform/encoding.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/web_url.hpp"

namespace talvoria::mcp {

namespace {

namespace http = platform::http;

constexpr std::string_view k_unauthorized =
    "The app's access was refused. Reconnect it in Settings → Connectors.";
constexpr std::string_view k_unreachable = "Couldn't reach the server";
constexpr std::string_view k_session_ended = "The server ended the session.";
constexpr std::string_view k_too_large = "The server's answer is too large.";
// A redirect chain may request this many addresses in all, the first one included.
constexpr int k_addresses_per_chain = 5;

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// Header values the client reads as text: visible ASCII, spaces and tabs.
bool is_plain_header_text(std::string_view value) {
    for (char c : value) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed; here they
        // compare as above 0x7e and are refused.
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e))
            return false;
    }
    return true;
}

// Compares the start of the value, so parameters may follow, as in "text/event-stream;
// charset=utf-8".
bool is_event_stream(const http::Response& response) {
    auto type = response.header("content-type");
    return type && is_plain_header_text(*type) && type->starts_with("text/event-stream");
}

// The characters HTTP allows in a token, the form a header name must have.
bool is_token_character(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_header_name(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name) {
        if (!is_token_character(c))
            return false;
    }
    return true;
}

// Wider than `is_plain_header_text`: bytes from 0x80 up pass. Control characters other than the
// tab are refused, among them CR and LF, which would end the header line early.
bool is_header_value(std::string_view value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
            return false;
    }
    return true;
}

// For an answer that began with a success status and then failed; a failure before the status is
// reported as an unreachable server instead.
McpError broke_off(const http::Failure& failure) {
    return McpError::message(fmt::format("The server's answer broke off: {}", failure.reason()));
}

// Scheme, host and port as one comparable text. The port is always written out, with 0 standing
// for an unknown one, so an address that names its scheme's default port equals one that omits it.
std::optional<std::string> origin_of(const platform::WebUrl& url) {
    if (!url.host)
        return std::nullopt;
    auto port = url.port_or_default();
    return fmt::format("{}://{}:{}", url.scheme, *url.host, port ? *port : 0);
}

// Where a redirect reply sends the request, when it may be followed: to the chain's first origin,
// while fewer than k_addresses_per_chain addresses have been requested.
std::optional<std::string> redirect_target(const http::Response& response,
                                           const std::string& current_url,
                                           const std::optional<std::string>& first_origin,
                                           int requested) {
    // `requested` counts the addresses asked so far, so with a limit of 5 a chain follows at most
    // four redirects. A redirect not followed is no error here: the caller treats the reply as
    // final and reports its status.
    if (response.status < 300 || response.status > 399 || !first_origin ||
        requested >= k_addresses_per_chain)
        return std::nullopt;
    auto location = response.header("location");
    if (!location)
        return std::nullopt;
    auto base = platform::parse_web_url(current_url);
    if (!base.ok())
        return std::nullopt;
    // A relative location is resolved against the address that sent it, not the chain's first. The
    // origin is compared with the first one, because the request carries its token and session
    // headers along.
    auto target = platform::parse_web_url(*location, &base.value());
    if (!target.ok() || (target->scheme != "http" && target->scheme != "https") ||
        origin_of(target.value()) != first_origin)
        return std::nullopt;
    // A fragment is for the client alone and is not part of an HTTP request.
    target->fragment.reset();
    return target->href();
}

// After 301, 302 or 303 a POST continues as a GET without its body, as browsers do; 307 and 308
// repeat the request as it was.
void follow_redirect(http::Request& request, int status, std::string target) {
    request.url = std::move(target);
    if (status == 303 || ((status == 301 || status == 302) && request.method == "POST")) {
        request.method = "GET";
        request.body.clear();
        // The content type described the body just cleared. The other headers, the authorization
        // included, go on to the next address, which has the same origin.
        std::erase_if(request.headers, [](const http::Header& header) {
            return platform::equal_ignoring_ascii_case(header.name, "content-type");
        });
    }
}

}  // namespace

// ---- message shapes ---------------------------------------------------------------------------

// Requests go out with their members in alphabetical order at every level, the form servers have
// always received from this client (a probe's first request is compared byte for byte).

Json request_object(std::uint64_t id, std::string_view method, Json params) {
    // The id is stored as an unsigned number, the form `answer_for` looks for in the reply.
    Json object = Json::object();
    object["id"] = id;
    object["jsonrpc"] = "2.0";
    object["method"] = method;
    object["params"] = std::move(params);
    return object;
}

Json notification_object(std::string_view method) {
    // Carries no id, which in JSON-RPC marks a message that gets no reply.
    Json object = Json::object();
    object["jsonrpc"] = "2.0";
    object["method"] = method;
    return object;
}

Json initialize_params() {
    // The empty capabilities object tells the server that this client offers none of the optional
    // client features.
    return Json{{"capabilities", Json::object()},
                {"clientInfo", Json{{"name", "Talvoria"}, {"version", "0.3.0"}}},
                {"protocolVersion", k_protocol_version}};
}

Json call_params(std::string_view name, Json arguments) {
    Json params = Json::object();
    params["arguments"] = std::move(arguments);
    params["name"] = name;
    return params;
}

// Finds the reply to request `id` in a single message or a batch, where the first match wins. The
// id must be an unsigned number: for request 7 an id of 7 matches and the string "7" does not. A
// message with the right id but neither error nor result, such as a request the server sends with
// its own numbering, is passed over.
std::optional<Answer> answer_for(const Json& message, std::uint64_t id) {
    if (message.is_array()) {
        for (const Json& element : message) {
            if (auto answer = answer_for(element, id))
                return answer;
        }
        return std::nullopt;
    }
    if (!message.is_object())
        return std::nullopt;
    auto found = message.find("id");
    if (found == message.end() || !found->is_number_unsigned() || found->get<std::uint64_t>() != id)
        return std::nullopt;
    // An error is looked for before a result, so a message with both counts as failed.
    if (auto error = message.find("error"); error != message.end()) {
        std::string text = "unknown error";
        if (error->is_object()) {
            auto text_member = error->find("message");
            if (text_member != error->end() && text_member->is_string())
                text = text_member->get<std::string>();
        }
        return Answer{std::nullopt, fmt::format("The server reported an error: {}", text)};
    }
    if (auto result = message.find("result"); result != message.end())
        return Answer{*result, {}};
    return std::nullopt;
}

// Only a missing or non-string name rejects the entry. Optional members of the wrong type are
// treated as absent, so one odd member doesn't cost the user the tool.
std::optional<Tool> parse_tool(const Json& entry) {
    if (!entry.is_object())
        return std::nullopt;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string())
        return std::nullopt;
    Tool tool;
    tool.name = name->get<std::string>();
    if (auto title = entry.find("title"); title != entry.end() && title->is_string())
        tool.title = title->get<std::string>();
    if (auto description = entry.find("description");
        description != entry.end() && description->is_string())
        tool.description = description->get<std::string>();
    auto schema = entry.find("inputSchema");
    tool.input_schema = schema != entry.end() ? *schema : Json{{"type", "object"}};
    if (auto annotations = entry.find("annotations");
        annotations != entry.end() && annotations->is_object()) {
        // Keeps three states apart: true, false and not stated. A hint that isn't a boolean counts
        // as not stated.
        auto hint = [&](const char* key) -> std::optional<bool> {
            auto value = annotations->find(key);
            if (value == annotations->end() || !value->is_boolean())
                return std::nullopt;
            return value->get<bool>();
        };
        tool.read_only = hint("readOnlyHint");
        tool.destructive = hint("destructiveHint");
    }
    return tool;
}

// The app's own form of a tool, not the server's: the hints are top-level members named without
// "Hint", so `parse_tool` would not read them back. An unstated hint is left out instead of
// written as false.
platform::Json tool_json(const Tool& tool) {
    platform::Json json = platform::Json::object();
    json["name"] = tool.name;
    if (tool.title)
        json["title"] = *tool.title;
    json["description"] = tool.description;
    json["inputSchema"] = tool.input_schema;
    if (tool.read_only)
        json["readOnly"] = *tool.read_only;
    if (tool.destructive)
        json["destructive"] = *tool.destructive;
    return json;
}

// Flattens the content items into one text, with a blank line between the pieces. A text item
// "done" followed by an image item gives "done", a blank line and "[image not shown]". Items
// without a type and empty texts add nothing, and a result that isn't an object leaves the text
// empty.
CallResult parse_call_result(const Json& result) {
    CallResult outcome;
    std::vector<std::string> pieces;
    auto string_member = [](const Json& object, const char* key) -> std::optional<std::string> {
        if (!object.is_object())
            return std::nullopt;
        auto value = object.find(key);
        if (value == object.end() || !value->is_string())
            return std::nullopt;
        return value->get<std::string>();
    };
    if (result.is_object()) {
        auto content = result.find("content");
        if (content != result.end() && content->is_array()) {
            for (const Json& item : *content) {
                auto type = string_member(item, "type");
                if (!type)
                    continue;
                if (*type == "text") {
                    auto text = string_member(item, "text");
                    if (text && !text->empty())
                        pieces.push_back(std::move(*text));
                } else if (*type == "resource") {
                    auto resource = item.find("resource");
                    if (resource == item.end())
                        continue;
                    // An embedded resource is shown by its text; one without text, such as binary
                    // data, by its address.
                    auto text = string_member(*resource, "text");
                    if (!text)
                        text = string_member(*resource, "uri");
                    if (text && !text->empty())
                        pieces.push_back(std::move(*text));
                } else if (*type == "resource_link") {
                    if (auto uri = string_member(item, "uri"))
                        pieces.push_back(fmt::format("[link: {}]", *uri));
                } else {
                    pieces.push_back(fmt::format("[{} not shown]", *type));
                }
            }
        }
        if (auto structured = result.find("structuredContent"); structured != result.end())
            outcome.structured = *structured;
        if (auto is_error = result.find("isError");
            is_error != result.end() && is_error->is_boolean())
            outcome.is_error = is_error->get<bool>();
    }
    // The separator goes before every piece but the first, so the text neither starts nor ends
    // with one that was added here.
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        if (index > 0)
            outcome.text += "\n\n";
        outcome.text += pieces[index];
    }
    return outcome;
}

platform::Json call_result_json(const CallResult& result) {
    platform::Json json = platform::Json::object();
    json["text"] = result.text;
    if (result.structured)
        json["structured"] = *result.structured;
    json["isError"] = result.is_error;
    return json;
}

// The JSON library finds these two overloads by argument type, which lets a `Tool` or `CallResult`
// be assigned to a `Json` directly.
void to_json(Json& target, const Tool& tool) {
    target = tool_json(tool);
}

void to_json(Json& target, const CallResult& result) {
    target = call_result_json(result);
}

// ---- errors -----------------------------------------------------------------------------------

std::string McpError::sentence() const {
    // The first two kinds have fixed sentences; `m_text` is used for the third alone.
    switch (m_kind) {
        case Kind::Unauthorized:
            return std::string(k_unauthorized);
        case Kind::SessionGone:
            return std::string(k_session_ended);
        case Kind::Message:
            break;
    }
    return m_text;
}

// Turns a final status into the error the caller acts on. The 404 becomes `SessionGone`, since an
// MCP server answers so for a session it no longer knows; `request` then retries, while `session`
// rewords it because no session was open yet. A redirect that was not followed ends in the default
// case.
McpResult<void> check_status(int status) {
    if (is_success(status))
        return {};
    switch (status) {
        case 401:
            return McpError::unauthorized();
        case 403:
            return McpError::message(
                "The server refused this request (HTTP 403): the account may not have access.");
        case 404:
            return McpError::session_gone();
        case 429:
            return McpError::message(
                "The server is limiting requests (HTTP 429). Try again in a minute.");
        default:
            return McpError::message(fmt::format("The server answered HTTP {}.", status));
    }
}

// ---- reading answers --------------------------------------------------------------------------

void push_utf8(std::string& pending, std::string_view chunk, std::string& text) {
    // A chunk may end inside a character. For "é", the bytes C3 A9, a chunk ending in C3 leaves
    // that byte in `pending` until A9 arrives. If the rest is not valid UTF-8, everything pending
    // is converted with replacements, the incomplete tail included, so bad bytes can't block the
    // stream.
    pending.append(chunk);
    const std::size_t keep = platform::incomplete_tail(pending);
    std::string_view whole(pending.data(), pending.size() - keep);
    if (!platform::is_valid_utf8(whole)) {
        text += platform::utf8_lossy(pending);
        pending.clear();
        return;
    }
    text.append(whole);
    pending.erase(0, whole.size());
}

std::vector<std::string> take_events(std::string& text) {
    // Removes the complete events from `text` and answers the data of each; an unfinished one
    // stays for the next call. "data: a", "data: b" and a blank line give one event, "a" and "b"
    // joined by an LF. Lines of other fields are skipped, and a block without data lines gives no
    // event.
    std::vector<std::string> events;
    // A final CR may be the first half of a CRLF whose LF is still to come. It is set aside here
    // and put back at the end, so that the pair isn't counted as two line ends.
    const bool held_back = !text.empty() && text.back() == '\r';
    if (held_back)
        text.pop_back();
    if (text.find('\r') != std::string::npos) {
        std::string normalised;
        normalised.reserve(text.size());
        for (std::size_t index = 0; index < text.size(); ++index) {
            if (text[index] == '\r') {
                normalised += '\n';
                if (index + 1 < text.size() && text[index + 1] == '\n')
                    ++index;
            } else {
                normalised += text[index];
            }
        }
        text = std::move(normalised);
    }
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\n\n", start)) != std::string::npos; start = end + 2) {
        std::string_view block(text.data() + start, end - start);
        std::string data;
        bool has_data = false;
        while (!block.empty()) {
            std::size_t line_end = block.find('\n');
            std::string_view line = block.substr(0, line_end);
            block = line_end == std::string_view::npos ? std::string_view()
                                                       : block.substr(line_end + 1);
            if (!line.starts_with("data:"))
                continue;
            line.remove_prefix(5);
            // One space after the colon belongs to the format; further spaces are data.
            if (line.starts_with(' '))
                line.remove_prefix(1);
            if (has_data)
                data += '\n';
            data.append(line);
            has_data = true;
        }
        if (has_data)
            events.push_back(std::move(data));
    }
    text.erase(0, start);
    if (held_back)
        text += '\r';
    return events;
}

std::optional<McpResult<Json>> StreamReader::push(std::string_view chunk) {
    // Counts the bytes of the whole stream, including events already handled and removed, so a
    // long run of small events reaches the limit too.
    m_received += chunk.size();
    if (m_received > k_answer_limit)
        return McpResult<Json>(McpError::message(std::string(k_too_large)));
    // Marks where this piece's text begins. What lies before it has had its line ends converted,
    // so the steps below work from here on.
    const std::size_t before = m_text.size();
    push_utf8(m_pending, chunk, m_text);
    // take_events keeps a final CR back until it knows whether an LF follows. A CR always ends a
    // line, though, and held back it would hide an event that a lone CR completes, however long
    // the server then waits before it sends more or closes the stream. So the line ends of each
    // new piece become LFs here, at once, and an LF that follows a CR ending the previous piece is
    // dropped as the second half of that line end.
    if (m_text.size() > before) {
        // For example, a piece ending in CR LF CR completes its event at once, its last CR having
        // become an LF. The LF that opens the next piece is then the second half of that line end;
        // kept, it would count as another line.
        if (m_after_cr && m_text[before] == '\n')
            m_text.erase(before, 1);
        // Cleared only when new text came out: a piece that holds just part of a character leaves
        // the question of the LF open.
        m_after_cr = false;
    }
    if (m_text.find('\r', before) != std::string::npos) {
        const std::size_t from = before;
        std::string normalised;
        for (std::size_t index = from; index < m_text.size(); ++index) {
            if (m_text[index] != '\r') {
                normalised += m_text[index];
                continue;
            }
            normalised += '\n';
            if (index + 1 == m_text.size())
                m_after_cr = true;
            else if (m_text[index + 1] == '\n')
                ++index;
        }
        m_text.replace(from, std::string::npos, normalised);
    }
    // Most chunks end inside an event: only a blank line can complete one, and only one that
    // this piece finished, so the text before it is not searched again.
    if (m_text.find("\n\n", before > 0 ? before - 1 : 0) == std::string::npos)
        return std::nullopt;
    // The text holds LFs alone by now, so the CR handling in `take_events` has nothing to do here.
    // The first matching answer ends the loop, and events after it are dropped.
    for (std::string& data : take_events(m_text)) {
        // Only a message with an "id" member can answer, and a JSON text can name that member
        // only as written or through escapes: the progress and log events that may make up most
        // of a long stream are not parsed at all.
        if (data.find("\"id\"") == std::string::npos && data.find("\\u") == std::string::npos)
            continue;
        auto message = platform::parse_lenient(data);
        if (!message)
            continue;
        auto answer = answer_for(*message, m_id);
        if (!answer)
            continue;
        // The server's error for this request settles it as well: the caller gets it as a failure
        // and stops reading.
        if (answer->failed())
            return McpResult<Json>(McpError::message(std::move(answer->error)));
        return McpResult<Json>(std::move(*answer->result));
    }
    return std::nullopt;
}

McpError StreamReader::ended_without_answer() {
    return McpError::message("The server closed the stream without answering.");
}

// For a body that is one JSON document. Unlike in a stream, where other messages may precede the
// answer, a body without the matching id is an error at once.
McpResult<Json> read_json(std::string_view body, std::uint64_t id) {
    if (body.size() > k_answer_limit)
        return McpError::message(std::string(k_too_large));
    auto message = platform::parse_lenient(body);
    if (!message)
        return McpError::message("The server sent an unreadable answer.");
    auto answer = answer_for(*message, id);
    if (!answer)
        return McpError::message("The server's answer didn't match the request.");
    if (answer->failed())
        return McpError::message(std::move(answer->error));
    return std::move(*answer->result);
}

// ---- the tool pager ---------------------------------------------------------------------------

platform::Task<McpResult<std::vector<Tool>>> list_tools_via(RequestFunction request) {
    // Asks page after page through `request`, passing on the cursor of the previous answer and
    // none for the first. Entries that `parse_tool` refuses are skipped, while a failed page fails
    // the whole list, so the caller doesn't take a part of it for all.
    std::vector<Tool> tools;
    std::optional<std::string> cursor;
    for (int page = 1; page <= k_tool_pages; ++page) {
        Json params = Json::object();
        if (cursor)
            params["cursor"] = *cursor;
        auto answered = co_await request("tools/list", std::move(params));
        Json result = CO_TRY(std::move(answered));
        if (result.is_object()) {
            if (auto entries = result.find("tools");
                entries != result.end() && entries->is_array()) {
                for (const Json& entry : *entries) {
                    if (auto tool = parse_tool(entry))
                        tools.push_back(std::move(*tool));
                }
            }
        }
        // Must be cleared before reading the next one, or a last page without a cursor would ask
        // for itself again. An empty cursor also ends the list.
        cursor.reset();
        if (result.is_object()) {
            auto next = result.find("nextCursor");
            if (next != result.end() && next->is_string() && !next->get<std::string>().empty())
                cursor = next->get<std::string>();
        }
        if (!cursor)
            co_return tools;
    }
    // Reached when the last permitted page still names a next one, as with a server that repeats
    // its cursor. The tools gathered so far are not answered.
    co_return McpError::message("The server's tool list never ended.");
}

// ---- the client -------------------------------------------------------------------------------

struct McpClient::Reply {
    Json result;
    std::optional<std::string> session_id;
};

namespace {

// What a transfer should do with the answer's body.
struct BodyPlan {
    std::optional<std::uint64_t> answer_id;  // absent: leave the body unread
};

// The result starts as a null value, which is what a notification's success answers.
struct TransferOutcome {
    McpResult<Json> result = Json();
    std::optional<std::string> session_id;
};

// One POST and its answer, following the redirects the client allows. Blocks.
TransferOutcome transfer(const http::Client& client, http::Request request, BodyPlan plan,
                         const http::CancelToken& cancel) {
    std::optional<std::string> first_origin;
    // An address that can't be parsed leaves the origin empty, and then `redirect_target` follows
    // no redirect.
    if (auto first = platform::parse_web_url(request.url); first.ok())
        first_origin = origin_of(first.value());

    // One turn for each address. The reading state is declared inside the loop, so nothing of a
    // redirect's reply reaches the next turn.
    for (int requested = 1;; ++requested) {
        std::optional<StreamReader> stream;
        std::optional<McpResult<Json>> settled;
        std::string body;
        bool too_large = false;
        bool decided = false;
        // Reads the body only of a success reply to a request that expects an answer. The first
        // chunk decides from the headers between stream and plain body, and that choice holds for
        // the rest. A stream is left as soon as the reader has its verdict, as a server may keep
        // it open long after the answer.
        auto on_chunk = [&](const http::Response& head, std::string_view chunk) -> http::Flow {
            if (!is_success(head.status) || !plan.answer_id)
                return http::Flow::Stop;
            if (!decided) {
                decided = true;
                if (is_event_stream(head))
                    stream.emplace(*plan.answer_id);
            }
            if (stream) {
                settled = stream->push(chunk);
                return settled ? http::Flow::Stop : http::Flow::Continue;
            }
            // Checked before appending, so the buffer never grows past the limit; a body of
            // exactly that size passes.
            if (body.size() + chunk.size() > k_answer_limit) {
                too_large = true;
                return http::Flow::Stop;
            }
            body.append(chunk);
            return http::Flow::Continue;
        };

        auto answered = client.stream(request, on_chunk, cancel);
        if (!answered.ok()) {
            const http::Failure& failure = answered.error();
            // The reader's own verdict stands even when the transfer ended in a failure because it
            // was stopped.
            if (settled)
                return {std::move(*settled), {}};
            if (too_large)
                return {McpError::message(std::string(k_too_large)), {}};
            if (!failure.status)
                return {McpError::message(web::net_error(k_unreachable, failure)), {}};
            // The status arrived before the failure, and a refusal such as 401 tells the caller
            // more than the break does. Only a success status leaves the broken body as the error.
            if (auto status = check_status(*failure.status); !status.ok())
                return {std::move(status).error(), {}};
            return {broke_off(failure), {}};
        }
        const http::Response& response = answered.value();
        // Comes before the status check, which would report any redirect as an error.
        if (auto target = redirect_target(response, request.url, first_origin, requested)) {
            follow_redirect(request, response.status, std::move(*target));
            continue;
        }
        if (auto status = check_status(response.status); !status.ok())
            return {std::move(status).error(), {}};

        TransferOutcome outcome;
        // A session id with other characters is ignored, and the session then counts as one
        // without an id.
        if (auto id = response.header("mcp-session-id"); id && is_plain_header_text(*id))
            outcome.session_id = std::string(*id);
        if (!plan.answer_id)
            return outcome;
        // The reader's verdict comes first, then the size limit. The header is asked again because
        // `stream` is unset when no chunk arrived: an empty event stream is one that closed
        // without answering, not unreadable JSON.
        if (settled)
            outcome.result = std::move(*settled);
        else if (too_large)
            outcome.result = McpError::message(std::string(k_too_large));
        else if (stream || is_event_stream(response))
            outcome.result = StreamReader::ended_without_answer();
        else
            outcome.result = read_json(body, *plan.answer_id);
        return outcome;
    }
}

}  // namespace

talvoria::Result<std::shared_ptr<McpClient>> McpClient::create(std::string url, Headers headers) {
    std::vector<http::Header> extra;
    // Checks the user's headers once, so that later requests can use them as they are. One bad
    // header refuses the whole client. The message for a bad value names the header without
    // repeating the value, which may be a secret.
    for (auto& [name, value] : headers) {
        if (!is_header_name(name))
            return fail("Invalid header name: {}", name);
        if (!is_header_value(value))
            return fail("Invalid value for header {}", platform::ascii_lower(name));
        extra.push_back(http::Header{platform::ascii_lower(name), std::move(value)});
    }
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(10);
    options.total_timeout = std::chrono::seconds(90);
    options.user_agent = std::string(k_user_agent);
    // Redirects are followed here, by the client's own rule, so that a refused one comes back
    // as the reply it is instead of a failure.
    options.redirects = http::RedirectPolicy::none();
    auto built = http::Client::create(std::move(options));
    if (!built.ok())
        return fail("Could not prepare the connection: {}", built.error().message);
    return std::shared_ptr<McpClient>(
        new McpClient(std::move(url), std::move(extra), std::move(built.value())));
}

McpClient::McpClient(std::string url, std::vector<http::Header> headers, http::Client http)
    : m_url(std::move(url)), m_headers(std::move(headers)), m_http(std::move(http)) {}

// Puts the user's headers first and the protocol's own after them. An empty token sends no
// authorization header. `session` is absent for the handshake alone; afterwards the agreed version
// goes with every message, and the session id if the server gave one.
http::Request McpClient::post(std::string_view token, const std::optional<Session>& session,
                              std::string body) const {
    http::Request request;
    request.method = "POST";
    request.url = m_url;
    request.headers = m_headers;
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"Accept", "application/json, text/event-stream"});
    request.body = std::move(body);
    if (!token.empty())
        request.headers.push_back(
            {"Authorization", fmt::format("Bearer {}", token), http::Sensitive::Yes});
    if (session) {
        request.headers.push_back({"MCP-Protocol-Version", session->version});
        if (session->id)
            request.headers.push_back({"Mcp-Session-Id", *session->id});
    }
    return request;
}

platform::Task<McpResult<McpClient::Reply>> McpClient::exchange(
    http::Request request, std::optional<std::uint64_t> answer_id) {
    // The work owns its request and a copy of the HTTP client and holds no pointer to this object.
    // It is mutable because the request is moved out, so it can run just once.
    auto work = [http = m_http, request = std::move(request),
                 answer_id](const http::CancelToken& cancel) mutable {
        return transfer(http, std::move(request), BodyPlan{answer_id}, cancel);
    };
    auto waited = http::abandonable<TransferOutcome>(std::move(work));
    TransferOutcome outcome = co_await std::move(waited);
    Json result = CO_TRY(std::move(outcome.result));
    co_return Reply{std::move(result), std::move(outcome.session_id)};
}

platform::Task<McpResult<Sent>> McpClient::send(std::string method, Json params, std::string token,
                                                std::optional<Session> session) {
    // The atomic step gives each request its own id even when several run at once, and that id is
    // what the answer is matched by. A retry comes through here again and gets a new one.
    const std::uint64_t id = m_next_id.fetch_add(1);
    // Tool arguments may hold invalid UTF-8. The replace handler writes a replacement character
    // there, where the default would throw.
    std::string body = request_object(id, method, std::move(params))
                           .dump(-1, ' ', false, Json::error_handler_t::replace);
    auto waited = exchange(post(token, session, std::move(body)), id);
    auto replied = co_await std::move(waited);
    Reply reply = CO_TRY(std::move(replied));
    co_return Sent{std::move(reply.result), std::move(reply.session_id)};
}

platform::Task<McpResult<void>> McpClient::notify(std::string method, std::string token,
                                                  Session session) {
    std::string body = notification_object(method).dump();
    // Without an answer id `transfer` checks the status and leaves the body unread.
    auto waited = exchange(post(token, session, std::move(body)), std::nullopt);
    auto reply = co_await std::move(waited);
    CO_TRY(std::move(reply));
    co_return McpResult<void>();
}

platform::Task<McpResult<Session>> McpClient::session(std::string token) {
    // The lock is held through the whole handshake. Calls that arrive meanwhile wait here and then
    // find the stored session, instead of each opening one.
    auto lock = co_await m_session_mutex.lock();
    if (m_session)
        co_return *m_session;

    auto initialized = co_await send("initialize", initialize_params(), token, std::nullopt);
    // No session exists yet, so a 404 can't mean a lost one: it speaks about the address itself.
    if (!initialized.ok()) {
        if (initialized.error().kind() == McpError::Kind::SessionGone)
            co_return McpError::message("Nothing answered at this address (HTTP 404). Check it.");
        co_return std::move(initialized).error();
    }
    Session opened;
    const Json& result = initialized->result;
    auto version = result.is_object() ? result.find("protocolVersion") : result.end();
    // The server's version is taken as it stands and sent with later messages; without a readable
    // one the client's own is used.
    opened.version = result.is_object() && version != result.end() && version->is_string()
                         ? version->get<std::string>()
                         : std::string(k_protocol_version);
    opened.id = std::move(initialized->session_id);

    auto notified = co_await notify("notifications/initialized", token, opened);
    if (!notified.ok()) {
        if (notified.error().kind() == McpError::Kind::SessionGone)
            co_return McpError::message(std::string(k_session_ended));
        co_return std::move(notified).error();
    }
    // Stored only after the server accepted the notification, so a handshake that failed halfway
    // is started afresh by the next call.
    m_session = opened;
    co_return opened;
}

platform::Task<McpResult<Json>> McpClient::request(std::string method, Json params,
                                                   std::string token) {
    // Tries at most twice, and only a lost session leads to the second try. Other errors go
    // straight back, so a tool call whose answer broke off is not sent again. Without a session id
    // there was nothing for the server to forget, and the 404 is final.
    for (int attempt = 1;; ++attempt) {
        auto opened = co_await session(token);
        Session current = CO_TRY(std::move(opened));
        // `params` and `token` are copied, not moved, because the second try needs them again.
        auto sent = co_await send(method, params, token, current);
        if (sent.ok())
            co_return std::move(sent->result);
        if (sent.error().kind() != McpError::Kind::SessionGone)
            co_return std::move(sent).error();
        if (attempt > 1 || !current.id)
            co_return McpError::message(std::string(k_session_ended));
        // The server forgot the session: the next attempt opens a new one. Another request may
        // have stored a newer session meanwhile; emptying it costs that one a handshake, no more.
        auto lock = co_await m_session_mutex.lock();
        // The lock ends with this turn of the loop; `session` takes the same mutex in the next one
        // and would otherwise wait for itself.
        m_session.reset();
    }
}

platform::Task<McpResult<CallResult>> McpClient::call_tool(std::string token, std::string name,
                                                           Json arguments) {
    auto answered =
        co_await request("tools/call", call_params(name, std::move(arguments)), std::move(token));
    // A tool that reports its own failure still comes back as a result, marked by `is_error`;
    // errors of the transport or protocol end the call here.
    Json result = CO_TRY(std::move(answered));
    co_return parse_call_result(result);
}

platform::Task<McpResult<std::vector<Tool>>> McpClient::list_tools(std::string token) {
    // Each page goes through `request`, so a session lost between two pages is renewed without
    // starting the list again. The function holds a plain pointer to this client, which must live
    // until the list is complete.
    RequestFunction request_in_session =
        [this, token](std::string method, Json params) -> platform::Task<McpResult<Json>> {
        return request(std::move(method), std::move(params), token);
    };
    co_return co_await list_tools_via(std::move(request_in_session));
}

}  // namespace talvoria::mcp
