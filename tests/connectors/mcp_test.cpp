/*
 * Checks the MCP client in layers, from pure functions up to whole HTTP conversations. The first
 * tests feed JSON and byte chunks straight into the message and stream functions and compare the
 * dumped text. The send tests then put raw bytes on a loopback socket and look at one exchange
 * without a handshake, while the session tests script a server that records what it received. The
 * later tests run the client against real MCP servers and read their request statistics, and the
 * last one cancels a request in mid-stream. Most cases sit in tables whose expected value is a
 * single string, so results and errors can be compared in the same way.
 */
#include "connectors/mcp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "support/loopback_http.hpp"
#include "support/mcp_stand_in.hpp"
#include "support/process_table.hpp"
#include "support/run_task.hpp"

namespace talvoria::mcp {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::McpHttpStandIn;
using testing::ReceivedRequest;
using testing::run_task;
using testing::ServerConnection;

// What a call answered, as one text: the result's JSON, or "error: " and the sentence.
template <typename T>
std::string outcome_text(const McpResult<T>& outcome, auto&& show) {
    // The error is ruled out first, so `show` runs only on a real value and needs no failure
    // branch of its own.
    if (!outcome.ok())
        return "error: " + outcome.error().sentence();
    return show(outcome.value());
}

std::string json_outcome(const McpResult<Json>& outcome) {
    return outcome_text(outcome, [](const Json& value) { return value.dump(); });
}

// Calls `value()` unchecked, so it suits only URLs and headers that `create` accepts. The test of
// refused headers calls `McpClient::create` itself for that reason.
std::shared_ptr<McpClient> client_for(std::string url, McpClient::Headers headers = {}) {
    return McpClient::create(std::move(url), std::move(headers)).value();
}

// ---- message shapes ---------------------------------------------------------------------------

TEST(McpMessages, RequestsAndNotificationsHaveExactlyTheirMembers) {
    // Comparing dumped text pins the exact member set as well as the values: an extra or missing
    // member fails the test. Empty params still appear as `{}` here, whereas the notification
    // below has neither `id` nor `params`.
    EXPECT_EQ(request_object(7, "tools/list", Json::object()).dump(),
              R"({"id":7,"jsonrpc":"2.0","method":"tools/list","params":{}})");
    EXPECT_EQ(notification_object("notifications/initialized").dump(),
              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    EXPECT_EQ(initialize_params().dump(),
              R"({"capabilities":{},"clientInfo":{"name":"Talvoria","version":"0.3.0"},)"
              R"("protocolVersion":"2025-06-18"})");
    EXPECT_EQ(call_params("echo", Json{{"text", "hi"}}).dump(),
              R"({"arguments":{"text":"hi"},"name":"echo"})");
}

// The id asked for is the number 3 throughout. An id matches by type as well as by digits, so "3"
// and -3 both count as someone else's answer, and in a batch the first match wins: "second" is
// returned and the later "x" is ignored.
TEST(McpMessages, AnswerForFindsOnlyTheRequestsOwnAnswer) {
    struct Case {
        const char* name;
        const char* message;
        std::string expected;  // "none", the result's JSON, or the error sentence
    };
    const Case cases[] = {
        {"a result", R"({"jsonrpc":"2.0","id":3,"result":{"a":1}})", R"({"a":1})"},
        {"a null result still answers", R"({"id":3,"result":null})", "null"},
        {"another id", R"({"id":4,"result":{}})", "none"},
        {"a string id with the right digits", R"({"id":"3","result":{}})", "none"},
        {"a negative id", R"({"id":-3,"result":{}})", "none"},
        {"neither result nor error", R"({"id":3})", "none"},
        {"a notification", R"({"method":"notifications/progress","params":{}})", "none"},
        {"an error with a message", R"({"id":3,"error":{"code":-1,"message":"no such tool"}})",
         "The server reported an error: no such tool"},
        {"an error without a text message", R"({"id":3,"error":{"code":-1,"message":5}})",
         "The server reported an error: unknown error"},
        {"a batch holding the answer second",
         R"([{"method":"notifications/message"},{"id":3,"result":"second"},{"id":3,"result":"x"}])",
         R"("second")"},
        {"a batch without it", R"([{"id":1,"result":{}}])", "none"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto answer = answer_for(Json::parse(test.message), 3);
        // Three outcomes are folded into one string. `result` is read only after `failed()` is
        // ruled out, and a JSON null result dumps as "null", which keeps it distinct from "none",
        // where no answer was found.
        std::string shown = !answer            ? "none"
                            : answer->failed() ? answer->error
                                               : answer->result->dump();
        EXPECT_EQ(shown, test.expected);
    }
}

// A tool needs a text name, or it is dropped altogether. Other members of the wrong type are
// treated as if absent: `description` and `inputSchema` then fall back to "" and
// `{"type":"object"}`, while the title and the two hints vanish from the output.
TEST(McpMessages, ToolsAreReadAndWrittenWithAbsentMembersLeftOut) {
    struct Case {
        const char* name;
        const char* entry;
        const char* expected;  // the front end's JSON, or "none"
    };
    const Case cases[] = {
        {"everything given",
         R"({"name":"echo","title":"Echo","description":"Says it","inputSchema":{"type":"object","required":["a"]},"annotations":{"readOnlyHint":true,"destructiveHint":false}})",
         R"({"name":"echo","title":"Echo","description":"Says it","inputSchema":{"type":"object","required":["a"]},"readOnly":true,"destructive":false})"},
        {"only a name", R"({"name":"bare"})",
         R"({"name":"bare","description":"","inputSchema":{"type":"object"}})"},
        {"hints that are not booleans, a title that is not text",
         R"({"name":"odd","title":3,"description":null,"annotations":{"readOnlyHint":"yes","destructiveHint":1}})",
         R"({"name":"odd","description":"","inputSchema":{"type":"object"}})"},
        {"a name that is not text", R"({"name":5,"description":"x"})", "none"},
        {"no name", R"({"description":"x"})", "none"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto tool = parse_tool(Json::parse(test.entry));
        // The order of members is part of the comparison, so reordering what `tool_json` writes
        // fails here even if the content stays the same.
        EXPECT_EQ(tool ? tool_json(*tool).dump() : "none", test.expected);
    }
}

// Each content piece turns into text or into nothing, and the survivors are joined by a blank
// line. An embedded resource shows its text, or its uri when it has none; a piece without a known
// type is dropped without leaving a gap.
TEST(McpMessages, CallResultsBecomeOneText) {
    struct Case {
        const char* name;
        const char* result;
        const char* expected;
    };
    const Case cases[] = {
        {"no content", R"({})", R"({"text":"","isError":false})"},
        {"text pieces joined by a blank line, empty ones skipped",
         R"({"content":[{"type":"text","text":"one"},{"type":"text","text":""},{"type":"text","text":"two"}]})",
         R"({"text":"one\n\ntwo","isError":false})"},
        {"resources, links and pictures",
         R"({"content":[{"type":"resource","resource":{"uri":"file:///a","text":"inside"}},{"type":"resource","resource":{"uri":"file:///b"}},{"type":"resource_link","uri":"https://x.test/c"},{"type":"image","data":"AA"},{"kind":"text"}]})",
         R"({"text":"inside\n\nfile:///b\n\n[link: https://x.test/c]\n\n[image not shown]","isError":false})"},
        {"structured content and an error flag",
         R"({"content":[{"type":"text","text":"bad"}],"structuredContent":{"n":1},"isError":true})",
         R"({"text":"bad","structured":{"n":1},"isError":true})"},
        {"an error flag that is not a boolean", R"({"isError":"yes"})",
         R"({"text":"","isError":false})"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(call_result_json(parse_call_result(Json::parse(test.result))).dump(),
                  test.expected);
    }
}

// `check_status` judges one final status and follows nothing, so 302 is a plain failure here.
// Following redirects belongs to `send`, and a redirect it declines to follow ends up with this
// same kind of sentence.
TEST(McpMessages, StatusesAndHeadersHaveTheirSentences) {
    struct StatusCase {
        int status;
        const char* expected;  // "ok" or the sentence
    };
    const StatusCase statuses[] = {
        {200, "ok"},
        {204, "ok"},
        {401, "The app's access was refused. Reconnect it in Settings → Connectors."},
        {403, "The server refused this request (HTTP 403): the account may not have access."},
        {429, "The server is limiting requests (HTTP 429). Try again in a minute."},
        {500, "The server answered HTTP 500."},
        {302, "The server answered HTTP 302."},
    };
    for (const StatusCase& test : statuses) {
        auto checked = check_status(test.status);
        EXPECT_EQ(checked.ok() ? "ok" : checked.error().sentence(), test.expected) << test.status;
    }
    // A 404 is checked by kind and not by sentence because its meaning depends on the moment: on
    // "initialize" it is reported as a wrong address, on a later request as an ended session.
    EXPECT_EQ(check_status(404).error().kind(), McpError::Kind::SessionGone);

    struct HeaderCase {
        std::string name;
        std::string value;
        const char* expected;
    };
    // Tabs and bytes above 0x7F pass in a value, while a line feed and DEL (0x7F) are refused. A
    // line feed would let a value start a new header line. The message quotes a bad name as given
    // but shows the name of a bad value in lower case.
    const HeaderCase headers[] = {
        {"X-MCP-Toolsets", "repos,\tissues \xC3\xA9", "ok"},
        {"Bad Name", "x", "Invalid header name: Bad Name"},
        {"", "x", "Invalid header name: "},
        {"X-Line", "a\nb", "Invalid value for header x-line"},
        {"X-Delete", "a\x7f", "Invalid value for header x-delete"},
    };
    for (const HeaderCase& test : headers) {
        // Only the outcome of `create` matters in this loop and nothing is sent, so no server has
        // to exist at the address.
        auto made = McpClient::create("http://127.0.0.1:1/mcp", {{test.name, test.value}});
        EXPECT_EQ(made.ok() ? "ok" : made.error().message, test.expected) << test.name;
    }
}

// ---- reading event streams --------------------------------------------------------------------

TEST(McpStream, EventsAreCutAtBlankLinesWhateverTheLineEnds) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> events;
    };
    // Three bytes in UTF-8. The last case cuts it after the first one, so the chunk boundary falls
    // inside a character and the lone lead byte must wait for the other two.
    const std::string euro = "\xE2\x82\xAC";
    // A CR at the end of the text may be the first half of a CR LF, so it can't yet be counted as
    // a line end. In the lone-CR case "data: c\r\r" therefore yields nothing: its second CR is
    // still undecided, and the expected list stops at "b".
    const Case cases[] = {
        {"LF", {"data: a\n\ndata: b\n\n"}, {"a", "b"}},
        {"CR LF split between chunks", {"data: a\r", "\n\r", "\n"}, {"a"}},
        {"lone CRs, the last one held back", {"data: a\r\rdata: b\r", "\rdata: c\r\r"}, {"a", "b"}},
        {"with and without the space, and a second space kept",
         {"data:a\n\ndata: b\n\ndata:  c\n\n"},
         {"a", "b", " c"}},
        {"data lines joined, other fields ignored",
         {"event: message\nid: 4\n: comment\ndata: one\ndata: two\nretry: 5\n\n"},
         {"one\ntwo"}},
        {"a block without data yields nothing", {"event: ping\nid: 1\n\ndata: x\n\n"}, {"x"}},
        {"an unfinished event waits", {"data: a\n\ndata: b\n"}, {"a"}},
        {"a character split between chunks",
         {"data: " + euro.substr(0, 1), euro.substr(1) + "\n\n"},
         {euro}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Both strings must live across the chunks: `pending` carries the bytes of an unfinished
        // character, and `text` the decoded part that no blank line has closed yet. Creating them
        // anew for each chunk would lose whatever was split.
        std::string pending, text;
        std::vector<std::string> events;
        for (const std::string& chunk : test.chunks) {
            push_utf8(pending, chunk, text);
            // Events are taken after each chunk, not once at the end, so the test also shows that
            // a finished event leaves `text` and isn't handed out twice.
            for (std::string& event : take_events(text))
                events.push_back(std::move(event));
        }
        EXPECT_EQ(events, test.events);
    }
}

TEST(McpStream, InvalidBytesAreReplacedNotHeldBack) {
    std::string pending, text;
    // The literal is split after `\xFF` because a hex escape takes in every hex digit that
    // follows, and "b" is one. The byte FF can't occur in UTF-8, so waiting for more input could
    // never complete it; U+FFFD (EF BF BD) takes its place.
    push_utf8(pending,
              "a\xFF"
              "b\xE2\x82",
              text);
    EXPECT_EQ(text,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_TRUE(pending.empty());
}

// ---- answers as bytes on the wire -------------------------------------------------------------

std::string sse_head() {
    // Without a Content-Length the body lasts until the connection closes. That lets a case end
    // the stream at any byte simply by running out of pieces.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
}

// A handler that reads one request and writes `pieces` one write each, then closes.
LoopbackServer::Handler writes(std::vector<std::string> pieces) {
    // `pieces` is captured by copy since the handler runs after this function has returned.
    return [pieces](ServerConnection& connection) {
        if (!connection.read_request())
            return;
        for (const std::string& piece : pieces) {
            // A failed write ends the handler quietly. The client may hang up as soon as it has
            // its answer, as in the case where a second answer follows the first.
            if (!connection.write(piece))
                return;
            // The pause makes it likely that each piece reaches the client in a read of its own,
            // which is what the cases with split line ends are after.
            std::this_thread::sleep_for(2ms);
        }
    };
}

TEST(McpSend, AnswersOnTheWireBecomeResultsOrSentences) {
    // The id is fixed at 1 because each case creates a new client, whose first request carries
    // that id.
    const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{"ok":true}})";
    // The envelope `{"id":1,"result":""}` is 20 bytes long, so `big` has `k_answer_limit` - 19
    // characters and the whole body comes to exactly `k_answer_limit` + 1 bytes.
    const std::string big(k_answer_limit + 1 - std::string(R"({"id":1,"result":""})").size(), 'x');
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string expected;
    };
    const Case cases[] = {
        {"an event stream in pieces, CR LF split, notifications first",
         {sse_head() + "event: message\r\ndata: {\"method\":\"notifications/progress\"}\r",
          "\n\r\ndata:" + answer + "\r", "\n\r\n"},
         R"({"ok":true})"},
        {"lone CRs and events that are not JSON or answer another id",
         {sse_head() + "data: not json\r\rdata: {\"id\":2,\"result\":1}\r\rdata: " + answer +
          "\r\r"},
         R"({"ok":true})"},
        {"the first answer ends the reading of a stream that stays open",
         {sse_head() + "data: " + answer + "\n\n", "data: {\"id\":1,\"result\":2}\n\n"},
         R"({"ok":true})"},
        {"an answer whose id is written with an escape",
         {sse_head() + "data: {\"method\":\"x\"}\n\ndata: {\"\\u0069d\":1,\"result\":7}\n\n"},
         "7"},
        {"an error answer in a stream",
         {sse_head() + "data: {\"id\":1,\"error\":{\"message\":\"nope\"}}\n\n"},
         "error: The server reported an error: nope"},
        {"a stream closed before the answer",
         {sse_head() + "data: {\"method\":\"notifications/message\"}\n\ndata: " + answer},
         "error: The server closed the stream without answering."},
        {"a JSON batch",
         {testing::http_reply(200, "[{\"method\":\"x\"}," + answer + "]",
                              {{"Content-Type", "application/json"}})},
         R"({"ok":true})"},
        {"a string id",
         {testing::http_reply(200, R"({"id":"1","result":{}})")},
         "error: The server's answer didn't match the request."},
        {"an unreadable body",
         {testing::http_reply(200, "<html>")},
         "error: The server sent an unreadable answer."},
        {"an empty event-stream body",
         {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 0\r\n\r\n"},
         "error: The server closed the stream without answering."},
        {"a JSON body of the limit plus one byte",
         {testing::http_reply(200, R"({"id":1,"result":")" + big + "\"}")},
         "error: The server's answer is too large."},
        {"an event stream of the limit plus one byte",
         {sse_head() + ": " + std::string(k_answer_limit - 3, 'x') + "\n", "\n"},
         "error: The server's answer is too large."},
        {"a body cut short",
         {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
          "100\r\n\r\n{\"id\""},
         "error: The server's answer broke off: "},
        {"401",
         {testing::http_reply(401)},
         "error: The app's access was refused. Reconnect it in Settings → Connectors."},
        {"403",
         {testing::http_reply(403)},
         "error: The server refused this request (HTTP 403): the account may not have access."},
        {"429",
         {testing::http_reply(429)},
         "error: The server is limiting requests (HTTP 429). Try again in a minute."},
        {"500", {testing::http_reply(500, "oops")}, "error: The server answered HTTP 500."},
    };
    platform::Runtime runtime(2, 4);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A new server for each case keeps the handler simple: it serves one request on a
        // connection and is then finished.
        LoopbackServer server(writes(test.pieces));
        auto client = client_for(server.url("/mcp"));
        // `send` makes a single exchange with no handshake before it, so the scripted bytes answer
        // this very request. `request` and `list_tools` would send "initialize" first.
        auto sent = run_task(runtime, client->send("tools/list", Json::object(), "", std::nullopt));
        std::string shown = sent.ok() ? sent->result.dump() : "error: " + sent.error().sentence();
        // An expected text ending in ": " is only a prefix. What follows it is the detail of the
        // broken transfer, whose wording isn't pinned here.
        if (std::string_view(test.expected).ends_with(": "))
            EXPECT_TRUE(shown.starts_with(test.expected)) << shown;
        else
            EXPECT_EQ(shown, test.expected);
    }

    // This case needs an address where nobody listens, so it stands outside the table, whose loop
    // starts a server for each entry.
    auto unreachable = client_for("http://127.0.0.1:" + std::to_string(testing::closed_port()));
    auto sent = run_task(runtime, unreachable->send("x", Json::object(), "", std::nullopt));
    EXPECT_TRUE(sent.error().sentence().starts_with("Couldn't reach the server"))
        << sent.error().sentence();
}

TEST(McpSend, RedirectsStayOnTheFirstOriginAndEndAfterFour) {
    // Atomic because the handler counts while the test body resets and reads it, and the two may
    // run on different threads.
    std::atomic<int> hops{0};
    // It would answer with a valid result for id 1. If the client did follow "/away" to this other
    // port, the outcome would read "elsewhere" and not the 307 sentence.
    LoopbackServer other([](ServerConnection& connection) {
        if (connection.read_request())
            connection.write(testing::http_reply(200, R"({"id":1,"result":"elsewhere"})"));
    });
    // "/hop/N" sends on to "/hop/N-1", and "/hop/0" answers; "/away" leaves for another origin.
    LoopbackServer server([&](ServerConnection& connection) {
        // The loop serves several requests on one connection, so the redirected ones may reuse it
        // or open a new one; `hops` counts both alike.
        while (auto request = connection.read_request()) {
            ++hops;
            if (request->target == "/away") {
                connection.write(testing::http_reply(307, {}, {{"Location", other.url("/mcp")}}));
                continue;
            }
            // Drops the five characters of "/hop/", so "/hop/4" gives 4. The "/away" branch has to
            // come first, since its remainder is not a number and `std::stoi` would throw.
            int left = std::stoi(request->target.substr(5));
            // The final answer echoes the request method, which shows that a 308 kept the POST
            // instead of turning it into a GET.
            if (left == 0)
                connection.write(
                    testing::http_reply(200, R"({"id":1,"result":")" + request->method + "\"}",
                                        {{"Content-Type", "application/json"}}));
            else
                connection.write(testing::http_reply(
                    308, {}, {{"Location", "/hop/" + std::to_string(left - 1)}}));
        }
    });
    struct Case {
        std::string path;
        std::string expected;
        int requests;
    };
    // Four redirects are followed. "/hop/4" asks for 4, 3, 2, 1 and 0, which makes 5 requests and
    // an answer. "/hop/5" asks for 5, 4, 3, 2 and 1, also 5 requests, and the last 308 is then
    // reported as the outcome.
    const Case cases[] = {
        {"/hop/4", R"("POST")", 5},
        {"/hop/5", "error: The server answered HTTP 308.", 5},
        {"/away", "error: The server answered HTTP 307.", 1},
    };
    platform::Runtime runtime(2, 4);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.path);
        // The server is shared by the cases, so the count has to start again for each.
        hops = 0;
        auto client = client_for(server.url(test.path));
        auto sent = run_task(runtime, client->send("x", Json::object(), "", std::nullopt));
        EXPECT_EQ(sent.ok() ? sent->result.dump() : "error: " + sent.error().sentence(),
                  test.expected);
        EXPECT_EQ(hops.load(), test.requests);
    }
}

// A server scripted per method, for the session rules: it answers "initialize" with `initialize`
// (status and extra headers), the notification with 202, and every other request with
// `answer_status` (200 with a result).
struct Scripted {
    // Deliberately differs from the 2025-06-18 the client proposes, so a client that repeats its
    // own version in later headers, and not the server's, is caught.
    std::string protocol_version = "2024-11-05";
    std::optional<std::string> session_id;
    int initialize_status = 200;
    int answer_status = 200;

    // Guards `requests`, which the handler fills while the test reads it.
    std::mutex mutex;
    std::vector<ReceivedRequest> requests;

    LoopbackServer::Handler handler() {
        // Captures `this`, so the object must outlive the server using the handler. The test
        // declares the script before the server, which destroys them in the right order.
        return [this](ServerConnection& connection) {
            while (auto request = connection.read_request()) {
                {
                    std::lock_guard lock(mutex);
                    // Recorded before any reply is written, so once the client holds its answer
                    // the matching request is certain to be in the list.
                    requests.push_back(*request);
                }
                Json message = Json::parse(request->body);
                std::vector<std::pair<std::string, std::string>> headers{
                    {"Content-Type", "application/json"}};
                // The branch order decides the reply: "initialize" has an id too and must be
                // picked out first, then a message without an id is a notification, and what
                // remains is an ordinary request. The session id is handed out in the first branch
                // alone.
                if (message["method"] == "initialize") {
                    if (session_id)
                        headers.emplace_back("Mcp-Session-Id", *session_id);
                    Json result{{"protocolVersion", protocol_version}};
                    connection.write(testing::http_reply(
                        initialize_status, Json{{"id", message["id"]}, {"result", result}}.dump(),
                        headers));
                } else if (!message.contains("id")) {
                    connection.write(testing::http_reply(202));
                } else {
                    connection.write(testing::http_reply(
                        answer_status, Json{{"id", message["id"]}, {"result", "fine"}}.dump(),
                        headers));
                }
            }
        };
    }

    // Takes the lock itself, so a caller must not already hold `mutex`; a `std::mutex` can't be
    // locked twice by one thread.
    std::vector<std::string> methods() {
        std::lock_guard lock(mutex);
        std::vector<std::string> names;
        for (const ReceivedRequest& request : requests)
            names.push_back(Json::parse(request.body)["method"]);
        return names;
    }
};

TEST(McpSession, HeadersFollowWhatTheHandshakeGave) {
    platform::Runtime runtime(2, 4);
    struct Case {
        const char* name;
        std::optional<std::string> session_id;
        int initialize_status;
        int answer_status;
        std::string expected;
        std::vector<std::string> methods;
    };
    // Only a 404 after a handshake that gave a session id leads to a retry, and to just one:
    // handshake, notification and "tools/list" run twice, six requests in all, before the error is
    // reported. Without an id there is no session to renew, so it stays at three. A failed
    // "initialize" ends the attempt after one request.
    const Case cases[] = {
        {"an older version and no session id: a 404 is not retried",
         std::nullopt,
         200,
         404,
         "error: The server ended the session.",
         {"initialize", "notifications/initialized", "tools/list"}},
        {"a 404 on initialize",
         "abc",
         404,
         200,
         "error: Nothing answered at this address (HTTP 404). Check it.",
         {"initialize"}},
        {"a session id that the server keeps forgetting",
         "abc",
         200,
         404,
         "error: The server ended the session.",
         {"initialize", "notifications/initialized", "tools/list", "initialize",
          "notifications/initialized", "tools/list"}},
        {"a 401 on initialize stays unauthorised",
         "abc",
         401,
         200,
         "error: The app's access was refused. Reconnect it in Settings → Connectors.",
         {"initialize"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Scripted script;
        script.session_id = test.session_id;
        script.initialize_status = test.initialize_status;
        script.answer_status = test.answer_status;
        LoopbackServer server(script.handler());
        auto client = client_for(server.url("/mcp"), {{"X-Extra", "1"}});
        auto answered = run_task(runtime, client->request("tools/list", Json::object(), "tok"));
        EXPECT_EQ(json_outcome(answered), test.expected);
        EXPECT_EQ(script.methods(), test.methods);

        // Taken only after `methods()` has returned and released the same mutex.
        std::lock_guard lock(script.mutex);
        for (const ReceivedRequest& request : script.requests) {
            EXPECT_EQ(request.header("authorization"), "Bearer tok");
            EXPECT_EQ(request.header("x-extra"), "1");
            EXPECT_EQ(request.header("accept"), "application/json, text/event-stream");
            EXPECT_EQ(request.header("user-agent"), "Talvoria/0.3.0");
            bool handshake = Json::parse(request.body)["method"] == "initialize";
            // "initialize" must carry neither a version nor a session id, because nothing is
            // agreed yet. In the case with the retry this also covers the second handshake, which
            // must not repeat the id of the session that was lost.
            EXPECT_EQ(request.has_header("mcp-protocol-version"), !handshake);
            if (!handshake) {
                EXPECT_EQ(request.header("mcp-protocol-version"), "2024-11-05");
            }
            EXPECT_EQ(request.has_header("mcp-session-id"),
                      !handshake && test.session_id.has_value());
        }
    }
}

// ---- against the SDK's own server -------------------------------------------------------------

TEST(McpClientOverSdk, ListsAndCallsInEveryAnswerMode) {
    platform::Runtime runtime(2, 4);
    // The same expectations run for each combination, so neither the form of the answers nor the
    // lack of sessions may show in the results.
    const std::vector<std::vector<std::string>> modes = {
        {}, {"--json"}, {"--stateless"}, {"--stateless", "--json"}};
    for (const auto& mode : modes) {
        SCOPED_TRACE(::testing::PrintToString(mode));
        auto server = McpHttpStandIn::ours(runtime, mode);
        auto client = client_for(server.url());

        auto listed = run_task(runtime, client->list_tools("secret"));
        ASSERT_TRUE(listed.ok()) << listed.error().sentence();
        // An ASSERT, since the lines below index into the list and would read past its end if it
        // were short.
        ASSERT_EQ(listed->size(), 5u);
        EXPECT_EQ(tool_json((*listed)[0]).dump(),
                  R"({"name":"echo","title":"Echo","description":"Says the text back.",)"
                  R"("inputSchema":{"type":"object","properties":{"text":{"type":"string"}}},)"
                  R"("readOnly":true,"destructive":false})");
        EXPECT_EQ(tool_json((*listed)[1]).dump(),
                  R"({"name":"wipe","description":"Pretends to delete everything.",)"
                  R"("inputSchema":{"type":"object"},"destructive":true})");

        struct Call {
            const char* name;
            Json arguments;
            const char* expected;
        };
        const Call calls[] = {
            {"echo", Json{{"text", "hi"}},
             R"({"text":"hi\n\n[image not shown]","structured":{"echoed":"hi"},"isError":false})"},
            {"wipe", Json::object(), R"({"text":"Nothing to wipe.","isError":true})"},
            {"chatty", Json::object(), R"({"text":"done talking","isError":false})"},
        };
        for (const Call& call : calls) {
            auto called = run_task(runtime, client->call_tool("secret", call.name, call.arguments));
            EXPECT_EQ(outcome_text(
                          called,
                          [](const CallResult& result) { return call_result_json(result).dump(); }),
                      call.expected);
        }

        // One handshake served every request, and each carried what the handshake gave.
        Json stats = server.stats();
        EXPECT_EQ(stats["initializes"], 1);
        // Looks at the first entry only, so "--stateless" has to stay in front in `modes`. The
        // size is tested first because the first mode is empty.
        const bool stateless = mode.size() > 0 && mode[0] == "--stateless";
        // Holds the first session id seen. The later requests are compared with it, so a silent
        // change of session would fail even though each id is valid by itself.
        std::optional<std::string> session;
        for (const Json& seen : stats["requests"]) {
            EXPECT_EQ(seen["authorization"], "Bearer secret");
            EXPECT_EQ(seen["userAgent"], "Talvoria/0.3.0");
            if (seen["method"] == "initialize") {
                EXPECT_TRUE(seen["sessionId"].is_null());
                EXPECT_TRUE(seen["protocolVersion"].is_null());
                continue;
            }
            EXPECT_EQ(seen["protocolVersion"], "2025-06-18");
            EXPECT_EQ(seen["sessionId"].is_null(), stateless);
            if (!stateless) {
                if (!session)
                    session = seen["sessionId"].get<std::string>();
                EXPECT_EQ(seen["sessionId"], *session);
            }
        }
    }
}

TEST(McpClientOverSdk, AForgottenSessionGetsOneNewHandshake) {
    platform::Runtime runtime(2, 4);
    auto server = McpHttpStandIn::ours(runtime);
    auto client = client_for(server.url());
    // The first listing sets up the session that `forget()` then drops. Without it the second
    // listing would be an ordinary first handshake and prove nothing about renewal.
    ASSERT_TRUE(run_task(runtime, client->list_tools("")).ok());
    server.forget();
    auto listed = run_task(runtime, client->list_tools(""));
    ASSERT_TRUE(listed.ok()) << listed.error().sentence();
    EXPECT_EQ(server.stats()["initializes"], 2);

    // Here renewal doesn't help either, so the client must give up. Exactly 2 handshakes show that
    // it tried once more and didn't loop.
    auto forgetful = McpHttpStandIn::ours(runtime, {"--forget"});
    auto second = client_for(forgetful.url());
    auto refused = run_task(runtime, second->list_tools(""));
    EXPECT_EQ(refused.ok() ? "listed" : refused.error().sentence(),
              "The server ended the session.");
    EXPECT_EQ(forgetful.stats()["initializes"], 2);
}

TEST(McpClientOverSdk, ConcurrentFirstRequestsShareOneHandshake) {
    platform::Runtime runtime(4, 8);
    auto server = McpHttpStandIn::ours(runtime);
    auto client = client_for(server.url());
    // The `optional` gives the coroutine a default-constructible result, whatever `McpResult`
    // itself allows. `co_spawn` needs that because it passes an empty value along with an
    // exception.
    std::vector<std::future<std::optional<McpResult<std::vector<Tool>>>>> listings;
    for (int index = 0; index < 4; ++index) {
        // All four are started before the first `get()` below. Waiting inside this loop would run
        // them one after another, and a single handshake would then say nothing about sharing.
        listings.push_back(boost::asio::co_spawn(
            runtime.strand(),
            [client]() -> platform::Task<std::optional<McpResult<std::vector<Tool>>>> {
                co_return co_await client->list_tools("");
            },
            boost::asio::use_future));
    }
    for (auto& listing : listings) {
        auto listed = listing.get();
        EXPECT_TRUE(listed->ok());
    }
    EXPECT_EQ(server.stats()["initializes"], 1);
}

TEST(McpClientOverSdk, ToolListsEndWithinTwentyPages) {
    platform::Runtime runtime(2, 4);
    struct Case {
        const char* pages;
        std::string expected;
        int asked;
    };
    // Each page holds one tool, so "20" gives 20 tools from 20 requests and just fits. The endless
    // list also stops after 20 requests, but as an error: the tools gathered so far are not passed
    // off as the full list.
    const Case cases[] = {
        {"3", "3 tools", 3},
        {"20", "20 tools", 20},
        {"endless", "The server's tool list never ended.", 20},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.pages);
        auto server = McpHttpStandIn::ours(runtime, {"--pages", test.pages});
        auto client = client_for(server.url());
        auto listed = run_task(runtime, client->list_tools(""));
        EXPECT_EQ(
            listed.ok() ? std::to_string(listed->size()) + " tools" : listed.error().sentence(),
            test.expected);
        int asked = 0;
        // Kept in a named variable because the loop runs over a part of it; a temporary from
        // `stats()` could be gone before the first pass.
        const Json stats = server.stats();
        for (const Json& seen : stats["requests"])
            asked += seen["method"] == "tools/list" ? 1 : 0;
        EXPECT_EQ(asked, test.asked);
    }
}

TEST(McpClientOverSdk, TheEverythingServerListsAndCalls) {
    platform::Runtime runtime(2, 4);
    // The checks are looser than for the project's own server: they look for one tool and for the
    // echoed word, so changes elsewhere in that server's tool list don't matter. Its "echo" takes
    // "message", not "text".
    auto server = McpHttpStandIn::everything(runtime);
    auto client = client_for(server.url());
    auto listed = run_task(runtime, client->list_tools(""));
    ASSERT_TRUE(listed.ok()) << listed.error().sentence();
    EXPECT_TRUE(std::any_of(listed->begin(), listed->end(),
                            [](const Tool& tool) { return tool.name == "echo"; }));
    auto called = run_task(runtime, client->call_tool("", "echo", Json{{"message", "hello"}}));
    ASSERT_TRUE(called.ok()) << called.error().sentence();
    EXPECT_NE(called->text.find("hello"), std::string::npos) << called->text;
    EXPECT_FALSE(called->is_error);
}

// ---- abandoning a request ---------------------------------------------------------------------

TEST(McpSend, AnAbandonedRequestEndsItsTransferAtOnce) {
    // Both flags come before the server because its handler refers to them and must not outlast
    // them.
    std::atomic<bool> streaming{false};
    std::atomic<bool> closed{false};
    LoopbackServer server([&](ServerConnection& connection) {
        if (!connection.read_request())
            return;
        // A line starting with a colon is a comment in an event stream. The client gets bytes but
        // no event, so `send` can't finish by itself and the outcome of the race is settled.
        connection.write(sse_head() + ": working\n\n");
        streaming = true;
        // Holds the connection open from this side, so `closed` can become true only after the
        // client has let go.
        connection.wait_until_closed();
        closed = true;
    });
    platform::Runtime runtime(2, 4);
    auto client = client_for(server.url("/mcp"));
    // The request is abandoned once the server is streaming its answer, however long the machine
    // takes to get there.
    auto race = [client, &streaming]() -> platform::Task<int> {
        using namespace boost::asio::experimental::awaitable_operators;
        // Polls the flag every 10 ms, yielding in between so that `send` can make progress. The
        // lambda has a name because its captures live in the closure, which must exist for as long
        // as the coroutine runs.
        auto until_streaming = [&streaming]() -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            while (!streaming) {
                timer.expires_after(10ms);
                co_await timer.async_wait(boost::asio::use_awaitable);
            }
        };
        auto sending = client->send("tools/call", Json::object(), "", std::nullopt);
        // `||` runs both, cancels the loser and waits for it to end. Index 0 would mean that
        // `send` finished first; the expected 1 means that the server was streaming and the
        // transfer was cancelled.
        auto winner = co_await (std::move(sending) || until_streaming());
        co_return static_cast<int>(winner.index());
    };
    EXPECT_EQ(run_task(runtime, race()), 1);
    // Without the cancel the transfer would stay open until its 90 s limit.
    EXPECT_TRUE(testing::eventually([&] { return closed.load(); }));
}

}  // namespace
}  // namespace talvoria::mcp
