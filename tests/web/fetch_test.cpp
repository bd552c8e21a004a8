/*
 * Runs web fetches, the net_fetch command and the text decoder, and compares what comes back with
 * what small local servers recorded. A test that needs named hosts enters the network namespace
 * first, then starts a Runtime and one or more Site servers, and fetches through a helper that
 * turns the result into text or an error message. Each Site keeps its connections and requests
 * under a mutex, so a test can check that an answer was right and also that a refused address was
 * not contacted. The token tests add a keychain entry and a certificate bundle before their first
 * fetch. The decoding table at the end needs no server at all.
 */
#include <sys/mount.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "shell/headless_app.hpp"
#include "store/secrets.hpp"
#include "support/hub_stand_in.hpp"
#include "support/loopback_http.hpp"
#include "support/net_namespace.hpp"
#include "support/private_keychain.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"
#include "web/fetch.hpp"
#include "web/web_commands.hpp"

namespace talvoria::web {
namespace {

using namespace std::chrono_literals;
using testing::ReceivedRequest;
using testing::ServerConnection;

// A stand-in site on one of the namespace's addresses. It records the head of every request and
// counts every connection, and answers each request with what `route` writes.
class Site {
public:
    using Route = std::function<void(const ReceivedRequest&, ServerConnection&)>;

    // A null `tls` gives a plain HTTP server, and port 0 lets the system pick a free port, which
    // port() then reports. The handler holds `this`, which stays valid because the mutex member
    // makes a Site impossible to copy or move.
    Site(std::string address, std::uint16_t port, Route route,
         std::shared_ptr<ssl_ctx_st> tls = nullptr)
        : m_route(std::move(route)),
          m_server([this](ServerConnection& connection) { serve(connection); }, std::move(tls),
                   {std::move(address), port}) {}

    std::uint16_t port() const { return m_server.port(); }
    // Counts connections rather than requests, so one that is opened and closed without sending
    // anything still shows up here. That is what lets a test read zero as proof that nothing
    // connected.
    std::size_t connections() const {
        std::lock_guard lock(m_mutex);
        return m_connections;
    }
    // Returns a copy made under the lock, since the server may append while a test reads. A
    // reference to the live vector could be invalidated by the next push_back.
    std::vector<ReceivedRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> seen;
        // Takes the lock through requests() alone. Locking here as well would lock a non-recursive
        // mutex twice on the same thread.
        for (const auto& request : requests())
            seen.push_back(request.target);
        return seen;
    }

private:
    void serve(ServerConnection& connection) {
        {
            // Counted before anything is read, so the count also covers a client that never
            // completes a request.
            std::lock_guard lock(m_mutex);
            ++m_connections;
        }
        auto request = connection.read_request();
        if (!request)
            return;
        {
            // The request is stored before the route answers, so a test that has received a reply
            // written by the route finds the matching request already in the list.
            std::lock_guard lock(m_mutex);
            m_requests.push_back(*request);
        }
        // Called with the lock released: some routes sleep or wait for the client to leave, and
        // holding the mutex that long would block the accessors and the other connections.
        m_route(*request, connection);
    }

    mutable std::mutex m_mutex;
    std::size_t m_connections = 0;
    std::vector<ReceivedRequest> m_requests;
    Route m_route;
    // Declared last so that it is constructed after the mutex, the counters and the route its
    // handler uses, and destroyed before them. Moving it up would let the handler touch members
    // that don't exist yet or any more.
    testing::LoopbackServer m_server;
};

Site::Route reply(int status, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Captures copies, because the route outlives this call and is run again for each request,
    // giving the same answer whatever the target.
    return [=](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(testing::http_reply(status, body, headers));
    };
}

// The header lines of a request head with the given name, in order.
std::vector<std::string> lines_named(const ReceivedRequest& request, std::string_view name) {
    // The match needs a colon right after the name. "Accept" is 6 characters long, so "Accept:
    // text/plain" matches with ':' at index 6, while "Accept-Encoding: gzip" has '-' there and is
    // passed over. Lines are returned with the letter case they were sent in, so a test sees the
    // exact spelling.
    std::vector<std::string> found;
    std::istringstream lines(request.head);
    std::string line;
    while (std::getline(lines, line)) {
        // getline splits at '\n' and leaves the '\r' of an HTTP line ending, which would make
        // every comparison with an expected header line fail.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The length test comes first, because it keeps the index and the substr within short
        // lines such as the blank one that ends the head.
        if (line.size() > name.size() && line[name.size()] == ':' &&
            platform::equal_ignoring_ascii_case(std::string_view(line).substr(0, name.size()),
                                                name))
            found.push_back(line);
    }
    return found;
}

// Holds one of two results: on success `fetched` is set and `error` is empty, on failure `fetched`
// is empty and `error` has the message. Tests therefore assert `fetched` before they read through
// it and print `error` when it is missing.
struct Outcome {
    std::optional<FetchedText> fetched;
    std::string error;
};

// Wraps fetch_text for the tests that call it directly. `searxng` is the address of the configured
// search server; left out, no private address gets an exception.
Outcome fetch(platform::Runtime& runtime, std::string url, FetchOptions options = {},
              std::optional<std::string> searxng = std::nullopt) {
    std::optional<platform::WebUrl> allowed;
    if (searxng)
        allowed = platform::parse_web_url(*searxng).value();
    auto result = testing::run_task(
        runtime, fetch_text(runtime, std::move(url), std::move(options), allowed));
    if (!result.ok())
        return {std::nullopt, result.error().message};
    return {std::move(result).value(), ""};
}

// The map treats names as case-sensitive keys, so "Cookie" and "COOKIE" would be two entries.
// Ignoring the case of header names is left to the fetch.
FetchOptions with_headers(std::map<std::string, std::string> headers) {
    FetchOptions options;
    options.headers = std::move(headers);
    return options;
}

// ---- what is sent -------------------------------------------------------------------------------

TEST(WebFetch, ReadsAPageWithTheFixedRequestAndTheCallersHeaders) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    platform::Runtime runtime(2, 4);
    Site site("192.0.2.10", 80,
              reply(200, "<p>Hello</p>", {{"Content-Type", "text/html; charset=utf-8"}}));

    // The address is normalised before use: the host becomes lower case and "/a/../page" becomes
    // "/page". The fragment stays in the reported address but is left out of the request target,
    // which is "/page?q=1".
    auto plain = fetch(runtime, "http://Public.Test/a/../page?q=1#part");
    ASSERT_TRUE(plain.fetched) << plain.error;
    EXPECT_EQ(plain.fetched->url, "http://public.test/page?q=1#part");
    EXPECT_EQ(plain.fetched->status, 200);
    EXPECT_EQ(plain.fetched->content_type, "text/html; charset=utf-8");
    EXPECT_EQ(plain.fetched->text, "<p>Hello</p>");
    EXPECT_FALSE(plain.fetched->truncated);
    // Kept by value, because requests() returns a temporary vector and a reference to its element
    // would dangle after this statement.
    const ReceivedRequest first = site.requests().at(0);
    EXPECT_EQ(first.method, "GET");
    EXPECT_EQ(first.target, "/page?q=1");
    EXPECT_EQ(lines_named(first, "Host"), std::vector<std::string>{"Host: public.test"});
    EXPECT_EQ(lines_named(first, "User-Agent"),
              std::vector<std::string>{"User-Agent: Talvoria (desktop assistant)"});
    EXPECT_EQ(
        lines_named(first, "Accept"),
        std::vector<std::string>{"Accept: text/html,application/json,text/plain;q=0.9,*/*;q=0.5"});
    for (std::string_view absent : {"Accept-Encoding", "Cookie", "Referer", "Authorization"})
        EXPECT_TRUE(lines_named(first, absent).empty()) << absent;

    // Caller headers fall into four groups: X-Trace is added, Accept is sent as a second line
    // beside the built-in one, User-Agent replaces the built-in one, and cookies, credentials and
    // Host are dropped. Dropping is silent, so the fetch still succeeds, and it ignores letter
    // case, as "COOKIE" and "proxy-authorization" show.
    auto custom = fetch(runtime, "http://public.test/",
                        with_headers({{"X-Trace", "abc"},
                                      {"Accept", "text/plain"},
                                      {"User-Agent", "Mine/1"},
                                      {"COOKIE", "session=1"},
                                      {"Authorization", "Bearer stolen"},
                                      {"proxy-authorization", "Basic x"},
                                      {"Host", "other.test"}}));
    ASSERT_TRUE(custom.fetched) << custom.error;
    const ReceivedRequest second = site.requests().at(1);
    EXPECT_EQ(lines_named(second, "X-Trace"), std::vector<std::string>{"X-Trace: abc"});
    EXPECT_EQ(
        lines_named(second, "Accept"),
        (std::vector<std::string>{"Accept: text/html,application/json,text/plain;q=0.9,*/*;q=0.5",
                                  "Accept: text/plain"}));
    EXPECT_EQ(lines_named(second, "User-Agent"), std::vector<std::string>{"User-Agent: Mine/1"});
    EXPECT_EQ(lines_named(second, "Host"), std::vector<std::string>{"Host: public.test"});
    for (std::string_view absent : {"Cookie", "Authorization", "Proxy-Authorization"})
        EXPECT_TRUE(lines_named(second, absent).empty()) << absent;
}

TEST(WebFetch, RefusesCallerHeadersThatWouldWriteHeadersOfTheirOwn) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    platform::Runtime runtime(2, 4);
    Site site("192.0.2.10", 80, reply(200, "ok"));
    // The first three entries have a value with a line break or a null byte, which could end the
    // header line early. The last three have a name that is no valid header name: one with a
    // space, one with a colon, one empty. Unlike the dropped headers above, these fail the whole
    // fetch.
    const std::map<std::string, std::string> bad[] = {
        {{"X-A", "1\r\nAuthorization: Bearer x"}},
        {{"X-A", "line\nbreak"}},
        {{"X-A", std::string("nul\0byte", 8)}},
        {{"Bad Name", "1"}},
        {{"X-A:", "1"}},
        {{"", "1"}},
    };
    for (const auto& headers : bad) {
        EXPECT_EQ(fetch(runtime, "http://public.test/", with_headers(headers)).error,
                  "Couldn't open public.test: the address isn't valid.")
            << headers.begin()->first;
    }
    // The headers are judged before a connection is opened, not merely before the request is
    // written.
    EXPECT_EQ(site.connections(), 0u);
}

// ---- the guard on every hop ---------------------------------------------------------------------

TEST(WebFetch, ChecksEveryHopBeforeConnecting) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    platform::Runtime runtime(2, 4);
    // A listening server on the private address, so that a missed check would return "private"
    // instead of failing to connect and looking like a refusal.
    Site inside("10.0.0.5", 80, reply(200, "private"));
    Site site("192.0.2.10", 80, [](const ReceivedRequest& request, ServerConnection& connection) {
        std::string location = request.target == "/to-address" ? "http://10.0.0.5/secret"
                               : request.target == "/to-name"  ? "http://private.test/secret"
                                                               : "ftp://public.test/";
        connection.write(testing::http_reply(301, "", {{"Location", location}}));
    });

    struct Case {
        std::string_view url, error;
    };
    // The first three addresses pass the check and are stopped at the redirect, by address, by
    // name and by scheme. The other six fail on the address the caller gave. Each has its own
    // message, so the wrong check firing also fails the test.
    const Case cases[] = {
        {"http://public.test/to-address",
         "Blocked: 10.0.0.5 points to this computer or a private network"},
        {"http://public.test/to-name",
         "Blocked: private.test points to this computer or a private network"},
        {"http://public.test/to-ftp", "Blocked: only web addresses (http/https) can be opened"},
        {"http://private.test/",
         "Blocked: private.test points to this computer or a private network"},
        {"http://mixed.test/", "Blocked: mixed.test points to this computer or a private network"},
        {"http://user:pw@public.test/", "Blocked: web addresses with passwords are not allowed"},
        {"http://nowhere.test/", "Couldn't find the site nowhere.test"},
        {"not a url", "Not a web address: not a url"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(fetch(runtime, std::string(test.url)).error, test.error) << test.url;
    // Read before the permitted fetch below, which does connect to this server.
    EXPECT_EQ(inside.connections(), 0u) << "the private server saw a connection";

    // The configured search server is the one private address that stays reachable.
    auto allowed = fetch(runtime, "http://private.test/search", {}, "http://private.test/");
    ASSERT_TRUE(allowed.fetched) << allowed.error;
    EXPECT_EQ(allowed.fetched->text, "private");
}

TEST(WebFetch, ConnectsOnlyToTheAddressTheGuardChecked) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    platform::Runtime runtime(2, 4);
    // pair.test lists 192.0.2.12, where nothing listens, then 192.0.2.11.
    Site second("192.0.2.11", 80, reply(200, "second"));
    // The refused connection shows that the fetch tried the first listed address and stopped
    // there, even though the second one would have answered.
    EXPECT_EQ(fetch(runtime, "http://pair.test/").error,
              "Couldn't open pair.test: the server refused the connection (is it running?).");
    EXPECT_EQ(second.connections(), 0u) << "the fetch fell back to another address";
}

// A model hub configured in place of the public one is trusted by its host and port, like the
// search server and beside it; every other address on this computer stays refused.
TEST(WebFetch, LetsTheConfiguredHubThroughAndNothingElseNearIt) {
    // Needs no namespace: the servers listen on this computer with ports chosen by the system, and
    // their addresses are built from port() afterwards.
    platform::Runtime runtime(2, 4);
    Site hub("127.0.0.1", 0, reply(200, "[]", {{"Content-Type", "application/json"}}));
    Site search("127.0.0.1", 0, reply(200, "results"));
    Site other("127.0.0.1", 0, reply(200, "other"));
    // The hub's origin has no trailing slash and the search server's has one, so the paths below
    // are joined as "/api/models" and "search".
    const std::string hub_origin = fmt::format("http://127.0.0.1:{}", hub.port());
    const std::string search_origin = fmt::format("http://127.0.0.1:{}/", search.port());
    auto hub_url = platform::parse_web_url(hub_origin).value();

    // Calls fetch_text itself, because the shared fetch helper has no parameter for the hub.
    // Failures get the prefix "error: ", so a page body can't pass for a refusal.
    auto read = [&](std::string url, std::optional<std::string> searxng) {
        std::optional<platform::WebUrl> allowed;
        if (searxng)
            allowed = platform::parse_web_url(*searxng).value();
        auto result = testing::run_task(
            runtime, fetch_text(runtime, std::move(url), {}, std::move(allowed), hub_url));
        return result.ok() ? result.value().text : "error: " + result.error().message;
    };
    const std::string refused =
        "error: Blocked: 127.0.0.1 points to this computer or a private network";

    EXPECT_EQ(read(hub_origin + "/api/models?author=owner", std::nullopt), "[]");
    EXPECT_EQ(read(hub_origin + "/api/models?author=owner", search_origin), "[]");
    EXPECT_EQ(read(search_origin + "search?q=1", search_origin), "results");
    // Same host, different port: the exception covers the configured port and not the whole of
    // 127.0.0.1.
    EXPECT_EQ(read(fmt::format("http://127.0.0.1:{}/", other.port()), search_origin), refused);
    // The host is compared as written. "localhost" with the hub's own port is refused, although
    // the hub listens on this computer.
    EXPECT_EQ(read(fmt::format("http://localhost:{}/", hub.port()), std::nullopt),
              "error: Blocked: localhost points to this computer or a private network");
    EXPECT_EQ(other.connections(), 0u);
    EXPECT_EQ(hub.targets(),
              (std::vector<std::string>{"/api/models?author=owner", "/api/models?author=owner"}));
}

// The user's search server on a private address is reached for the search alone: a public page
// that redirects to it, at its search path or any other, is refused as any private address is,
// and so is a fetch that begins anywhere else on it.
TEST(WebFetch, TrustsTheSearchServerOnlyForTheSearch) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    platform::Runtime runtime(2, 4);
    // Two of the queries redirect: "moved" stays on this server by a relative address, "away"
    // names the same port through another host name. Any other target gets the results page, so a
    // wrongly permitted fetch would show "results" instead of the refusal.
    Site search("10.0.0.5", 8888, [](const ReceivedRequest& request, ServerConnection& connection) {
        if (request.target.starts_with("/searx/search?q=moved"))
            connection.write(testing::http_reply(302, "", {{"Location", "/searx/search?q=1"}}));
        else if (request.target.starts_with("/searx/search?q=away"))
            connection.write(testing::http_reply(
                302, "", {{"Location", "http://private.test:8888/searx/search?q=1"}}));
        else
            connection.write(testing::http_reply(200, "results"));
    });
    Site page("192.0.2.10", 80, [](const ReceivedRequest& request, ServerConnection& connection) {
        const auto mark = request.target.find('?');
        connection.write(
            testing::http_reply(302, "", {{"Location", request.target.substr(mark + 1)}}));
    });
    // The base path matters: with "/searx/" configured, "/searx/search" is the search, while
    // "/search" and "/searx/config" on the same host and port are refused.
    const std::string server = "http://10.0.0.5:8888/searx/";
    const std::string refused = "Blocked: 10.0.0.5 points to this computer or a private network";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"http://10.0.0.5:8888/searx/search?q=1&format=json", "results"},
        // A redirect within the server while the search goes on.
        {"http://10.0.0.5:8888/searx/search?q=moved", "results"},
        {"http://public.test/to?http://10.0.0.5:8888/searx/search?q=1", refused},
        {"http://public.test/to?http://10.0.0.5:8888/searx/config", refused},
        {"http://10.0.0.5:8888/searx/config", refused},
        {"http://10.0.0.5:8888/search?q=1", refused},
        // The same server by another name is another address.
        {"http://10.0.0.5:8888/searx/search?q=away",
         "Blocked: private.test points to this computer or a private network"},
    };
    for (const auto& [url, expected] : cases) {
        const Outcome outcome = fetch(runtime, url, {}, server);
        EXPECT_EQ(outcome.fetched ? outcome.fetched->text : outcome.error, expected) << url;
    }
    // Four requests in all: the direct search, the two hops of "moved", and the first hop of
    // "away". The refused cases left no trace here.
    EXPECT_EQ(search.targets(),
              (std::vector<std::string>{"/searx/search?q=1&format=json", "/searx/search?q=moved",
                                        "/searx/search?q=1", "/searx/search?q=away"}));
}

TEST(WebFetch, ReachesPublicIpv6Sites) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    platform::Runtime runtime(2, 4);
    Site site("2001:db8::10", 80, reply(200, "six"));
    // Reaches the site once through its name and once through a bracketed address with upper-case
    // digits, so both ways into the check handle IPv6.
    for (std::string url : {"http://six.test/", "http://[2001:DB8::10]/"}) {
        auto answered = fetch(runtime, url);
        ASSERT_TRUE(answered.fetched) << url << ": " << answered.error;
        EXPECT_EQ(answered.fetched->text, "six");
    }
}

// ---- redirects ----------------------------------------------------------------------------------

TEST(WebFetch, FollowsFiveRedirectsAndRefusesTheSixth) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    platform::Runtime runtime(2, 4);
    Site other("192.0.2.11", 80, reply(200, "arrived"));
    Site site("192.0.2.10", 80, [](const ReceivedRequest& request, ServerConnection& connection) {
        const std::string& target = request.target;
        if (target.starts_with("/hop/")) {
            // "/hop/" is 5 characters, so "/hop/4" leaves "4", the number of further hops on this
            // site.
            int left = std::stoi(target.substr(5));
            // The relative form exercises resolving against the current address: "../hop/3" from
            // "/hop/4" goes up to "/" and gives "/hop/3". At zero the redirect leaves for the
            // other host, which makes N + 1 redirects for "/hop/N".
            std::string location =
                left == 0 ? "http://other.test/end" : "../hop/" + std::to_string(left - 1);
            connection.write(testing::http_reply(302, "", {{"Location", location}}));
        } else if (target == "/no-location") {
            connection.write(testing::http_reply(302, "moved somewhere"));
        } else if (target == "/not-modified") {
            // Status 304 is in the 3xx range but is no redirect and has no body, so it has to come
            // back as the result.
            connection.write("HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n");
        } else if (target == "/bad") {
            connection.write(testing::http_reply(302, "", {{"Location", "http://[::1/"}}));
        } else if (target == "/unreadable") {
            // The Location holds raw bytes outside ASCII. The fetch treats it like a missing one
            // and returns the response itself, unlike "/bad", whose unclosed bracket is an error.
            connection.write(testing::http_reply(302, "here", {{"Location", "/caf\xC3\xA9"}}));
        }
    });

    // Starting at 4 takes exactly five redirects: four between hops here and one to other.test.
    // That is the limit, so starting at 5 needs a sixth and fails.
    auto five = fetch(runtime, "http://public.test/hop/4", with_headers({{"X-Trace", "7"}}));
    ASSERT_TRUE(five.fetched) << five.error;
    EXPECT_EQ(five.fetched->url, "http://other.test/end");
    EXPECT_EQ(five.fetched->text, "arrived");
    EXPECT_EQ(site.targets(),
              (std::vector<std::string>{"/hop/4", "/hop/3", "/hop/2", "/hop/1", "/hop/0"}));
    // The caller's header goes on every hop, to the other site too; nothing else is carried.
    for (const auto& request : site.requests())
        EXPECT_EQ(lines_named(request, "X-Trace"), std::vector<std::string>{"X-Trace: 7"});
    EXPECT_EQ(lines_named(other.requests().at(0), "X-Trace"),
              std::vector<std::string>{"X-Trace: 7"});
    EXPECT_TRUE(lines_named(other.requests().at(0), "Referer").empty());

    EXPECT_EQ(fetch(runtime, "http://public.test/hop/5").error, "Too many redirects");
    EXPECT_EQ(fetch(runtime, "http://public.test/bad").error, "Bad redirect");

    // Responses that end the chain with a 3xx status. They count as fetched, with their own status
    // and body, rather than as errors.
    struct Final {
        std::string_view url;
        int status;
        std::string_view text;
    };
    for (const Final& test : {Final{"http://public.test/no-location", 302, "moved somewhere"},
                              Final{"http://public.test/not-modified", 304, ""},
                              Final{"http://public.test/unreadable", 302, "here"}}) {
        auto answered = fetch(runtime, std::string(test.url));
        ASSERT_TRUE(answered.fetched) << test.url << ": " << answered.error;
        EXPECT_EQ(answered.fetched->status, test.status);
        EXPECT_EQ(answered.fetched->text, test.text);
    }
}

// ---- the cap and the deadline -------------------------------------------------------------------

TEST(WebFetch, CutsTheBodyAtTheCap) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    platform::Runtime runtime(2, 4);
    Site site("192.0.2.10", 80, [](const ReceivedRequest& request, ServerConnection& connection) {
        // The target is the body size: "/1001" is served as 1001 bytes.
        std::size_t size = std::stoul(request.target.substr(1));
        connection.write(
            testing::http_reply(200, std::string(size, 'x'), {{"Content-Type", "text/plain"}}));
    });
    struct Case {
        std::size_t served;
        // Empty means that the caller set no cap and the default applies.
        std::optional<std::uint64_t> max_bytes;
        std::size_t kept;
        bool truncated;
    };
    const std::size_t two_mib = 2 * 1024 * 1024, eight_mib = 8 * 1024 * 1024;
    // A body of exactly the cap is not cut: 1000 of 1000 bytes is complete, 1001 is truncated to
    // 1000. A cap of 0 is a real cap and keeps nothing. Without one the limit is 2 MiB (2,097,152
    // bytes), and a request for 100,000,000 is lowered to 8 MiB (8,388,608 bytes).
    const Case cases[] = {
        {1000, 1000, 1000, false},
        {1001, 1000, 1000, true},
        {1, 0, 0, true},
        {two_mib, std::nullopt, two_mib, false},
        {two_mib + 1, std::nullopt, two_mib, true},
        {eight_mib + 10, 100'000'000, eight_mib, true},
    };
    for (const auto& test : cases) {
        FetchOptions options;
        options.max_bytes = test.max_bytes;
        auto answered =
            fetch(runtime, "http://public.test/" + std::to_string(test.served), options);
        ASSERT_TRUE(answered.fetched) << test.served << ": " << answered.error;
        EXPECT_EQ(answered.fetched->text.size(), test.kept) << test.served;
        EXPECT_EQ(answered.fetched->truncated, test.truncated) << test.served;
    }
}

TEST(WebFetch, OneDeadlineCoversTheRequestsAndTheBody) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    platform::Runtime runtime(2, 4);
    Site site("192.0.2.10", 80, [](const ReceivedRequest& request, ServerConnection& connection) {
        if (request.target == "/silent") {
            // Accepts the request and stays quiet until the client gives up, so the limit runs out
            // before any response head arrives.
            connection.wait_until_closed();
        } else if (request.target == "/trickle") {
            // The head arrives at once and promises 100 bytes, which at 100 ms each take about 10
            // seconds. The limit therefore runs out inside the body, which has its own message.
            // The loop ends early once a write fails because the client has gone.
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
            for (int index = 0; index < 100 && connection.write("x"); ++index)
                std::this_thread::sleep_for(100ms);
        } else if (request.target == "/slow-redirect") {
            // Uses 400 ms of the 700 ms limit set below before it leads to the silent page, so the
            // time runs out on the second hop.
            std::this_thread::sleep_for(400ms);
            connection.write(testing::http_reply(302, "", {{"Location", "/silent"}}));
        } else {
            connection.write(testing::http_reply(200, "quick"));
        }
    });
    const std::string too_long =
        ": it took too long to answer. Try again; if it keeps happening, check the connection (or "
        "the server's address).";
    auto within = [](std::uint64_t milliseconds) {
        FetchOptions options;
        options.timeout_ms = milliseconds;
        return options;
    };
    // Zero means no time at all, not no limit: even a page that answers immediately fails.
    EXPECT_EQ(fetch(runtime, "http://public.test/quick", within(0)).error,
              "Couldn't open public.test" + too_long);
    EXPECT_EQ(fetch(runtime, "http://public.test/silent", within(300)).error,
              "Couldn't open public.test" + too_long);
    EXPECT_EQ(fetch(runtime, "http://public.test/trickle", within(500)).error,
              "The page stopped loading" + too_long);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(runtime, "http://public.test/slow-redirect", within(700)).error,
              "Couldn't open public.test" + too_long);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "each hop got a fresh limit";
}

// ---- the search server's token ------------------------------------------------------------------

// The token tests keep the token in the private keychain of tests/support/with-keychain.sh and
// trust a test authority inside the namespace by mounting a bundle that adds it over the
// system's certificate bundle.
class WebFetchToken : public ::testing::Test {
protected:
    static constexpr std::string_view k_token = "tok-5f1e";

    void SetUp() override {
        // Skipping in SetUp keeps the test body from running, so without the private keychain no
        // test here stores a token.
        if (auto reason = testing::private_keychain_missing())
            GTEST_SKIP() << *reason;
    }

    // Inside the namespace: the keychain holds the token, and the test authority is trusted.
    void prepare() {
        // Stored under the account name that the web code exports for the search token, so the
        // command can find it without the test passing it in.
        ASSERT_TRUE(secrets::set_password(k_searxng_token_account, k_token).ok());
        // The certificate names search.test alone, so the https server has to be reached by that
        // name and not by its address.
        certificates = testing::make_test_certificates(folder.path(), "DNS:search.test");
        const std::filesystem::path system_bundle = "/etc/ssl/certs/ca-certificates.crt";
        // The system's own authorities are kept and the test one is appended, since the mount
        // hides the original file completely.
        std::ofstream bundle(folder / "bundle.pem");
        bundle << std::ifstream(system_bundle).rdbuf() << "\n"
               << std::ifstream(certificates.authority_file).rdbuf();
        // Closed before the mount so that the buffered tail is written out; the first TLS fetch
        // would otherwise read an incomplete bundle.
        bundle.close();
        // A bind mount puts one existing file over another, and ignores the file system type and
        // data, hence the null pointers. It has to come after the namespace is entered, which
        // confines the change to the test.
        ASSERT_EQ(::mount((folder / "bundle.pem").c_str(), system_bundle.c_str(), nullptr, MS_BIND,
                          nullptr),
                  0);
    }

    // The Authorization lines each request to `site` carried, one text per request ("" for none).
    static std::vector<std::string> bearers(const Site& site) {
        // Requests without the header still get an entry, so positions match the order in which
        // requests arrived.
        std::vector<std::string> seen;
        for (const auto& request : site.requests()) {
            auto lines = lines_named(request, "Authorization");
            seen.push_back(lines.empty() ? "" : lines.front());
        }
        return seen;
    }

    // Goes through the net_fetch command instead of fetch_text, with a new WebConfig for the given
    // search address on each call. No token is passed in: whatever appears in a request was added
    // on the way.
    std::string fetched_or_error(platform::Runtime& runtime, std::string url, std::string searxng) {
        talvoria::web::WebConfig config(runtime, platform::parse_web_url(searxng).value());
        auto result = testing::run_task(
            runtime, commands::web::net_fetch(config, std::move(url), std::nullopt));
        return result.ok() ? result.value().text : "error: " + result.error().message;
    }

    // Holds the certificate files and the mounted bundle, so it has to last as long as the test.
    testing::TempFolder folder;
    testing::TestCertificates certificates;
};

TEST_F(WebFetchToken, GoesOnlyToTheConfiguredServerOnItsOwnOrigin) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    prepare();
    platform::Runtime runtime(2, 4);
    Site search(
        "198.51.100.10", 443,
        [](const ReceivedRequest& request, ServerConnection& connection) {
            if (request.target == "/hop")
                connection.write(testing::http_reply(302, "", {{"Location", "/search?q=2"}}));
            else if (request.target == "/away")
                connection.write(
                    testing::http_reply(302, "", {{"Location", "http://public.test/"}}));
            else
                connection.write(testing::http_reply(200, "results"));
        },
        certificates.server);
    Site site("192.0.2.10", 80, [](const ReceivedRequest& request, ServerConnection& connection) {
        if (request.target == "/to-search")
            connection.write(
                testing::http_reply(302, "", {{"Location", "https://search.test/search?q=3"}}));
        else
            connection.write(testing::http_reply(200, "elsewhere"));
    });
    const std::string configured = "https://search.test/";
    const std::string bearer = "Authorization: Bearer " + std::string(k_token);

    EXPECT_EQ(fetched_or_error(runtime, "https://search.test/search?q=1", configured), "results");
    EXPECT_EQ(fetched_or_error(runtime, "https://search.test/hop", configured), "results");
    // Three requests from two fetches: the direct search, "/hop", and the page it leads to. The
    // redirect stays on the origin, so the token goes with it. "/hop" is not the search path,
    // which shows that the token follows the origin and not the path.
    EXPECT_EQ(bearers(search), (std::vector<std::string>{bearer, bearer, bearer}));

    // A redirect that leaves the first origin drops it; a site that leads to the server never
    // had it.
    EXPECT_EQ(fetched_or_error(runtime, "https://search.test/away", configured), "elsewhere");
    EXPECT_EQ(fetched_or_error(runtime, "http://public.test/to-search", configured), "results");
    // The fourth entry is "/away", still on the configured origin and so with the token. The fifth
    // comes from the other site's redirect and has none, although the same address fetched
    // directly would carry it.
    EXPECT_EQ(bearers(search), (std::vector<std::string>{bearer, bearer, bearer, bearer, ""}));
    EXPECT_EQ(bearers(site), (std::vector<std::string>{"", ""}));
}

TEST_F(WebFetchToken, NeverTravelsInClearTextToAPublicHost) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    prepare();
    platform::Runtime runtime(2, 4);
    // A plain-http server on the configured server's TLS port: the same host and port, but not
    // the same origin, so the token stays home.
    Site clear("198.51.100.10", 443, reply(200, "clear"));
    // The default https port is 443, so this address differs from the configured one in its scheme
    // alone.
    EXPECT_EQ(fetched_or_error(runtime, "http://search.test:443/search", "https://search.test/"),
              "clear");
    // A server configured on plain http on a public host never gets it either.
    Site plain("198.51.100.10", 80, reply(200, "plain"));
    EXPECT_EQ(fetched_or_error(runtime, "http://search.test/search", "http://search.test/"),
              "plain");
    // The single empty entry says that the request did arrive and carried no Authorization line;
    // the fetch goes ahead without the token instead of failing.
    EXPECT_EQ(bearers(clear), std::vector<std::string>{""});
    EXPECT_EQ(bearers(plain), std::vector<std::string>{""});
}

TEST_F(WebFetchToken, ReachesAServerOnThisComputerWithTheToken) {
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    prepare();
    platform::Runtime runtime(2, 4);
    Site local("127.0.0.1", 8888, reply(200, "local results"));
    // Plain http is enough for the token here, unlike on the public host above, since the request
    // doesn't leave this computer.
    EXPECT_EQ(
        fetched_or_error(runtime, "http://127.0.0.1:8888/search?q=1", "http://127.0.0.1:8888/"),
        "local results");
    EXPECT_EQ(bearers(local),
              std::vector<std::string>{"Authorization: Bearer " + std::string(k_token)});
    // Nothing listens on port 8889, yet the answer is the refusal and not a failed connection, so
    // the check came first.
    EXPECT_EQ(fetched_or_error(runtime, "http://127.0.0.1:8889/", "http://127.0.0.1:8888/"),
              "error: Blocked: 127.0.0.1 points to this computer or a private network");
}

// The command passes the hub that TALVORIA_HF_URL names to the guard: the page's hub client
// reads the stand-in's model list through it, while the port beside it stays refused.
TEST(WebFetch, TheCommandReachesTheConfiguredHubOnly) {
    auto& hub = testing::HubStandIn::shared();
    // The two models have different authors, which lets the list request below show that its
    // filter reached the hub. The empty "siblings" array appears in the answer for the single
    // model and is absent from the list.
    hub.add_model(
        {{"id", "owner/tiny-GGUF"}, {"author", "owner"}, {"siblings", shell::Json::array()}});
    hub.add_model({{"id", "other/big-GGUF"}, {"author", "other"}});
    platform::Runtime runtime(2, 4);
    WebConfig config(runtime);
    auto read = [&](std::string url) {
        auto result = testing::run_task(
            runtime, commands::web::net_fetch(config, std::move(url), std::nullopt));
        return result.ok() ? result.value().text : "error: " + result.error().message;
    };
    const std::string list = hub.origin() + "/api/models?author=owner&limit=100";
    // Both sides are parsed, so the order of keys and the spacing of the hub's answer don't
    // matter.
    EXPECT_EQ(shell::Json::parse(read(list)),
              shell::Json::parse(R"([{"id": "owner/tiny-GGUF", "author": "owner"}])"));
    EXPECT_EQ(shell::Json::parse(read(hub.origin() + "/api/models/owner/tiny-GGUF?blobs=true"))
                  .at("siblings"),
              shell::Json::array());
    Site beside("127.0.0.1", 0, reply(200, "beside"));
    EXPECT_EQ(read(fmt::format("http://127.0.0.1:{}/api/models", beside.port())),
              "error: Blocked: 127.0.0.1 points to this computer or a private network");
    EXPECT_EQ(beside.connections(), 0u);
    // Also shows that the query strings arrive unchanged, and that the refused fetch didn't end up
    // at the hub.
    EXPECT_EQ(hub.addresses(),
              (std::vector<std::string>{"/api/models?author=owner&limit=100",
                                        "/api/models/owner/tiny-GGUF?blobs=true"}));
}

// ---- the command's arguments --------------------------------------------------------------------

TEST(WebFetch, ReadsItsOptionsStrictly) {
    testing::TempFolder folder;
    shell::HeadlessApp app(folder.path());
    // The Runtime goes into the state before the WebConfig, which is built from a reference to it.
    auto& runtime = app.state().emplace<platform::Runtime>(1, 1);
    app.state().emplace<WebConfig>(runtime);
    auto answer_of = [&](shell::Json arguments) {
        // The answer comes through a callback, possibly on another thread, so the promise carries
        // it back and get() waits for it. The callback refers to the promise on this stack, which
        // is sound because the function can't return before the answer is set.
        std::promise<shell::Answer> promise;
        auto answered = promise.get_future();
        shell::Call call{
            "net_fetch", std::move(arguments), {}, shell::Responder([&](shell::Answer answer) {
                promise.set_value(answer);
            })};
        EXPECT_TRUE(commands::dispatch(app, call));
        auto answer = answered.get();
        // Folds both kinds of answer into one string: the bare message for an error, the dumped
        // JSON for a result.
        return std::holds_alternative<shell::ErrorText>(answer)
                   ? std::get<shell::ErrorText>(answer).text
                   : std::get<shell::Json>(answer).dump();
    };
    // A negative size, a fractional time, a header value that is no string, and options that are
    // no object. The address is a private one, so had the options been accepted, the reply would
    // be the "Blocked" message, which doesn't contain the word "options". Finding that word shows
    // that the arguments are rejected before the address is looked at.
    for (shell::Json options : {shell::Json{{"maxBytes", -1}}, shell::Json{{"timeoutMs", 1.5}},
                                shell::Json{{"headers", {{"X-A", 1}}}}, shell::Json("fast")}) {
        std::string answer = answer_of({{"url", "http://10.0.0.1/"}, {"options", options}});
        EXPECT_NE(answer.find("options"), std::string::npos) << options << ": " << answer;
    }
    // Absent and null options are the defaults; the guard then answers.
    for (shell::Json arguments :
         {shell::Json{{"url", "http://10.0.0.1/"}},
          shell::Json{{"url", "http://10.0.0.1/"}, {"options", nullptr}},
          shell::Json{{"url", "http://10.0.0.1/"}, {"options", {{"maxBytes", nullptr}}}}}) {
        EXPECT_EQ(answer_of(arguments),
                  "Blocked: 10.0.0.1 points to this computer or a private network");
    }
}

// ---- decoding -----------------------------------------------------------------------------------

TEST(WebDecode, ChoosesTheEncodingByHeaderSniffAndByteOrderMark) {
    // `bytes` and `text` own their data with a length, because several cases contain null bytes
    // that would end a C string.
    struct Case {
        std::string_view content_type;
        std::string bytes;
        std::string text;
    };
    // Six bytes: the two-byte mark FF FE, then "h" and "i" with a null after each. The explicit
    // length keeps the nulls.
    const std::string utf16le_hi("\xFF\xFEh\0i\0", 6);
    // Sources rank as byte-order mark, then header label, then a label found in HTML, then UTF-8.
    // For example, FF FE beats a header that says iso-8859-1 and yields "hi". The label after 2048
    // spaces lies beyond the part that is searched, so the C0 byte is read as UTF-8 and replaced.
    // A sequence cut off at the end, such as E2 82, gives one replacement character, not two. The
    // split literals keep "b" from being read as another hex digit of the escape before it.
    const Case cases[] = {
        // The header's label, looked up in the standard's table: ISO-8859-1 is windows-1252.
        {"text/html; charset=\"ISO-8859-1\"", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"text/plain;format=flowed; CharSet = \"\"koi8-r\"\" ", "\xF0\xD2\xC9",
         "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"text/html; charset=shift_jis", "\x82\xA0", "\xE3\x81\x82"},
        {"text/html; charset=gb2312", "\xC4\xE3", "\xE4\xBD\xA0"},
        {"text/html; charset=utf-16be", std::string("\0h\0i", 4), "hi"},
        {"text/html; charset=iso-2022-kr", "abc", "\xEF\xBF\xBD"},
        {"text/html; charset=x-user-defined", "a\x80", "a\xEF\x9E\x80"},
        // The first charset parameter decides, even when its label is unknown; then the sniff.
        {"text/html; charset=nonsense; charset=koi8-r", "<meta charset=windows-1251>\xC0",
         "<meta charset=windows-1251>\xD0\x90"},
        // The sniff: HTML only, quotes skipped, UTF-16 labels read as UTF-8.
        {"application/xhtml+xml", "<meta charset='windows-1251'>\xC0",
         "<meta charset='windows-1251'>\xD0\x90"},
        {"text/html", "<meta charset=\"utf-16\">caf\xC3\xA9",
         "<meta charset=\"utf-16\">caf\xC3\xA9"},
        {"application/json", "{\"charset=windows-1251\": \"\xC3\xA9\"}",
         "{\"charset=windows-1251\": \"\xC3\xA9\"}"},
        {"text/html", std::string(2048, ' ') + "charset=windows-1251\xC0",
         std::string(2048, ' ') + "charset=windows-1251\xEF\xBF\xBD"},
        {"", "plain \xC3\xA9", "plain \xC3\xA9"},
        // The byte-order mark wins over everything and is removed.
        {"text/html; charset=iso-8859-1", utf16le_hi, "hi"},
        {"text/plain; charset=windows-1252", "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
        {"text/plain", std::string("\xFE\xFF\0h", 4), "h"},
        // Malformed bytes become U+FFFD.
        {"text/plain",
         "a\xFF"
         "b\xE2\x82",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"},
        {"text/plain; charset=utf-16le", std::string("a\0\x00\xD8", 4), "a\xEF\xBF\xBD"},
    };
    // decode takes the bytes first and the content type second, the reverse of the order in the
    // table.
    for (const auto& test : cases)
        EXPECT_EQ(decode(test.bytes, test.content_type), test.text) << test.content_type;
}

}  // namespace
}  // namespace talvoria::web
