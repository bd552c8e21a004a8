#include "api/local_api.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "api/local_api_support.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "platform/listener.hpp"
#include "platform/runtime.hpp"
#include "support/dispatch_call.hpp"
#include "support/flood.hpp"
#include "support/loopback_http.hpp"
#include "support/other_user.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::local_api {
namespace {

using json = platform::Json;
using namespace std::chrono_literals;
using testing::answer_json;
using testing::ask_raw;
using testing::dispatch_call;
using testing::PageStandIn;
using testing::RawClient;
using testing::RawReply;

// "tv-" and three times sixteen hex digits, the form of a generated key.
constexpr std::string_view k_test_key = "tv-0123456789abcdef0123456789abcdef0123456789abcdef";

// A started server on a free port with a known key, without the keychain.
class LocalApiServer : public ::testing::Test {
protected:
    // The hooks are called here and not in a constructor, because a virtual call in the base
    // constructor would not reach the override of a derived fixture.
    void SetUp() override {
        app.state().emplace<platform::Runtime>(2, 4);
        // The state owns the LocalApi and api only points at it. The key has to be in place before
        // start, which would otherwise turn to the keychain for one.
        api = &app.state().emplace<LocalApi>(timing(), limits());
        (void)api->key.with([](std::string& key) { key = k_test_key; });
        port = start(false);
    }

    // The first value is how long the page may take to begin its answer before the caller gets a
    // 504; the second is how long a stream may be quiet before the server fills the gap with a
    // sign of life. Both are short so that the tests can wait for them.
    virtual Timing timing() const { return Timing{1'000ms, 50ms, 2'000ms}; }
    virtual Limits limits() const { return {}; }

    // Returns the port that was bound for port 0. A refused start answers an object with "error",
    // which is thrown with its text as the message, since googletest's ASSERT macros can't be used
    // in a function that returns a value.
    std::uint16_t start(bool cors) {
        json started = call("local_api_start", {{"port", 0}, {"cors", cors}});
        if (!started.is_number())
            throw std::runtime_error(started.dump());
        return started.get<std::uint16_t>();
    }

    json call(std::string name, json arguments = json::object()) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // Reads port at the time of the call. A request built before a restart names the old port in
    // its Host line and would be refused with 403.
    std::string host() const { return fmt::format("127.0.0.1:{}", port); }

    // A request with the right Host, closing the connection after its answer.
    std::string request(std::string_view method, std::string_view path, std::string_view headers,
                        std::string_view body = {}) const {
        // `headers` must be whole lines, each with its own line break, or empty. Content-Length is
        // written even for an empty body, as 0; for the body "{}" it is 2. The closing header lets
        // ask_raw read to the end of the connection.
        return fmt::format(
            "{} {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            method, path, host(), headers, body.size(), body);
    }
    // Ends with a line break, so it can be joined with other header lines or passed to request as
    // it is.
    std::string with_key() const { return fmt::format("Authorization: Bearer {}\r\n", k_test_key); }

    // Builds a new list on each call from all events so far, in their order. It holds copies, so a
    // result doesn't grow when more events come.
    std::vector<shell::EmittedEvent> events_named(std::string_view name) const {
        std::vector<shell::EmittedEvent> found;
        for (auto& event : app.events()) {
            if (event.name == name)
                found.push_back(event);
        }
        return found;
    }

    // Waits until `count` events of that name were emitted; false when they never come.
    bool wait_for(std::string_view name, std::size_t count) {
        // The total is read before the events are searched, so an event that arrives between the
        // search and the wait makes the wait return at once instead of being missed. With 5 events
        // and no match it waits for a 6th of any name, searches again, then waits for a 7th. The
        // 10 seconds apply to each wait, not to the sum.
        for (std::size_t total = app.events().size();; ++total) {
            if (events_named(name).size() >= count)
                return true;
            if (!app.wait_for_events(total + 1, 10s))
                return false;
        }
    }

    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    LocalApi* api = nullptr;
    std::uint16_t port = 0;
};

// The page answers every request with the same list.
void answer_list(const json& request, PageStandIn& page) {
    std::string id = request["id"];
    page.send(id, json{{"json", {{"object", "list"}, {"data", json::array()}}}});
    page.end(id);
}

// "code" is present in every such error, as null when there is none, so a missing member would
// fail the comparison.
json openai_error(std::optional<std::string> code, std::string message, std::string type) {
    json inner = json::object();
    inner["code"] = code ? json(*code) : json(nullptr);
    inner["message"] = message;
    inner["type"] = type;
    return json{{"error", inner}};
}

// This form has no code; instead the outer object carries a "type" of its own beside the error.
json anthropic_error(std::string message, std::string type) {
    json inner = json::object();
    inner["message"] = message;
    inner["type"] = type;
    json body = json::object();
    body["error"] = inner;
    body["type"] = "error";
    return body;
}

// The cases run one after another on one server, so the log lists them in table order. Cases with
// two faults show which check comes first: a page's request without a key gets 403 and not 401,
// and a keyless POST with an empty body gets 401 and not 400.
TEST_F(LocalApiServer, ChecksEachRequestInOrder) {
    // Without a page, the accepted requests would end in a 504 after the one second of timing().
    PageStandIn page(app, answer_list);
    const std::string key_header = with_key();
    const std::string wrong_bearer = "Authorization: Bearer tv-wrong\r\n";
    const std::string right_api_key = fmt::format("X-Api-Key: {}\r\n", k_test_key);
    // The key without its last character, 50 of 51. A comparison that accepted a matching
    // beginning would let it through.
    const std::string short_key =
        fmt::format("X-Api-Key: {}\r\n", k_test_key.substr(0, k_test_key.size() - 1));
    // A plain string, so it becomes a JSON text in Case and is compared with the raw body byte for
    // byte, member order included.
    const std::string health = fmt::format(
        R"({{"apiVersion":1,"app":"Talvoria","ok":true,"version":"{}"}})", TALVORIA_VERSION);
    const json list = {{"object", "list"}, {"data", json::array()}};
    const std::string host_refusal =
        "This server only answers requests addressed to 127.0.0.1 or localhost.";
    const std::string page_refusal =
        "Web pages can't use the local API. Turn on \"Browser pages\" in Settings → Local API to "
        "allow them.";
    const std::string key_refusal = "Missing or wrong API key. Copy it from Settings → Local API.";

    // Takes the whole Host line with its line break, or nothing. request() can't serve here
    // because it writes the right Host itself.
    auto raw_host = [&](std::string_view host_line) {
        return fmt::format("GET /health HTTP/1.1\r\n{}Connection: close\r\n\r\n", host_line);
    };
    // `logged` tells whether the request must leave a log entry: refusals of a Host or a web page
    // and preflights leave none, while a wrong key does.
    struct Case {
        std::string what;
        std::string request;
        int status;
        json body;  // a text is compared with the raw body
        std::optional<std::string> logged_model;
        bool logged;
    };
    // A Bearer key decides alone, even beside a right X-Api-Key, while another scheme such as
    // Basic is passed over and X-Api-Key counts. A model that is not a text doesn't stop the
    // request; it is logged as null.
    const std::vector<Case> cases = {
        {"health needs no key", request("GET", "/health", ""), 200, health, std::nullopt, true},
        {"health answers any method", request("POST", "/health?x=1", ""), 200, health, std::nullopt,
         true},
        {"Host of another machine", raw_host(fmt::format("Host: example.com:{}\r\n", port)), 403,
         openai_error(std::nullopt, host_refusal, "permission_error"), std::nullopt, false},
        {"Host without a port", raw_host("Host: 127.0.0.1\r\n"), 403,
         openai_error(std::nullopt, host_refusal, "permission_error"), std::nullopt, false},
        {"IPv6 Host", raw_host(fmt::format("Host: [::1]:{}\r\n", port)), 403,
         openai_error(std::nullopt, host_refusal, "permission_error"), std::nullopt, false},
        {"Host in capitals", raw_host(fmt::format("Host: LOCALHOST:{}\r\n", port)), 403,
         openai_error(std::nullopt, host_refusal, "permission_error"), std::nullopt, false},
        {"no Host", raw_host(""), 403, openai_error(std::nullopt, host_refusal, "permission_error"),
         std::nullopt, false},
        {"a page's request", request("GET", "/v1/models", "Origin: https://example.com\r\n"), 403,
         openai_error(std::nullopt, page_refusal, "permission_error"), std::nullopt, false},
        {"a page's preflight", request("OPTIONS", "/v1/models", "Origin: https://example.com\r\n"),
         403, openai_error(std::nullopt, page_refusal, "permission_error"), std::nullopt, false},
        {"preflight without a page", request("OPTIONS", "/v1/models", ""), 204, "", std::nullopt,
         false},
        {"no key", request("GET", "/v1/models", ""), 401,
         openai_error("UNAUTHORIZED", key_refusal, "authentication_error"), std::nullopt, true},
        {"wrong Bearer beside the right X-Api-Key",
         request("GET", "/v1/models", wrong_bearer + right_api_key), 401,
         openai_error("UNAUTHORIZED", key_refusal, "authentication_error"), std::nullopt, true},
        {"Basic scheme beside the right X-Api-Key",
         request("GET", "/v1/models", "Authorization: Basic dXNlcjpwYXNz\r\n" + right_api_key), 200,
         list, std::nullopt, true},
        {"a key one character short", request("GET", "/v1/models", short_key), 401,
         openai_error("UNAUTHORIZED", key_refusal, "authentication_error"), std::nullopt, true},
        {"a key on the Anthropic route", request("POST", "/v1/messages", ""), 401,
         anthropic_error(key_refusal, "authentication_error"), std::nullopt, true},
        {"trailing slash", request("POST", "/v1/models/", key_header), 404,
         openai_error("NOT_FOUND",
                      "No such route. See /v1/models, /v1/chat/completions and /v1/messages.",
                      "not_found_error"),
         std::nullopt, true},
        {"wrong method", request("GET", "/v1/chat/completions", key_header), 405,
         openai_error(std::nullopt, "Method not allowed.", "invalid_request_error"), std::nullopt,
         true},
        {"invalid body, Anthropic form",
         request("POST", "/v1/messages", key_header, R"({"model": "m", )"), 400,
         anthropic_error("The request body must be a JSON object.", "invalid_request_error"),
         std::nullopt, true},
        {"array body, OpenAI form", request("POST", "/v1/chat/completions", key_header, "[1]"), 400,
         openai_error("BAD_REQUEST", "The request body must be a JSON object.",
                      "invalid_request_error"),
         std::nullopt, true},
        {"accepted and answered by the page",
         request("POST", "/v1/chat/completions?stream=1", key_header, R"({"model":"m1"})"), 200,
         list, "m1", true},
        {"a model that is no text", request("POST", "/api/v1/images", key_header, R"({"model":1})"),
         200, list, std::nullopt, true},
    };

    // Holds pointers into cases, which is const and lives as long as this list.
    std::vector<std::pair<std::string, const Case*>> logged;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        RawReply reply = ask_raw(port, test.request);
        EXPECT_EQ(reply.status, test.status);
        if (test.body.is_string()) {
            EXPECT_EQ(reply.body, test.body.get<std::string>());
        } else {
            EXPECT_EQ(reply.json(), test.body);
            // Errors and whole answers alike must be declared as JSON; the empty 204 and the
            // health text take the branch above, where the type isn't compared.
            EXPECT_EQ(reply.header("content-type"), "application/json");
        }
        EXPECT_EQ(reply.header("access-control-allow-origin"), "") << "no CORS while it is off";
        if (test.logged)
            logged.emplace_back(test.request.substr(0, test.request.find(' ')), &test);
    }

    json log = call("local_api_log");
    // Equal sizes prove that the unlogged cases left nothing, and make it right to match entries
    // by index below.
    ASSERT_EQ(log.size(), logged.size()) << log;
    for (std::size_t index = 0; index < logged.size(); ++index) {
        const Case& test = *logged[index].second;
        SCOPED_TRACE(test.what);
        const json& entry = log[index];
        std::vector<std::string> keys;
        for (auto& [name, value] : entry.items())
            keys.push_back(name);
        // The names are compared in iteration order, which is not alphabetical here, so the entry
        // has to keep the order in which its members were added.
        EXPECT_EQ(keys, (std::vector<std::string>{"at", "method", "path", "model", "status", "ms",
                                                  "error"}));
        EXPECT_EQ(entry["method"], logged[index].first);
        // Takes what follows the method and cuts it at the next space or question mark: "POST
        // /health?x=1 HTTP/1.1" gives "/health". The query must not appear in the log.
        std::string path = test.request.substr(test.request.find(' ') + 1);
        path = path.substr(0, path.find_first_of(" ?"));
        EXPECT_EQ(entry["path"], path);
        EXPECT_EQ(entry["model"], test.logged_model ? json(*test.logged_model) : json(nullptr));
        EXPECT_EQ(entry["status"], test.status);
        // The time is in milliseconds; one in seconds would be about a thousand times smaller and
        // fail.
        EXPECT_GT(entry["at"].get<std::uint64_t>(), 1'600'000'000'000u);
        // Lists just the statuses that logged cases can have. A new logged case with another
        // status makes at() throw until its reason is added here.
        const std::map<int, json> reasons = {{200, nullptr},
                                             {401, "Unauthorized"},
                                             {404, "Not Found"},
                                             {405, "Method Not Allowed"},
                                             {400, "Bad Request"}};
        EXPECT_EQ(entry["error"], reasons.at(test.status));
    }
    // A request that the page answered in full, or that never reached it, must not be cancelled.
    EXPECT_TRUE(events_named("local-api-cancel").empty());

    EXPECT_EQ(call("local_api_log_clear"), nullptr);
    EXPECT_EQ(call("local_api_log"), json::array());
}

// The headers must be on refusals too: without them a browser hides the status and the error text
// from the script that asked.
TEST_F(LocalApiServer, SendsCorsHeadersOnEveryAnswerWhileBrowserPagesAreOn) {
    // Replaces the server that SetUp started. The new port has to be stored before the cases are
    // built, because request() puts it in the Host line.
    port = start(true);
    struct Case {
        std::string request;
        int status;
    };
    // The preflight passes without a key, as browsers send none with it. The real request after it
    // still needs one and gets 401.
    const std::vector<Case> cases = {
        {request("OPTIONS", "/v1/models", "Origin: https://example.com\r\n"), 204},
        {request("GET", "/v1/models", "Origin: https://example.com\r\n"), 401},
        {fmt::format("GET /health HTTP/1.1\r\nHost: elsewhere:{}\r\nConnection: close\r\n\r\n",
                     port),
         403},
        {request("GET", "/health", "Origin: https://example.com\r\n"), 200},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.request);
        RawReply reply = ask_raw(port, test.request);
        EXPECT_EQ(reply.status, test.status);
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
        EXPECT_EQ(reply.header("access-control-allow-headers"),
                  "authorization, content-type, x-api-key, anthropic-version");
        EXPECT_EQ(reply.header("access-control-allow-methods"), "GET, POST, OPTIONS");
    }
}

TEST_F(LocalApiServer, RefusesABodyOverTheLimitFirst) {
    RawClient client(port);
    // No Host and no key: the size is refused before either is looked at.
    client.write(fmt::format("POST /v1/chat/completions HTTP/1.1\r\nContent-Length: {}\r\n\r\n",
                             k_body_limit + 1));
    // One byte over the limit. RawClient::write gives up quietly when a send fails, so a server
    // that closes early doesn't fail the test here.
    client.write(std::string(k_body_limit + 1, 'x'));
    RawReply reply = testing::parse_reply(client.read_to_end());
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.header("access-control-allow-origin"), "");
    // A request refused for its size leaves no log entry.
    EXPECT_EQ(call("local_api_log"), json::array());
}

TEST_F(LocalApiServer, InvitesABodyThatWaitsToBeAskedFor) {
    PageStandIn page(app, [](const json& request, PageStandIn& page) {
        // Sends the received body back, so the last check proves that it arrived whole after the
        // invitation.
        page.send(request["id"], json{{"json", request["body"]}});
        page.end(request["id"]);
    });
    const std::string body = R"({"model":"m"})";
    RawClient client(port);
    client.write(
        fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: {}\r\n{}"
                    "Expect: 100-continue\r\nContent-Length: {}\r\n"
                    "Connection: close\r\n\r\n",
                    host(), with_key(), body.size()));
    // The first blank line ends the interim answer. No body has been sent at this point, so the
    // server can't have answered the request itself.
    const std::string& invited = client.read_until(
        [](const std::string& raw) { return raw.find("\r\n\r\n") != std::string::npos; });
    EXPECT_TRUE(invited.starts_with("HTTP/1.1 100 Continue\r\n")) << invited;
    client.write(body);
    std::string raw = client.read_to_end();
    RawReply reply = testing::parse_reply(raw.substr(raw.find("\r\n\r\n") + 4));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json(), json::parse(body));
}

TEST_F(LocalApiServer, KeepsTheNewest200LogEntries) {
    // 201 requests, each naming its number as the model; a caller without the key gets one
    // answer a connection.
    for (int index = 0; index <= 200; ++index) {
        // The model is taken from the body even for /health, which makes each entry recognisable.
        std::string body = fmt::format(R"({{"model":"m{}"}})", index);
        ask_raw(port, request("GET", "/health", "", body));
    }
    ask_raw(port, request("GET", "/health", ""));

    // 202 requests were made: m0 to m200 and one without a model. The oldest two, m0 and m1, have
    // dropped out, so m2 is at index 0, m200 at 198 and the one without a model at 199.
    json log = call("local_api_log");
    ASSERT_EQ(log.size(), 200u);
    EXPECT_EQ(log.front()["model"], "m2");
    EXPECT_EQ(log[198]["model"], "m200");
    EXPECT_EQ(log.back()["model"], nullptr);
}

// Whether `raw` holds a whole answer with a Content-Length body.
bool whole_reply(const std::string& raw) {
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos)
        return false;
    RawReply reply = testing::parse_reply(raw);
    const std::string length = reply.header("content-length");
    // The 4 is the blank line after the head. With the blank line at offset 100 and a length of
    // 20, at least 124 bytes must have come; more is fine.
    return !length.empty() && raw.size() >= head_end + 4 + std::stoul(length);
}

TEST_F(LocalApiServer, CutsWhatCallersChoseInTheLog) {
    PageStandIn page(app, answer_list);
    auto model_body = [](const std::string& model) { return json{{"model", model}}.dump(); };
    // Repeats a text instead of a char, because "é" takes two bytes in UTF-8 and
    // std::string(count, char) repeats a single byte.
    auto cut = [](const std::string& character, std::size_t count) {
        std::string text;
        for (std::size_t index = 0; index < count; ++index)
            text += character;
        return text;
    };
    struct Case {
        std::string what;
        std::string request;
        int status;
        std::string logged_method;
        std::string logged_path;
        json logged_model;
    };
    // The limit counts characters, not bytes: 200 times "é" is 400 bytes and stays uncut, without
    // the ellipsis. In the long path the leading slash counts as one, so one fewer "p" remains.
    // The second case shows that a small body is read for its model even when the key is missing.
    const std::vector<Case> cases = {
        {"a huge model with the key",
         request("POST", "/v1/chat/completions", with_key(), model_body(cut("m", 2'000'000))), 200,
         "POST", "/v1/chat/completions", cut("m", k_logged_text_limit) + "…"},
        {"a long model of a small body without the key",
         request("POST", "/v1/messages", "", model_body(cut("é", 10'000))), 401, "POST",
         "/v1/messages", cut("é", k_logged_text_limit) + "…"},
        {"a model just at the limit", request("POST", "/health", "", model_body(cut("é", 200))),
         200, "POST", "/health", cut("é", k_logged_text_limit)},
        {"a long path", request("GET", "/" + cut("p", 5'000), ""), 401, "GET",
         "/" + cut("p", k_logged_text_limit - 1) + "…", nullptr},
        {"a long method", request(cut("X", 300), "/health", ""), 200,
         cut("X", k_logged_text_limit) + "…", "/health", nullptr},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(ask_raw(port, test.request).status, test.status);
    }
    json log = call("local_api_log");
    // Every case is logged, whatever its status, so index pairs each entry with its case.
    ASSERT_EQ(log.size(), cases.size());
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].what);
        EXPECT_EQ(log[index]["method"], cases[index].logged_method);
        EXPECT_EQ(log[index]["path"], cases[index].logged_path);
        EXPECT_EQ(log[index]["model"], cases[index].logged_model);
    }
}

TEST_F(LocalApiServer, ChecksTheKeyBeforeReadingALargeBody) {
    PageStandIn page(app, answer_list);
    // Has to stay within k_body_limit, because a larger declared size is refused with 413 before
    // the key is looked at.
    const std::size_t declared = 15'000'000;
    // The beginning of a valid body: 10 characters of JSON and 1,024 of the model, out of 15
    // million declared.
    const std::string body_start = R"({"model":")" + std::string(1'024, 'm');
    struct Case {
        std::string what;
        std::string expect;
    };
    // In the second case the client sends no body at all. An invitation to send it would arrive as
    // "100 Continue" and fail the check for a 401 at the start.
    const std::vector<Case> cases = {
        {"a body that follows its head", ""},
        {"a body that waits to be asked for", "Expect: 100-continue\r\n"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        RawClient client(port);
        client.write(
            fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: {}\r\n{}"
                        "Content-Length: {}\r\n\r\n",
                        host(), test.expect, declared));
        if (test.expect.empty())
            client.write(body_start);
        // The refusal comes while nearly all of the body is still unsent: none of it was awaited.
        std::string raw = client.read_until(whole_reply);
        ASSERT_TRUE(raw.starts_with("HTTP/1.1 401 ")) << raw.substr(0, 100);
        RawReply reply = testing::parse_reply(raw);
        EXPECT_EQ(reply.json(),
                  openai_error("UNAUTHORIZED",
                               "Missing or wrong API key. Copy it from Settings → Local API.",
                               "authentication_error"));
        EXPECT_EQ(reply.header("connection"), "close");
        // A client that sends the rest anyway has it dropped, and then the connection ends.
        if (test.expect.empty())
            client.write(std::string(declared - body_start.size(), 'm'));
        client.read_to_end();
        // Tells a connection that the server ended from a read that ran into the client's 30
        // second timeout.
        EXPECT_TRUE(client.ended());
    }

    json log = call("local_api_log");
    ASSERT_EQ(log.size(), cases.size());
    for (const auto& entry : log) {
        EXPECT_EQ(entry["status"], 401);
        // The model had begun to arrive in the first case, yet the entry has none: the refused
        // body was not used.
        EXPECT_EQ(entry["model"], nullptr);
    }
    EXPECT_TRUE(events_named("local-api-request").empty());

    // With the key, the same large body is read and handed on.
    const std::string body = json{{"model", "m"}, {"pad", std::string(200'000, 'x')}}.dump();
    RawReply reply = ask_raw(port, request("POST", "/v1/chat/completions", with_key(), body));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(call("local_api_log").back()["model"], "m");
}

// ---- the page's answers
// ---------------------------------------------------------------------------

TEST_F(LocalApiServer, AnswersWhatThePageSendsFirst) {
    // `cancelled` is true where the server had to make up the answer itself, because the page sent
    // nothing or nothing it understood. The page is then told to stop with a "local-api-cancel"
    // event.
    struct Case {
        std::string what;
        std::string path;
        std::vector<std::string> lines;  // then local_api_end, unless `ends` is false
        int status;
        json body;
        std::string type;
        bool cancelled;
    };
    // In the last case the status 42 is replaced by 200, the line that is no valid JSON is skipped
    // and the empty piece adds nothing, so the pieces around them join without a gap. The error
    // cases also show that the type depends on both the status and the form of the route.
    const std::vector<Case> cases = {
        {"a whole answer",
         "/v1/chat/completions",
         {R"({"json": {"object": "list", "data": []}})"},
         200,
         {{"object", "list"}, {"data", json::array()}},
         "application/json",
         false},
        {"an error with a code, Anthropic form",
         "/v1/messages",
         {R"({"error": {"status": 409, "message": "One at a time.", "code": "ONE_AT_A_TIME"}})"},
         409,
         anthropic_error("One at a time.", "rate_limit_error"),
         "application/json",
         false},
        {"an error without a code, OpenAI form",
         "/api/v1/assistant",
         {R"({"error": {"status": 499, "message": "Stopped.", "code": null}})"},
         499,
         openai_error(std::nullopt, "Stopped.", "api_error"),
         "application/json",
         false},
        {"no line at all",
         "/v1/chat/completions",
         {},
         500,
         openai_error(std::nullopt, "The app ended the request without an answer.", "api_error"),
         "application/json",
         true},
        {"a first line that is no answer",
         "/v1/messages",
         {R"({"data": "hello"})"},
         500,
         anthropic_error("The app's answer wasn't understood.", "api_error"),
         "application/json",
         true},
        {"a streamed answer with a status out of range and a broken line",
         "/v1/chat/completions",
         {R"({"head": {"status": 42, "type": "text/event-stream"}})",
          R"({"data": "data: one\n\n"})", R"({"data": )", R"({"data": ""})",
          R"({"data": "data: [DONE]\n\n"})"},
         200,
         "data: one\n\ndata: [DONE]\n\n",
         "text/event-stream",
         false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        std::promise<std::string> asked;
        PageStandIn page(app, [&](const json& request, PageStandIn& page) {
            std::string id = request["id"];
            for (const auto& line : test.lines)
                page.send(id, line);
            page.end(id);
            // Fulfilled after the end was sent, so once the id is here the page has finished with
            // this request.
            asked.set_value(id);
        });
        // Events of earlier cases are still in the list, so a new cancel is told by the growth of
        // the count.
        std::size_t cancels_before = events_named("local-api-cancel").size();
        RawReply reply =
            ask_raw(port, request("POST", test.path, with_key(), R"({"messages": []})"));
        std::string id = asked.get_future().get();
        EXPECT_EQ(reply.status, test.status);
        if (test.body.is_string()) {
            EXPECT_EQ(reply.body, test.body.get<std::string>());
        } else {
            EXPECT_EQ(reply.json(), test.body);
        }
        EXPECT_EQ(reply.header("content-type"), test.type);
        // Only the streamed case has another type, and a stream must not be served from a cache.
        if (test.type != "application/json") {
            EXPECT_EQ(reply.header("cache-control"), "no-cache");
        }
        auto cancels = events_named("local-api-cancel");
        if (test.cancelled) {
            ASSERT_EQ(cancels.size(), cancels_before + 1);
            // The payload is the bare id, not an object around it.
            EXPECT_EQ(cancels.back().payload, id);
        } else {
            EXPECT_EQ(cancels.size(), cancels_before);
        }
    }

    // The announcements carried the body for POST routes, in their declared member order.
    auto requests = events_named("local-api-request");
    // One announcement for each case in table order, so requests[1] belongs to the second case.
    // More would mean a request was announced twice.
    ASSERT_EQ(requests.size(), cases.size());
    std::vector<std::string> keys;
    for (auto& [name, value] : requests[0].payload.items())
        keys.push_back(name);
    EXPECT_EQ(keys, (std::vector<std::string>{"body", "id", "kind"}));
    EXPECT_EQ(requests[0].payload["body"], json({{"messages", json::array()}}));
    EXPECT_EQ(requests[0].payload["kind"], "chat");
    EXPECT_EQ(requests[1].payload["kind"], "messages");
    EXPECT_EQ(requests[2].payload["kind"], "assistant");
    EXPECT_EQ(requests[0].payload["id"].get<std::string>().size(), 24u);
}

TEST_F(LocalApiServer, AnnouncesGetRoutesWithoutABody) {
    PageStandIn page(app, answer_list);
    // The caller does send a body, but a GET route must not hand it on: "body" is there with the
    // value null.
    RawReply reply = ask_raw(port, request("GET", "/api/v1/models", with_key(), R"({"x":1})"));
    EXPECT_EQ(reply.status, 200);
    auto requests = events_named("local-api-request");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].payload["body"], nullptr);
    EXPECT_EQ(requests[0].payload["kind"], "localModels");
}

TEST_F(LocalApiServer, GivesUpOnAPageThatNeverAnswers) {
    RawReply reply = ask_raw(port, request("POST", "/v1/messages", with_key(), "{}"));
    EXPECT_EQ(reply.status, 504);
    EXPECT_EQ(reply.json(), anthropic_error("The app took too long to answer.", "api_error"));
    auto requests = events_named("local-api-request");
    auto cancels = events_named("local-api-cancel");
    ASSERT_EQ(cancels.size(), 1u);
    // The cancel names the same id as the announcement, which is how the page knows which work to
    // drop.
    EXPECT_EQ(cancels[0].payload, requests.at(0).payload["id"]);
    // The page's late answer goes nowhere.
    call("local_api_send", {{"id", cancels[0].payload}, {"line", R"({"json": 1})"}});
    // Ending an unknown id is not an error; it gives null like any other end.
    EXPECT_EQ(call("local_api_end", {{"id", "never-asked"}}), nullptr);
}

TEST_F(LocalApiServer, KeepsAQuietNdjsonStreamAlive) {
    std::promise<void> two_newlines;
    PageStandIn page(app, [&](const json& request, PageStandIn& page) {
        std::string id = request["id"];
        page.send(id, json{{"head", {{"status", 200}, {"type", "application/x-ndjson"}}}});
        two_newlines.get_future().wait();
        page.send(id, json{{"data", "{\"done\":true}\n"}});
        page.end(id);
    });
    RawClient client(port);
    client.write(request("POST", "/api/v1/models/load", with_key(), "{}"));
    // The filler is an empty line, which readers of NDJSON skip. The body is chunked, so it is
    // joined before looking; an unfinished last chunk is allowed for.
    client.read_until([](const std::string& raw) {
        auto head_end = raw.find("\r\n\r\n");
        return head_end != std::string::npos &&
               testing::dechunk(raw.substr(head_end + 4)).starts_with("\n\n");
    });
    two_newlines.set_value();
    RawReply reply = testing::parse_reply(client.read_to_end());
    EXPECT_EQ(reply.header("content-type"), "application/x-ndjson");
    ASSERT_TRUE(reply.body.ends_with("{\"done\":true}\n")) << reply.body;
    // The page's line is 14 bytes: 13 of JSON and the line break. What is left must be line breaks
    // alone, at least two, as more may be sent before the page wakes up.
    std::string before = reply.body.substr(0, reply.body.size() - 14);
    EXPECT_GE(before.size(), 2u);
    EXPECT_EQ(before.find_first_not_of('\n'), std::string::npos) << before;
}

TEST_F(LocalApiServer, TellsThePageOnceWhenTheClientLeavesMidStream) {
    std::promise<std::string> streaming;
    PageStandIn page(app, [&](const json& request, PageStandIn& page) {
        std::string id = request["id"];
        page.send(id, json{{"head", {{"status", 200}, {"type", "text/event-stream"}}}});
        page.send(id, json{{"data", "data: first\n\n"}});
        // No end is sent, so the stream is still open when the client goes.
        streaming.set_value(id);
    });
    std::string id;
    {
        // The inner block closes the socket when it ends, which is how this client leaves. It
        // waits for the first piece so that it goes in the middle of the stream.
        RawClient client(port);
        client.write(request("POST", "/v1/chat/completions", with_key(), "{}"));
        client.read_until(
            [](const std::string& raw) { return raw.find("data: first") != std::string::npos; });
        id = streaming.get_future().get();
    }
    ASSERT_TRUE(wait_for("local-api-cancel", 1));
    // The page's later lines and its end change nothing.
    call("local_api_send", {{"id", id}, {"line", R"({"data": "late"})"}});
    call("local_api_end", {{"id", id}});
    // A full round trip after the late calls shows that the server still works, and comes before
    // the count of cancels, which must have stayed at one.
    EXPECT_EQ(ask_raw(port, request("GET", "/health", "")).status, 200);
    auto cancels = events_named("local-api-cancel");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].payload, id);
}

// Lines sent as fast as the page can, while some clients hang up after the first piece: every
// client that stays gets each line once and in order, and the server goes on answering.
TEST_F(LocalApiServer, StreamsFastLinesWhileOtherClientsHangUp) {
    constexpr int k_lines = 400;
    std::string expected;
    for (int line = 0; line < k_lines; ++line)
        expected += fmt::format("data: {}\n\n", line);
    // Each answer streams from a thread of its own, as the page answers requests side by side.
    std::mutex streams_mutex;
    std::vector<std::thread> streams;
    PageStandIn page(app, [&](const json& request, PageStandIn& page) {
        std::string id = request["id"];
        std::lock_guard lock(streams_mutex);
        // Takes the id by value, since the callback has returned long before the stream ends. page
        // is held by reference, so these threads must be joined before it is destroyed.
        streams.emplace_back([&page, id] {
            page.send(id, json{{"head", {{"status", 200}, {"type", "text/event-stream"}}}});
            for (int line = 0; line < k_lines; ++line)
                page.send(id, json{{"data", fmt::format("data: {}\n\n", line)}});
            page.end(id);
        });
    });
    std::vector<std::future<std::string>> stayed;
    std::vector<std::future<void>> left;
    // Clients 0, 2 and 4 stay to the end; 1, 3 and 5 leave once the first line has arrived. They
    // overlap, so a departure can disturb a stream only if the server mixes the two up.
    for (int client = 0; client < 6; ++client) {
        const std::string asked = request("POST", "/v1/chat/completions", with_key(), "{}");
        if (client % 2 == 0) {
            stayed.push_back(std::async(std::launch::async,
                                        [this, asked] { return ask_raw(port, asked).body; }));
            continue;
        }
        left.push_back(std::async(std::launch::async, [this, asked] {
            RawClient leaving(port);
            leaving.write(asked);
            leaving.read_until(
                [](const std::string& raw) { return raw.find("data: 0") != std::string::npos; });
        }));
    }
    // get() also rethrows an exception from the client's thread, such as a failed connection, so
    // it isn't lost.
    for (auto& leaving : left)
        leaving.get();
    // An exact comparison of all 400 lines finds one that is missing, doubled or out of place.
    for (auto& staying : stayed)
        EXPECT_EQ(staying.get(), expected);
    EXPECT_EQ(ask_raw(port, request("GET", "/health", "")).status, 200);
    std::lock_guard lock(streams_mutex);
    // All six clients have received part of their stream by now, so each stream's thread is in the
    // list. The threads don't take the mutex, so joining under it can't lock up; destroying one
    // unjoined would end the program.
    for (auto& stream : streams)
        stream.join();
}

// The page sends the lines it made while its previous call was on its way in one call: the head
// may come with the first pieces, and the pieces of several calls follow each other in order.
TEST_F(LocalApiServer, StreamsLinesSentTogetherInTheirOrder) {
    // An empty call between the others must neither end the stream nor change it, and a broken
    // line must cost just itself, not the lines sent with it.
    const std::vector<std::vector<std::string>> calls = {
        {R"({"head": {"status": 200, "type": "text/event-stream"}})", R"({"data": "data: 1\n\n"})",
         R"({"data": "data: 2\n\n"})"},
        {},
        {R"({"data": "data: 3\n\n"})"},
        {R"({"data": )", R"({"data": "data: 4\n\n"})", R"({"data": "data: 5\n\n"})",
         R"({"data": "data: [DONE]\n\n"})"},
    };
    PageStandIn page(app, [&](const json& request, PageStandIn& page) {
        std::string id = request["id"];
        for (const auto& lines : calls)
            page.send_lines(id, lines);
        page.end(id);
    });
    RawReply reply = ask_raw(port, request("POST", "/v1/chat/completions", with_key(), "{}"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/event-stream");
    EXPECT_EQ(reply.body,
              "data: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\ndata: 5\n\ndata: [DONE]\n\n");
    // Lines for a request that has ended, or was never asked, are dropped without harm.
    page.send_lines("no-such-request", {R"({"data": "late"})"});
}

TEST_F(LocalApiServer, StopAnswersWaitingRequestsAndRemovesTheDiscoveryFile) {
    const auto discovery = folder / "data" / "local-api.json";
    {
        std::ifstream file(discovery);
        std::string text((std::istreambuf_iterator<char>(file)), {});
        // The file is compared byte for byte. The process id is that of the test, because the
        // server runs inside it.
        EXPECT_EQ(text, fmt::format(R"({{"apiVersion":1,"host":"127.0.0.1","pid":{},"port":{}}})",
                                    ::getpid(), port));
    }
    std::promise<void> asked;
    // Takes the request and answers nothing, so it is still waiting when the server is stopped.
    PageStandIn page(app, [&](const json&, PageStandIn&) { asked.set_value(); });
    // Needs a thread of its own, because ask_raw returns only after the stop below has produced
    // the answer.
    auto waiting = std::async(std::launch::async, [&] {
        return ask_raw(port, request("POST", "/v1/chat/completions", with_key(), "{}"));
    });
    // Stopping earlier could close the server before the request got in, and the client would then
    // see no answer at all.
    asked.get_future().wait();
    EXPECT_EQ(call("local_api_stop"), nullptr);
    RawReply reply = waiting.get();
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.json(), openai_error(std::nullopt, "The local API stopped.", "api_error"));
    EXPECT_EQ(events_named("local-api-cancel").size(), 1u);
    // The discovery file tells other programs where to connect, so it must not outlive the server.
    EXPECT_FALSE(std::filesystem::exists(discovery));
}

TEST_F(LocalApiServer, ListensOnBothLoopbackAddresses) {
    // A client that calls "localhost" tries ::1 first: it reaches this server there too.
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        RawClient client(port, ipv6);
        client.write(request("GET", "/health", ""));
        EXPECT_EQ(testing::parse_reply(client.read_to_end()).status, 200);
    }
}

// A port that no program listens on, on any address, a moment ago.
std::uint16_t free_port() {
    platform::FileDescriptor probe(::socket(AF_INET6, SOCK_STREAM, 0));
    // With IPV6_V6ONLY off, a bind to the IPv6 wildcard address covers IPv4 as well, so the system
    // picks a port that is free on both.
    const int off = 0;
    ::setsockopt(probe.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    socklen_t size = sizeof address;
    // The zeroed address asks for any address and port 0; getsockname then tells which port was
    // chosen. The probe is closed on return, so the port is free for the caller, but not reserved.
    if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("no free port");
    return ntohs(address.sin6_port);
}

// Another program that listens on one loopback address at a port, the other left free.
class ListenerAt {
public:
    // Throws when it can't listen, because a test that went on without the rival listener would
    // prove nothing. The socket is held as long as the object.
    ListenerAt(int family, std::uint16_t port) : m_socket(::socket(family, SOCK_STREAM, 0)) {
        const int on = 1;
        if (family == AF_INET6)
            ::setsockopt(m_socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        if (!listen_at(m_socket.get(), family, port))
            throw std::runtime_error("the other listener could not bind");
    }

    // Static and without exceptions, so that a function run as another user can use it with a bare
    // socket and report the result as a bool.
    static bool listen_at(int socket, int family, std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 address6{};
        address6.sin6_family = AF_INET6;
        address6.sin6_port = htons(port);
        address6.sin6_addr = in6addr_loopback;
        const int bound =
            family == AF_INET6
                ? ::bind(socket, reinterpret_cast<sockaddr*>(&address6), sizeof address6)
                : ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Both steps must succeed: bind alone takes the port but accepts no connections.
        return bound == 0 && ::listen(socket, 16) == 0;
    }

private:
    platform::FileDescriptor m_socket;
};

TEST_F(LocalApiServer, RefusesAPortTakenOnEitherLoopbackAddressAndStaysStopped) {
    const auto discovery = folder / "data" / "local-api.json";
    ASSERT_TRUE(std::filesystem::exists(discovery));
    // Asks for the very port the running server holds, which works only if that server lets go of
    // it before the new one binds.
    json answer = call("local_api_start", {{"port", port}, {"cors", false}});
    // The running server was stopped first, so its own port is free again; another program's
    // listener is what makes a port busy.
    ASSERT_TRUE(answer.is_number()) << answer;
    struct Case {
        std::string what;
        int family;
    };
    const Case cases[] = {{"taken on 127.0.0.1", AF_INET}, {"taken on ::1", AF_INET6}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        const std::uint16_t taken = free_port();
        // Takes one family at the port and leaves the other free, so the server could bind half of
        // what it needs. It has to refuse all the same. The listener is gone at the end of each
        // turn.
        ListenerAt other(test.family, taken);
        answer = call("local_api_start", {{"port", taken}, {"cors", false}});
        EXPECT_EQ(answer, json({{"error", fmt::format("Port {} is busy: another program uses "
                                                      "it. Pick another port.",
                                                      taken)}}));
        EXPECT_FALSE(std::filesystem::exists(discovery));
        // port is the one the previous server had. Nothing may answer there on either address,
        // because a refused start leaves the API stopped and doesn't bring the old server back.
        EXPECT_THROW(RawClient{port}, std::runtime_error);
        EXPECT_THROW(RawClient(port, true), std::runtime_error);
    }
}

// Another user of this computer who listens on ::1 at the API's port would receive the key of
// every client that calls "localhost".
TEST_F(LocalApiServer, DoesNotStartBesideAnotherUserListeningOnIpv6Loopback) {
    if (!testing::OtherUser::possible())
        GTEST_SKIP() << testing::OtherUser::why_not();
    // Stopped first, so nothing of this fixture is listening and the refusal below can come only
    // from the other user's socket.
    call("local_api_stop");
    const std::uint16_t taken = free_port();
    // The socket is not closed in the function, since the port has to stay taken after it returns.
    testing::OtherUser other([taken] {
        const int socket = ::socket(AF_INET6, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        return ListenerAt::listen_at(socket, AF_INET6, taken);
    });
    json answer = call("local_api_start", {{"port", taken}, {"cors", false}});
    EXPECT_EQ(answer, json({{"error", fmt::format("Port {} is busy: another program uses it. Pick "
                                                  "another port.",
                                                  taken)}}));
    // The IPv4 address was free, yet nothing may listen there: a start that fails on one address
    // must not keep the other.
    EXPECT_THROW(RawClient{taken}, std::runtime_error);
}

// ---- what callers may hold open -----------------------------------------------------------------

class LocalApiHeadLimit : public LocalApiServer {
protected:
    // The fourth value, 500 ms, is how long a connection may stay without a complete request. The
    // first three are those of the base fixture.
    Timing timing() const override { return Timing{1'000ms, 50ms, 2'000ms, 500ms}; }
};

TEST_F(LocalApiHeadLimit, ClosesConnectionsThatLeaveTheirRequestUnfinished) {
    struct Case {
        std::string what;
        std::string sent;
        std::string answered;  // the start of an answer that comes before the close
    };
    // The doubled brace is one character after formatting, so the small body has 1 of its 100
    // declared bytes. In the last case the answer comes first and the close follows it.
    const std::vector<Case> cases = {
        {"half a head",
         fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: {}\r\nCont", host()), ""},
        {"a head without its end", fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\n", host()), ""},
        {"a small body cut short",
         fmt::format("POST /health HTTP/1.1\r\nHost: {}\r\nContent-Length: 100\r\n\r\n{{", host()),
         ""},
        {"nothing at all", "", ""},
        {"nothing after one answer",
         fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\n\r\n", host()), "HTTP/1.1 200 OK\r\n"},
    };
    constexpr std::size_t k_each = 20;
    // RawClient can be neither copied nor moved, so each is held through a pointer. The case
    // pointers stay valid because cases doesn't change.
    std::vector<std::pair<const Case*, std::unique_ptr<RawClient>>> held;
    for (const auto& test : cases) {
        for (std::size_t index = 0; index < k_each; ++index) {
            held.emplace_back(&test, std::make_unique<RawClient>(port));
            held.back().second->write(test.sent);
        }
    }
    // A good client is answered while they hang on.
    EXPECT_EQ(ask_raw(port, request("GET", "/health", "")).status, 200);

    // The limits of all 100 connections run at the same time, so reading them one after another
    // doesn't add up the waits.
    for (auto& [test, client] : held) {
        SCOPED_TRACE(test->what);
        const std::string& raw = client->read_to_end();
        ASSERT_TRUE(client->ended()) << "still open";
        EXPECT_TRUE(raw.starts_with(test->answered)) << raw;
        if (test->answered.empty()) {
            // An unfinished request is closed without any answer, not even an error status.
            EXPECT_EQ(raw, "");
        }
    }
    EXPECT_EQ(ask_raw(port, request("GET", "/health", "")).status, 200);
    EXPECT_TRUE(events_named("local-api-request").empty());
}

// A key holder's body is read under the same stall limit as answers are written: each piece
// must come within it of the one before, however long the whole body takes.
class LocalApiBodyStall : public LocalApiServer {
protected:
    // The fifth value, 600 ms, is the longest gap allowed between two pieces of a body. The fourth
    // is raised to 5 seconds, well beyond the 2 seconds the slow body takes, so it can't be what
    // ends a connection here.
    Timing timing() const override { return Timing{1'000ms, 50ms, 2'000ms, 5'000ms, 600ms}; }
};

TEST_F(LocalApiBodyStall, ReadsABodyThatKeepsComingAndDropsOneThatStops) {
    PageStandIn page(app, answer_list);
    // Twice k_unchecked_body_limit, so that the body is past what is read before the key is
    // checked and falls under the stall limit.
    const std::string body =
        json{{"model", "m"}, {"pad", std::string(k_unchecked_body_limit * 2, 'x')}}.dump();
    const std::string head = fmt::format(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: {}\r\n{}Content-Length: {}\r\n"
        "Connection: close\r\n\r\n",
        host(), with_key(), body.size());
    const std::size_t pieces = 8;
    // Rounded up so that eight pieces are enough: 1,000 bytes would give pieces of 126, seven full
    // ones and a last of 118.
    const std::size_t piece = body.size() / pieces + 1;

    // Eight pieces 250 ms apart: twice the stall limit in all, never a stall.
    {
        RawClient client(port);
        client.write(head);
        for (std::size_t at = 0; at < body.size(); at += piece) {
            // Each gap of 250 ms is under the 600 ms, while the sum of 2,000 ms is over it. A
            // limit on the whole body would cut this client off.
            std::this_thread::sleep_for(250ms);
            client.write(std::string_view(body).substr(at, piece));
        }
        EXPECT_EQ(testing::parse_reply(client.read_to_end()).status, 200);
    }
    // Half the body, then nothing: the connection ends unanswered.
    {
        RawClient client(port);
        client.write(head);
        client.write(std::string_view(body).substr(0, body.size() / 2));
        // The key was right, but a request that never became complete gets no answer.
        EXPECT_EQ(client.read_to_end(), "");
        EXPECT_TRUE(client.ended());
    }
    EXPECT_EQ(ask_raw(port, request("GET", "/health", "")).status, 200);
}

// A caller without the key is answered and its connection closed, so that it cannot keep a seat
// with requests that never prove it; a key holder keeps its connection for the next request,
// whatever it asked (a caller polling /health with the key keeps one connection).
TEST_F(LocalApiServer, KeepsOnlyAKeyHoldersConnectionOpen) {
    PageStandIn page(app, answer_list);
    struct Case {
        std::string what;
        std::string headers;
        std::string path;
        bool kept;
    };
    const Case cases[] = {
        {"health without the key", "", "/health", false},
        {"a wrong key", "Authorization: Bearer tv-wrong\r\n", "/v1/models", false},
        {"the key", with_key(), "/v1/models", true},
        {"health with the key", with_key(), "/health", true},
        {"health with a wrong key", "X-Api-Key: tv-wrong\r\n", "/health", false},
        {"the key on a path that does not exist", with_key(), "/v1/nowhere", true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        RawClient client(port);
        // Carries no Connection header, so whether the connection is kept is the server's choice.
        // It ends with the blank line, whose two bytes are cut off below to add one more header.
        const std::string asked =
            fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", test.path, host(), test.headers);
        client.write(asked);
        // A copy, not a reference: the client's buffer goes on growing, and the size of the first
        // answer is needed for the comparison below.
        const std::string first = client.read_until(whole_reply);
        RawReply reply = testing::parse_reply(first);
        // In HTTP/1.1 a connection is kept unless told otherwise, so a kept one has no such
        // header.
        EXPECT_EQ(reply.header("connection"), test.kept ? "" : "close") << first;
        // The second request asks for the end, so that a kept connection ends after it too.
        client.write(asked.substr(0, asked.size() - 2) + "Connection: close\r\n\r\n");
        const std::string& both = client.read_to_end();
        // A second answer makes the buffer longer. On a closed connection the second write is lost
        // and the buffer stays as it was.
        EXPECT_EQ(both.size() > first.size(), test.kept) << both;
        EXPECT_TRUE(client.ended());
    }
}

class LocalApiConnectionCap : public LocalApiServer {
protected:
    // Time limits far beyond the test, so that only the cap and the places it gives up can end a
    // connection early.
    Timing timing() const override {
        // Ten minutes for the page, for an unfinished request and for a stall.
        return Timing{600'000ms, 50ms, 2'000ms, 600'000ms, 600'000ms};
    }
    // Eight connections at once, the number on which the loops of the test below rely.
    Limits limits() const override { return Limits{8}; }

    std::string key_request() const {
        return request("POST", "/v1/chat/completions", with_key(), R"({"model":"m"})");
    }
};

TEST_F(LocalApiConnectionCap, TurnsAwayANewcomerOnlyWhenKeyHoldersHoldEveryPlace) {
    const std::string busy = "The local API has too many open connections. Try again in a moment.";
    std::vector<std::string> waiting_ids;
    std::mutex ids_lock;
    // Collects the ids and answers nothing, so each request keeps its place until the test itself
    // sends the answer.
    PageStandIn page(app, [&](const json& request, PageStandIn&) {
        std::lock_guard lock(ids_lock);
        waiting_ids.push_back(request["id"]);
    });

    // Callers without a complete request give their places up to newcomers, the first first.
    std::vector<std::unique_ptr<RawClient>> holding;
    for (std::size_t index = 0; index < 8; ++index) {
        holding.push_back(std::make_unique<RawClient>(port));
        // The head lacks its blank line, so these callers have a place but no complete request.
        holding.back()->write(fmt::format("POST /v1/messages HTTP/1.1\r\nHost: {}\r\n", host()));
    }
    std::vector<std::unique_ptr<RawClient>> keyed;
    for (std::size_t index = 0; index < 8; ++index) {
        keyed.push_back(std::make_unique<RawClient>(port));
        // All eight places are taken, so each of these gets in by pushing out one of the
        // unfinished callers.
        keyed.back()->write(key_request());
    }
    // An announced request has passed the key check, so after the eighth every place belongs to a
    // key holder.
    ASSERT_TRUE(wait_for("local-api-request", 8));
    for (auto& client : holding) {
        // Those pushed out are closed without a word, unlike the newcomers below, which get a 503.
        EXPECT_EQ(client->read_to_end(), "");
        EXPECT_TRUE(client->ended());
    }

    // Every place is now held by a caller with the key at work: a newcomer is answered at once.
    for (int index = 0; index < 20; ++index) {
        RawClient extra(port);
        // Even the right key doesn't help here: a key holder at work is not pushed out for
        // another.
        extra.write(key_request());
        RawReply reply = testing::parse_reply(extra.read_to_end());
        ASSERT_TRUE(extra.ended());
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, busy);
        EXPECT_EQ(reply.header("connection"), "close");
    }

    // The ones at work are answered in full, once the page stand-in has taken each of them (its
    // thread may lag behind the events on a busy machine).
    for (int turn = 0; turn < 1000; ++turn) {
        {
            std::lock_guard lock(ids_lock);
            if (waiting_ids.size() >= 8)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    {
        std::lock_guard lock(ids_lock);
        ASSERT_EQ(waiting_ids.size(), 8u);
        // The answers go out from the test's thread. Holding the lock is harmless, since no
        // further request is on its way to the page.
        for (const std::string& id : waiting_ids) {
            page.send(id, json{{"json", {{"object", "list"}}}});
            page.end(id);
        }
    }
    for (auto& client : keyed)
        EXPECT_EQ(testing::parse_reply(client->read_to_end()).status, 200);
    keyed.clear();
    EXPECT_EQ(ask_raw(port, request("GET", "/health", "")).status, 200);
}

// Another program holds connections in each way it can, by the hundred, from a process of its own.
class LocalApiFlood : public LocalApiConnectionCap {
protected:
    // A limit low enough that the idle floods below would use it up if the server took them all.
    static constexpr std::size_t k_limit = 512;
    Limits limits() const override {
        // Works out the cap from the lowered limit instead of the real one of the process, so it
        // matches the limit set in the test.
        return Limits{platform::connection_cap(platform::k_local_api_share, k_limit)};
    }
};

TEST_F(LocalApiFlood, ServesCallersWithTheKeyWhileOthersHoldEveryPlace) {
    // Has to use the same k_limit as limits(), or the cap would be worked out for another number
    // of descriptors than the process has.
    testing::LoweredDescriptorLimit lowered(k_limit);
    const std::size_t cap = api->limits().connections;
    const std::string health = fmt::format("GET /health HTTP/1.1\r\nHost: {}\r\n\r\n", host());
    std::string pipelined;
    for (int index = 0; index < 20; ++index)
        pipelined += health;
    // The first two cases open 612 connections, more than the 512 descriptors allowed. The others
    // need to exceed just the cap, since they are after the places and not the descriptors.
    const std::vector<testing::FloodCase> cases = {
        {"idle connections", {testing::Hold::Once, "", k_limit + 100}},
        {"heads cut short",
         {testing::Hold::Once, fmt::format("POST /v1/messages HTTP/1.1\r\nHost: {}\r\n", host()),
          k_limit + 100}},
        {"keep-alive /health callers", {testing::Hold::Ask, health, cap + 50}},
        {"pipelined requests whose answers are never read",
         {testing::Hold::Unread, pipelined, cap + 10}},
        {"requests with a wrong key",
         {testing::Hold::Ask,
          fmt::format("GET /v1/models HTTP/1.1\r\nHost: {}\r\nX-Api-Key: wrong\r\n\r\n", host()),
          cap + 10}},
    };
    PageStandIn page(app, answer_list);
    for (const testing::FloodCase& test : cases) {
        SCOPED_TRACE(test.what);
        // Made anew for each case and gone at the end of the turn, so the floods don't add up.
        testing::Flood flood(port, test.plan);
        // Asking earlier would prove little, because places could still be free.
        flood.wait_until_held();
        // Each round is a new connection, so the key holder has to win a place five times against
        // the flood.
        for (int round = 0; round < 5; ++round) {
            RawReply reply = ask_raw(port, request("GET", "/v1/models", with_key()));
            EXPECT_EQ(reply.status, 200) << reply.body;
        }
        // The process has descriptors left for its own needs.
        EXPECT_TRUE(testing::can_open_descriptors(64));
    }
}

class LocalApiWriteLimit : public LocalApiServer {
protected:
    // The fifth value, 200 ms, is the one under test; the others are a minute or more where they
    // could end the connection, so the place can't come free for another reason within the time
    // the loop below allows.
    Timing timing() const override { return Timing{60'000ms, 50ms, 2'000ms, 600'000ms, 200ms}; }
    // One place: while a caller holds it, every other is turned away.
    Limits limits() const override { return Limits{1}; }
};

TEST_F(LocalApiWriteLimit, DropsACallerThatDoesNotReadItsAnswer) {
    // An answer far larger than what the system buffers between the two ends.
    PageStandIn page(app, [](const json& request, PageStandIn& stand_in) {
        std::string id = request["id"];
        // About 6.3 million bytes in one line.
        stand_in.send(id, json{{"json", {{"blob", std::string(6 * 1024 * 1024, 'x')}}}});
        stand_in.end(id);
    });
    // A caller with the key and a small receiving window, which never reads.
    platform::FileDescriptor caller(::socket(AF_INET, SOCK_STREAM, 0));
    // Set before connect, because the size of the receive buffer shapes what TCP agrees on during
    // the handshake.
    int window = 4096;
    ::setsockopt(caller.get(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(caller.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string asked = request("GET", "/v1/models", with_key());
    ASSERT_EQ(::send(caller.get(), asked.data(), asked.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(asked.size()));
    // Once the request is announced, this caller has its place and the server is about to write to
    // it.
    ASSERT_TRUE(wait_for("local-api-request", 1));

    // Once the caller has been dropped for not taking its answer, its place is free again.
    int status = 503;
    // Each 503 means that the one place is still held. The first value lets the loop begin, and
    // 6,000 turns of 10 ms bound it to roughly a minute.
    for (int attempt = 0; attempt < 6'000 && status == 503; ++attempt) {
        status = ask_raw(port, request("GET", "/health", "")).status;
        if (status == 503)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace talvoria::local_api
