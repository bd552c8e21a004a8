/*
 * Runs the HTTP client against servers on real sockets in the same process and checks both what
 * goes over the wire and what the caller gets back. A typical test starts a server whose handler
 * plays a fixed part (answers, stalls, redirects, cuts the body), builds a Client through
 * make_client, sends or streams a Request, and compares the result with what the server saw.
 * Handlers run beside the test, so state that both sides touch sits behind a mutex, an atomic or a
 * Signal, and is declared before the server so that it outlives it. Failures are judged by their
 * FailureKind first, then by status or cause text where the kind alone would not tell the reason.
 */
#include "platform/http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/loopback_http.hpp"
#include "support/net_namespace.hpp"
#include "support/provider_stand_in.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::platform::http {
namespace {

namespace support = talvoria::testing;
using namespace std::chrono_literals;
using support::LoopbackServer;
using support::ProviderStandIn;
using support::ReceivedRequest;
using support::ServerConnection;

// Default options with some changed; designated initializers would have to name every field.
template <typename Change>
ClientOptions options_with(Change change) {
    ClientOptions options;
    // The callable has to take the options by reference; one that took them by value would change
    // a copy and the test would run with the defaults.
    change(options);
    return options;
}

// Throws when the client cannot be created, so tests can use the result without checking it; gtest
// reports the exception as a failure of the running test. A test that expects creation itself to
// fail has to call Client::create directly.
Client make_client(ClientOptions options = {}) {
    auto client = Client::create(std::move(options));
    if (!client)
        throw std::runtime_error(client.error().message);
    return std::move(client).value();
}

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

// True if at least one cause contains the word; a failure without causes gives false. Only the
// causes are lowered, not the word, so callers must pass it in lower case: "refused" matches a
// cause "Connection refused", while "Refused" could never match.
bool has_cause_with(const Failure& failure, std::string_view word) {
    return std::any_of(failure.causes.begin(), failure.causes.end(), [&](const std::string& cause) {
        std::string lowered = cause;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(), ::tolower);
        return lowered.find(word) != std::string::npos;
    });
}

// A one-shot signal from a server thread to the test.
struct Signal {
    // Must stay declared before the future, whose initializer asks this promise for it; members
    // are initialized in the order of their declaration.
    std::promise<void> promise;
    std::future<void> future = promise.get_future();
    std::once_flag once;

    // May be called more than once, as a server handler can run for several connections. A second
    // set_value on the same promise would throw inside the server's thread, so call_once lets only
    // the first call through. A wait that starts after the raise returns at once.
    void raise() {
        std::call_once(once, [this] { promise.set_value(); });
    }
    void wait() { future.wait(); }
};

TEST(HttpClient, SendsTheRequestAndReadsTheWholeBody) {
    ProviderStandIn server([](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(support::http_reply(201, "stored", {{"X-Answer", "yes"}}));
    });
    Client client =
        make_client(options_with([](ClientOptions& o) { o.user_agent = "Talvoria-test/1"; }));

    Request labelled = get(server.url("/submit?x=1"));
    labelled.method = "POST";
    labelled.body = R"({"a":1})";
    labelled.set_header("content-type", "text/plain");
    labelled.set_header("Content-Type", "application/json");  // replaces the one before
    auto response = client.send(labelled);
    // The text after << is evaluated only when the assertion fails, so error() is not asked of a
    // successful response. The same pattern is used throughout the tests.
    ASSERT_TRUE(response.ok()) << response.error().describe();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->header("x-answer").value_or(""), "yes");
    EXPECT_EQ(response->body, "stored");
    EXPECT_EQ(response->url, server.url("/submit?x=1"));

    // Sent through the same client as the request before, which also shows that the method, body
    // and headers of one request do not carry over into the next.
    Request unlabelled = get(server.url("/raw"));
    unlabelled.method = "PUT";
    unlabelled.body = "bytes";
    ASSERT_TRUE(client.send(unlabelled).ok());

    Request removal = get(server.url("/item/1"));
    removal.method = "DELETE";
    ASSERT_TRUE(client.send(removal).ok());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/submit?x=1");
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("user-agent"), "Talvoria-test/1");
    // No Expect header may be added on the client's own account: with one, a client may hold the
    // body back until the server sends an interim answer, and this server sends none.
    EXPECT_FALSE(requests[0].has_header("expect"));
    // A body the caller did not label is sent without a made-up content type.
    EXPECT_EQ(requests[1].method, "PUT");
    EXPECT_EQ(requests[1].body, "bytes");
    EXPECT_FALSE(requests[1].has_header("content-type"));
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(requests[2].body, "");
}

TEST(HttpClient, StreamsChunksInOrderAsTheyArrive) {
    const std::vector<std::string> chunks = {"one", "two", "three"};
    std::mutex mutex;
    std::condition_variable arrived;
    std::string received;
    // Turns true when a chunk was written but did not reach the client's handler in time. The
    // server then carries on instead of hanging, and the test fails on this flag at the end.
    bool sent_before_delivery = false;

    // Each chunk is sent only once the client has handed the one before to its handler, so the
    // transfer completes only if chunks are delivered as they arrive.
    LoopbackServer server([&](ServerConnection& connection) {
        if (!connection.read_request())
            return;
        connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        std::string expected;
        for (const std::string& chunk : chunks) {
            // A chunk is its size in hexadecimal, a line break, the bytes and another line break:
            // "three" goes out as "5\r\nthree\r\n". The size must match the bytes exactly or the
            // client could not find the next chunk.
            connection.write(fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk));
            expected += chunk;
            std::unique_lock lock(mutex);
            // The comparison is with everything sent so far, not with the last chunk, so it holds
            // however the client cuts the pieces: after the second round it waits for "onetwo".
            // Because the predicate is checked before waiting, a chunk delivered before this line
            // is reached is not missed.
            if (!arrived.wait_for(lock, 20s, [&] { return received == expected; }))
                sent_before_delivery = true;
        }
        connection.write("0\r\n\r\n");
    });

    std::vector<int> statuses;
    auto response = make_client().stream(get(server.url("/stream")),
                                         [&](const Response& head, std::string_view chunk) {
                                             // The same mutex as in the server's wait. Without it
                                             // the server could read the string while it grows, or
                                             // miss the notification between its check and its
                                             // sleep.
                                             std::lock_guard lock(mutex);
                                             statuses.push_back(head.status);
                                             received += chunk;
                                             arrived.notify_all();
                                             return Flow::Continue;
                                         });
    ASSERT_TRUE(response.ok()) << response.error().describe();
    EXPECT_EQ(response->status, 200);
    // Streamed bytes go to the handler alone; the returned response carries the head and how the
    // body ended.
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(response->body_end, BodyEnd::Complete);
    EXPECT_EQ(received, "onetwothree");
    EXPECT_FALSE(sent_before_delivery);
    // Needed beside the next check, since all_of is true for an empty list and would pass even if
    // the handler had never been called.
    EXPECT_FALSE(statuses.empty());
    EXPECT_TRUE(std::all_of(statuses.begin(), statuses.end(), [](int s) { return s == 200; }));
}

TEST(HttpClient, StopsWhenTheChunkHandlerSaysSo) {
    LoopbackServer server([](ServerConnection& connection) {
        if (!connection.read_request())
            return;
        connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        connection.wait_until_closed();  // the rest never comes
    });
    std::string received;
    auto response = make_client(options_with([](ClientOptions& o) {
                        // Long enough that a read timeout cannot be what ends the transfer
                        // quickly. If Flow::Stop were ignored, the client would sit on the silent
                        // connection until this limit and then report a failure.
                        o.read_timeout = 60s;
                    })).stream(get(server.url()), [&](const Response&, std::string_view chunk) {
        received += chunk;
        return Flow::Stop;
    });
    ASSERT_TRUE(response.ok()) << response.error().describe();
    // Stopping is a choice of the reader and not an error: the response is ok, and body_end is
    // what tells a caller that the body was not read to its end.
    EXPECT_EQ(response->body_end, BodyEnd::StoppedByReader);
    EXPECT_EQ(received, "first");
}

TEST(HttpClient, LimitsEndSilentTransfersAsTimeouts) {
    // Reads the request (if any arrives) and then says nothing more.
    LoopbackServer silent([](ServerConnection& connection) { connection.wait_until_closed(); });
    // Answers the head and one chunk, then says nothing more.
    LoopbackServer stalls([](ServerConnection& connection) {
        if (!connection.read_request())
            return;
        connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\npart\r\n");
        connection.wait_until_closed();
    });
    // An https address on a server that never answers the TLS handshake: the connection is
    // never set up, so the connect limit applies.
    const std::string never_handshakes = fmt::format("https://127.0.0.1:{}/", silent.port());

    // One limit and the failure it must lead to. The last field is the expected answer of
    // is_connect(), which depends on the kind reported and not on the phase the transfer was in.
    struct Case {
        const char* name;
        ClientOptions options;
        std::string url;
        FailureKind kind;
        bool while_connecting;
    };
    const Case cases[] = {
        {"read limit", options_with([](ClientOptions& o) { o.read_timeout = 300ms; }), silent.url(),
         FailureKind::ReadTimeout, false},
        {"connect limit", options_with([](ClientOptions& o) { o.connect_timeout = 300ms; }),
         never_handshakes, FailureKind::ConnectTimeout, true},
        {"whole-request limit", options_with([](ClientOptions& o) { o.total_timeout = 300ms; }),
         stalls.url(), FailureKind::TotalTimeout, false},
        {"whole-request limit while connecting", options_with([](ClientOptions& o) {
             // The connect limit is moved far out so that the whole-request limit is the one to
             // expire. Although the connection is still being set up at that moment, the result is
             // TotalTimeout and is_connect() is false, unlike in the connect limit case on the
             // same address.
             o.connect_timeout = 60s;
             o.total_timeout = 300ms;
         }),
         never_handshakes, FailureKind::TotalTimeout, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::string received;
        auto response = make_client(test.options)
                            .stream(get(test.url), [&](const Response&, std::string_view chunk) {
                                received += chunk;
                                return Flow::Continue;
                            });
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().kind, test.kind) << response.error().describe();
        EXPECT_TRUE(response.error().is_timeout());
        EXPECT_EQ(response.error().is_connect(), test.while_connecting);
        // Only this server sends body bytes before it falls silent. They must have reached the
        // handler even though the transfer as a whole fails, so callers of stream have to expect a
        // failure after they were given data.
        if (test.url == stalls.url()) {
            EXPECT_EQ(received, "part");
        }
    }
}

TEST(HttpClient, RefusedPortIsAConnectFailure) {
    auto response =
        make_client().send(get(fmt::format("http://127.0.0.1:{}/", support::closed_port())));
    ASSERT_FALSE(response.ok());
    const Failure& failure = response.error();
    EXPECT_EQ(failure.kind, FailureKind::Connect) << failure.describe();
    EXPECT_TRUE(failure.is_connect());
    EXPECT_FALSE(failure.is_timeout());
    EXPECT_TRUE(has_cause_with(failure, "refused")) << failure.describe();
    // No server answered, so there is no status to report; the field is empty and not zero.
    EXPECT_FALSE(failure.status.has_value());
}

TEST(HttpClient, AddressesThatCannotBeRequestedAreInvalidRequests) {
    // The list mixes text that is no address at all, an address without a host, schemes other than
    // http and https, and a host with a space in it. Each must be turned down for its form, which
    // is why the kind is InvalidRequest and not Connect.
    for (const char* url : {"", "not an address", "http://", "ftp://127.0.0.1/file",
                            "file:///etc/passwd", "http://exa mple.test/"}) {
        SCOPED_TRACE(url);
        auto response = make_client().send(get(url));
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().kind, FailureKind::InvalidRequest)
            << response.error().describe();
    }
}

// A header that carries a line break would become headers of its own on the wire; no such
// request may leave, whichever caller built it.
TEST(HttpClient, HeadersWithLineBreaksOrNulAreRefusedBeforeSending) {
    ProviderStandIn server([](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(support::http_reply(200, "ok"));
    });
    // Covers both line break characters, alone and together, and the NUL byte, in values as well
    // as in names. The strings with a NUL are built with an explicit length of 7, because building
    // them from the bare literal would stop at the NUL and leave the harmless "abc" and "X-Na".
    const struct {
        std::string name;
        std::string value;
    } cases[] = {
        {"Authorization", "Bearer abc\r\nX-Injected: yes"},
        {"Authorization", "Bearer abc\nX-Injected: yes"},
        {"Authorization", "Bearer abc\rX-Injected: yes"},
        {"X-Token", std::string("abc\0def", 7)},
        {"X-Name\r\nX-Injected", "yes"},
        {std::string("X-Na\0me", 7), "yes"},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.name + ": " + bad.value);
        Request request = get(server.url("/"));
        // Put straight into the list and not through set_header, so the refusal has to come from
        // send itself and holds for requests assembled either way.
        request.headers.push_back(Header{bad.name, bad.value});
        auto sent = make_client().send(request);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().kind, FailureKind::InvalidRequest) << sent.error().describe();
        EXPECT_EQ(sent.error().describe().find("abc"), std::string::npos)
            << "the value stays out of the logs";
    }
    // Counts for all the cases above: the refusals came before anything was sent, not after the
    // server had already seen the request. The later count of one is then the ordinary request
    // alone.
    EXPECT_TRUE(server.requests().empty());

    // A value with inner spaces and tabs is an ordinary header.
    Request ordinary = get(server.url("/"));
    ordinary.set_header("X-Token", "a\tb c");
    ASSERT_TRUE(make_client().send(ordinary).ok());
    ASSERT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, RedirectIsReturnedAsItIsWhenNotFollowed) {
    ProviderStandIn server([](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(support::http_reply(302, "moved", {{"Location", "/elsewhere"}}));
    });
    auto response = make_client(options_with([](ClientOptions& o) {
                        o.redirects = RedirectPolicy::none();
                    })).send(get(server.url("/start")));
    // With redirects switched off, a 302 is a normal answer: status, Location and body reach the
    // caller unchanged, and the single recorded request shows that the client did not go to the
    // new address.
    ASSERT_TRUE(response.ok()) << response.error().describe();
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("location").value_or(""), "/elsewhere");
    EXPECT_EQ(response->body, "moved");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, FollowedRedirectsRewriteTheMethodAndKeepCredentialsAtHome) {
    // Declared before the other server, whose handler holds a reference to it. The two listen on
    // different ports, and a different port makes a different origin, which is what the credential
    // checks at the end rest on.
    ProviderStandIn elsewhere([](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(support::http_reply(200, "landed"));
    });
    ProviderStandIn home([&](const ReceivedRequest& request, ServerConnection& connection) {
        if (request.target == "/start")
            connection.write(support::http_reply(307, "", {{"Location", "/same"}}));
        else
            connection.write(
                support::http_reply(303, "", {{"Location", elsewhere.url("/landing")}}));
    });

    // The route is /start, then /same on the same server by a 307, then /landing on the other
    // server by a 303. The check is called once for each hop with the resolved address, so the
    // relative "/same" arrives in full, and the starting address is not passed to it.
    std::vector<std::string> checked;
    Client client = make_client(options_with([&](ClientOptions& o) {
        o.redirects = RedirectPolicy::follow([&](std::string_view next) {
            checked.emplace_back(next);
            // A successful result with no pins lets the hop go ahead without binding its host to
            // an address; an error here would end the transfer.
            return talvoria::Result<std::vector<Pin>>(std::vector<Pin>{});
        });
    }));
    Request request = get(home.url("/start"));
    request.method = "POST";
    request.body = "payload";
    request.set_header("Content-Type", "text/plain");
    // Marked as sensitive, like X-Session below. X-Session is not a standard credential header, so
    // its absence at the other origin shows that the mark also covers names the client could not
    // know.
    request.set_header("Authorization", "Bearer secret", Sensitive::Yes);
    request.set_header("X-Session", "also secret", Sensitive::Yes);
    auto response = client.send(request);
    ASSERT_TRUE(response.ok()) << response.error().describe();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "landed");
    EXPECT_EQ(response->url, elsewhere.url("/landing"));
    EXPECT_EQ(checked, (std::vector<std::string>{home.url("/same"), elsewhere.url("/landing")}));

    auto at_home = home.requests();
    ASSERT_EQ(at_home.size(), 2u);
    // 307 keeps the method, the body and, on the same origin, the credentials.
    EXPECT_EQ(at_home[1].method, "POST");
    EXPECT_EQ(at_home[1].body, "payload");
    EXPECT_EQ(at_home[1].header("authorization"), "Bearer secret");
    // 303 turns the request into a GET without body, and another origin gets no credentials.
    auto away = elsewhere.requests();
    ASSERT_EQ(away.size(), 1u);
    EXPECT_EQ(away[0].method, "GET");
    EXPECT_EQ(away[0].body, "");
    EXPECT_FALSE(away[0].has_header("content-type"));
    EXPECT_FALSE(away[0].has_header("authorization"));
    EXPECT_FALSE(away[0].has_header("x-session"));
}

TEST(HttpClient, RefusedOrEndlessRedirectsFail) {
    ProviderStandIn target([](const ReceivedRequest&, ServerConnection& connection) {
        connection.write(support::http_reply(200, "secret"));
    });
    LoopbackServer refuses([&](ServerConnection& connection) {
        if (connection.read_request())
            connection.write(support::http_reply(302, "", {{"Location", target.url("/secret")}}));
    });
    LoopbackServer loops([&](ServerConnection& connection) {
        if (connection.read_request())
            connection.write(support::http_reply(301, "", {{"Location", "/again"}}));
    });
    LoopbackServer nowhere([&](ServerConnection& connection) {
        if (connection.read_request())
            connection.write(support::http_reply(302, "", {{"Location", "ftp://127.0.0.1/file"}}));
    });
    // Plays a caller's own rule for hops: an address containing "/secret" is refused with a
    // message, and other addresses pass without pins. The message has to come back among the
    // causes of the failure, so the user can see why the hop was refused.
    RedirectCheck no_secrets = [](std::string_view next) -> talvoria::Result<std::vector<Pin>> {
        if (next.find("/secret") != std::string_view::npos)
            return Error("that address is not allowed");
        return std::vector<Pin>{};
    };

    // One kind of redirect that must not be completed. The cause is a part of the expected text in
    // lower case, as has_cause_with needs it, and the status is that of the redirecting answer,
    // since the next address gave none.
    struct Case {
        const char* name;
        std::string url;
        RedirectPolicy policy;
        std::string cause;
        int status;
    };
    const Case cases[] = {
        {"refused hop", refuses.url(), RedirectPolicy::follow(no_secrets),
         "that address is not allowed", 302},
        {"endless", loops.url(), RedirectPolicy::follow({}, 3), "too many redirects", 301},
        {"not a web address", nowhere.url(), RedirectPolicy::follow(),
         "not an http or https address", 302},
    };
    // The endless case uses a limit of 3 on a server that sends each request on to "/again" on
    // itself, so only the count can end it. The third case has no check of its own and is stopped
    // by the ftp scheme of the new address.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto response = make_client(options_with([&](ClientOptions& o) {
                            o.redirects = test.policy;
                        })).send(get(test.url));
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().kind, FailureKind::Redirect) << response.error().describe();
        EXPECT_TRUE(has_cause_with(response.error(), test.cause)) << response.error().describe();
        EXPECT_EQ(response.error().status, test.status);
    }
    // The refused address belongs to a server that is running and would have answered 200. That it
    // saw no request shows that the check is asked before the hop is made.
    EXPECT_TRUE(target.requests().empty());
}

TEST(HttpClient, PinnedHostsConnectToTheCheckedAddress) {
    // The handler needs the server's own port to write the Location, but the port is known only
    // once the server has been built, and the handler is given to it at that moment. The value is
    // filled in before the first request goes out; it is atomic because the handler runs on
    // another thread.
    std::atomic<std::uint16_t> server_port{0};
    ProviderStandIn server([&](const ReceivedRequest& request, ServerConnection& connection) {
        if (request.target == "/hop")
            connection.write(support::http_reply(
                302, "",
                {{"Location", fmt::format("http://next-hop.test:{}/end", server_port.load())}}));
        else
            connection.write(support::http_reply(200, "reached"));
    });
    const std::uint16_t port = server.port();
    server_port = port;

    // The request names a host no resolver knows; the pin alone sends it to the server.
    Request request = get(fmt::format("http://some-name.test:{}/direct", port));
    request.pins.push_back(Pin{"some-name.test", port, "127.0.0.1"});
    auto direct = make_client().send(request);
    ASSERT_TRUE(direct.ok()) << direct.error().describe();
    EXPECT_EQ(direct->body, "reached");

    // A redirect check pins the next host to the address it checked.
    Client client = make_client(options_with([&](ClientOptions& o) {
        o.redirects = RedirectPolicy::follow([&](std::string_view) {
            return talvoria::Result<std::vector<Pin>>(
                std::vector<Pin>{{"next-hop.test", port, "127.0.0.1"}});
        });
    }));
    // The pin on the request covers only the first host. The second host, next-hop.test, gets its
    // pin from the redirect check, and without that pin the name would have to be resolved and the
    // hop would fail.
    Request hop = get(fmt::format("http://some-name.test:{}/hop", port));
    hop.pins.push_back(Pin{"some-name.test", port, "127.0.0.1"});
    auto followed = client.send(hop);
    ASSERT_TRUE(followed.ok()) << followed.error().describe();
    EXPECT_EQ(followed->body, "reached");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("host"), fmt::format("some-name.test:{}", port));
    EXPECT_EQ(requests[2].header("host"), fmt::format("next-hop.test:{}", port));
}

TEST(HttpClient, PinnedHostsBypassAProxy) {
    LoopbackServer server([](ServerConnection& connection) {
        if (connection.read_request())
            connection.write(support::http_reply(200, "direct"));
    });
    // A proxy would resolve the pinned name itself; this one does not even listen.
    support::ScopedVariable proxy("http_proxy",
                                  fmt::format("http://127.0.0.1:{}", support::closed_port()));
    Client client = make_client();

    Request pinned = get(fmt::format("http://checked.test:{}/", server.port()));
    pinned.pins.push_back(Pin{"checked.test", server.port(), "127.0.0.1"});
    auto direct = client.send(pinned);
    ASSERT_TRUE(direct.ok()) << direct.error().describe();
    EXPECT_EQ(direct->body, "direct");

    // Without a pin the proxy is used, and fails.
    auto proxied = client.send(get(server.url()));
    ASSERT_FALSE(proxied.ok());
    EXPECT_EQ(proxied.error().kind, FailureKind::Connect) << proxied.error().describe();
}

TEST(HttpClient, TlsIsVerifiedUnlessTheTestAuthorityIsTrusted) {
    support::TempFolder folder;
    support::TestCertificates certificates = support::make_test_certificates(folder.path());
    LoopbackServer server(
        [](ServerConnection& connection) {
            if (connection.read_request())
                connection.write(support::http_reply(200, "secure"));
        },
        certificates.server);

    // The server's certificate comes from an authority made for this test, which no system store
    // knows. The failure is of kind Tls and still counts as a connect failure, because the
    // handshake ends before a request can be sent.
    auto unverified = make_client().send(get(server.url()));
    ASSERT_FALSE(unverified.ok());
    EXPECT_EQ(unverified.error().kind, FailureKind::Tls) << unverified.error().describe();
    EXPECT_TRUE(unverified.error().is_connect());
    EXPECT_TRUE(has_cause_with(unverified.error(), "certificate")) << unverified.error().describe();

    auto trusted = make_client(options_with([&](ClientOptions& o) {
                       o.extra_ca_file = certificates.authority_file.string();
                   })).send(get(server.url()));
    ASSERT_TRUE(trusted.ok()) << trusted.error().describe();
    EXPECT_EQ(trusted->body, "secure");

    // Uses Client::create directly, as make_client would throw. A CA file that is not there must
    // fail at creation and name the path, and not show up later as a certificate error on the
    // first request.
    auto missing = Client::create(options_with(
        [&](ClientOptions& o) { o.extra_ca_file = (folder.path() / "missing.pem").string(); }));
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("missing.pem"), std::string::npos);
}

TEST(HttpClient, BodyCutMidwayIsABodyFailureAfterThePartArrived) {
    // Promises 100 bytes, sends 40 and ends the connection, so the missing 60 are evident from the
    // declared length.
    LoopbackServer with_length([](ServerConnection& connection) {
        if (!connection.read_request())
            return;
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x'));
    });
    LoopbackServer chunked([](ServerConnection& connection) {
        if (!connection.read_request())
            return;
        // The size line "28" is hexadecimal for 40, so the chunk itself is whole. What is missing
        // is the closing chunk of size zero, and without it the client must not take the end of
        // the connection for the end of the body.
        connection.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n" +
                         std::string(40, 'x') + "\r\n");
    });
    for (const LoopbackServer* server : {&with_length, &chunked}) {
        SCOPED_TRACE(server->url());
        std::string received;
        auto response =
            make_client().stream(get(server->url()), [&](const Response&, std::string_view chunk) {
                received += chunk;
                return Flow::Continue;
            });
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().kind, FailureKind::Body) << response.error().describe();
        EXPECT_FALSE(response.error().is_connect());
        // The head had arrived before the cut, so the failure carries its status. A caller can
        // thus see 200 on a failed transfer and must go by ok(), not by the status.
        EXPECT_EQ(response.error().status, 200);
        EXPECT_EQ(received, std::string(40, 'x'));
    }
}

TEST(HttpClient, CancelEndsAWaitingTransfer) {
    Signal request_arrived;
    LoopbackServer answers_nothing([&](ServerConnection& connection) {
        if (connection.read_request())
            request_arrived.raise();
        connection.wait_until_closed();
    });
    Signal connection_accepted;
    LoopbackServer never_handshakes([&](ServerConnection& connection) {
        connection_accepted.raise();
        connection.wait_until_closed();
    });

    // Each case names the signal that shows its transfer has reached the point to be cancelled:
    // the request read by the server, or the connection accepted while the TLS handshake goes
    // unanswered.
    struct Case {
        const char* name;
        std::string url;
        Signal* waiting;
    };
    const Case cases[] = {
        {"waiting for the answer", answers_nothing.url(), &request_arrived},
        {"waiting on the connection", fmt::format("https://127.0.0.1:{}/", never_handshakes.port()),
         &connection_accepted},
    };
    // The limits are long: without the cancel these transfers would end as timeouts, not as
    // cancelled ones.
    Client client = make_client(options_with([](ClientOptions& o) {
        o.connect_timeout = 120s;
        o.read_timeout = 120s;
    }));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        CancelToken cancel;
        // Runs on a thread of its own because send blocks until the transfer ends. The token is
        // declared before the future, whose destructor waits for that thread, so the token is
        // still there for as long as send may use it.
        auto transfer =
            std::async(std::launch::async, [&] { return client.send(get(test.url), cancel); });
        // Without this wait the cancel could come before the transfer has begun, and the test
        // would cover only the early cancel that is checked separately below.
        test.waiting->wait();
        cancel.cancel();
        auto response = transfer.get();
        ASSERT_FALSE(response.ok());
        EXPECT_EQ(response.error().kind, FailureKind::Cancelled) << response.error().describe();
    }

    // A token cancelled before the call must end the request as well, with the same kind.
    // Otherwise a cancel that comes just before send would be lost and the transfer would wait for
    // the long read limit.
    CancelToken early;
    early.cancel();
    auto response = client.send(get(answers_nothing.url()), early);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, FailureKind::Cancelled);
}

TEST(HttpClient, RunsOnTheBlockingPoolForATask) {
    LoopbackServer server([](ServerConnection& connection) {
        if (connection.read_request())
            connection.write(support::http_reply(200, "from a task"));
    });
    Runtime runtime(1, 1);
    std::promise<std::string> outcome;
    // The coroutine takes what it uses as parameters: a capturing lambda would be gone before
    // the coroutine resumes. The client is made in a statement of its own because g++ 12
    // mishandles temporaries (here a default argument) inside a co_await expression.
    auto fetch = [](Runtime& runtime, std::string url,
                    std::promise<std::string>& outcome) -> Task<void> {
        Client client = make_client();
        auto response = co_await send_async(runtime, std::move(client), get(url));
        // The promise is fulfilled on failure too, with the description of the error. The waiting
        // test then gets a text that does not match and prints it, instead of blocking forever.
        outcome.set_value(response.ok() ? response->body : response.error().describe());
    };
    runtime.spawn(fetch(runtime, server.url(), outcome));
    EXPECT_EQ(outcome.get_future().get(), "from a task");
}

// ---- bounds on the body ------------------------------------------------------------------------

// A server that answers every request with `body_size` bytes of body in pieces of 64 KiB, under
// its declared length or chunked without one, and counts what it managed to write before the
// client went away.
class BodyServer {
public:
    enum class Framing { Declared, Chunked };

    // The arguments are copied into the handler because it runs long after the constructor has
    // returned; the counter is reached through this. The declared length and the real body size
    // are separate, so the head may promise something other than what is sent.
    BodyServer(int status, Framing framing, std::uint64_t declared, std::uint64_t body_size)
        : m_server([=, this](const ReceivedRequest&, ServerConnection& connection) {
              std::string head = fmt::format("HTTP/1.1 {} X\r\nConnection: close\r\n", status);
              head += framing == Framing::Declared
                          ? fmt::format("Content-Length: {}\r\n\r\n", declared)
                          : std::string("Transfer-Encoding: chunked\r\n\r\n");
              if (!connection.write(head))
                  return;
              const std::string piece(64 * 1024, 'x');
              for (std::uint64_t sent = 0; sent < body_size;) {
                  // The last piece is whatever is left: a body of 600 bytes goes out as one piece
                  // of 600, framed as "258" in hexadecimal when chunked. The type is spelled out
                  // because std::min needs both arguments to be of one type.
                  const std::size_t size = std::min<std::uint64_t>(piece.size(), body_size - sent);
                  std::string_view part(piece.data(), size);
                  const bool written =
                      framing == Framing::Declared
                          ? connection.write(part)
                          : connection.write(fmt::format("{:x}\r\n{}\r\n", size, part));
                  // A failed write is the sign that the client has closed the connection. Leaving
                  // here keeps the counter at what was written up to then, which is how the test
                  // sees that a refused body stopped early.
                  if (!written)
                      return;
                  sent += size;
                  // Counts body bytes only, without the head and the chunk size lines, so it can
                  // be compared with a bound on the body.
                  m_written += size;
              }
              if (framing == Framing::Chunked)
                  connection.write("0\r\n\r\n");
          }) {}

    std::string url() const { return m_server.url("/record"); }
    std::uint64_t written() const { return m_written.load(); }

private:
    // Declared before the server so that it exists before a handler can count and is destroyed
    // only after the server is gone.
    std::atomic<std::uint64_t> m_written{0};
    ProviderStandIn m_server;
};

// Every answer read whole, and every download, is held to its bound as it arrives: a declared
// length past the bound is refused before any body is read, and a body without a declared length
// is refused once it passes the bound, the server's writing stopping soon after (the sockets'
// buffers hold a little more). A download of an expected size is refused when it declares, sends
// or ends at another size; the expected size holds only for a successful answer.
TEST(HttpClient, BodiesAreHeldToTheirBoundAsTheyArrive) {
    using Framing = BodyServer::Framing;
    // 512 MiB, far above the bounds in the cases. The case without max_body works only while
    // k_default_max_body is smaller than this; with a larger default the body would fit and no
    // failure would come.
    constexpr std::uint64_t k_huge = 512ull << 20;  // what the server would send if let
    // One answer and the limits set on its request. An empty max_body leaves the client's default
    // in force, an empty failure means the transfer must succeed, and declared plays no part for
    // chunked answers, which give 0 there.
    struct Case {
        std::string_view name;
        int status;
        Framing framing;
        std::uint64_t declared;
        std::uint64_t body_size;
        std::optional<std::uint64_t> max_body;
        std::optional<std::uint64_t> expected_size;
        bool streamed;
        std::optional<FailureKind> failure;
    };
    const Case cases[] = {
        {"declared past the bound",
         200,
         Framing::Declared,
         k_huge,
         k_huge,
         64 << 10,
         {},
         false,
         FailureKind::TooLarge},
        {"chunked past the bound",
         200,
         Framing::Chunked,
         0,
         k_huge,
         64 << 10,
         {},
         false,
         FailureKind::TooLarge},
        {"chunked past the default bound",
         200,
         Framing::Chunked,
         0,
         k_huge,
         {},
         {},
         false,
         FailureKind::TooLarge},
        {"an error page past the bound",
         500,
         Framing::Chunked,
         0,
         k_huge,
         64 << 10,
         {},
         false,
         FailureKind::TooLarge},
        {"exactly the bound", 200, Framing::Declared, 1000, 1000, 1000, {}, false, {}},
        {"a stream past its bound",
         200,
         Framing::Chunked,
         0,
         k_huge,
         1 << 20,
         {},
         true,
         FailureKind::TooLarge},
        {"a download declaring more than expected",
         200,
         Framing::Declared,
         2000,
         2000,
         {},
         1000,
         true,
         FailureKind::WrongSize},
        {"a download declaring less than expected",
         200,
         Framing::Declared,
         600,
         600,
         {},
         1000,
         true,
         FailureKind::WrongSize},
        {"a download sending more than expected",
         200,
         Framing::Chunked,
         0,
         k_huge,
         {},
         1000,
         true,
         FailureKind::WrongSize},
        {"a download ending short",
         200,
         Framing::Chunked,
         0,
         600,
         {},
         1000,
         true,
         FailureKind::WrongSize},
        {"a download of the expected size", 200, Framing::Chunked, 0, 1000, {}, 1000, true, {}},
        {"a refusal of a download", 404, Framing::Declared, 20, 20, {}, 1000, true, {}},
    };
    Client client = make_client();
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        BodyServer server(test.status, test.framing, test.declared, test.body_size);
        Request request = get(server.url());
        request.max_body = test.max_body;
        request.expected_size = test.expected_size;
        std::uint64_t handed_over = 0;
        auto on_chunk = [&](const Response&, std::string_view chunk) {
            handed_over += chunk.size();
            return Flow::Continue;
        };
        auto answer = test.streamed ? client.stream(request, on_chunk) : client.send(request);
        // The limit in force for this case: the expected size if there is one, then the request's
        // own bound, then the default. A download expecting 1000 bytes is therefore held to 1000
        // and not to the default.
        const std::uint64_t bound =
            test.expected_size.value_or(test.max_body.value_or(k_default_max_body));
        if (!test.failure) {
            ASSERT_TRUE(answer.ok()) << answer.error().describe();
            // A streamed body is counted by the handler and a sent one is read from the response.
            // For the 404 case 20 bytes arrive although 1000 were expected, and that is right, as
            // an error page is not the download.
            EXPECT_EQ(test.streamed ? handed_over : answer->body.size(), test.body_size);
            continue;
        }
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().kind, *test.failure) << answer.error().describe();
        EXPECT_LE(handed_over, bound);
        // A length over the bound is known from the head alone, so no byte may reach the handler:
        // 2000 declared against 1000 expected gives 0. The case declaring 600 is not checked here,
        // as 600 is under the bound, and the line above covers it.
        if (test.framing == Framing::Declared && test.declared > bound)
            EXPECT_EQ(handed_over, 0u);
        // Allows 32 MiB for what sits in buffers between the two sides. With a bound of 64 KiB the
        // server may have written a little over 32 MiB, against the 512 MiB it would send if the
        // client kept reading.
        EXPECT_LT(server.written(), bound + (32ull << 20));
    }
}

// ---- where addresses chosen by others may lead
// ---------------------------------------------------

// A site in the test namespace that counts the requests it is asked and answers each with
// `answer`'s reply for the request's target.
class CountingSite {
public:
    CountingSite(std::string address, std::uint16_t port,
                 std::function<std::string(const ReceivedRequest&)> answer)
        : m_server(
              [this, answer](ServerConnection& connection) {
                  // Serves one request after another on the same connection until there are no
                  // more, so the count is of requests and not of connections.
                  while (auto request = connection.read_request()) {
                      // Counted before the answer is written, so by the time the client has its
                      // answer the request is already in the number the test reads.
                      ++m_asked;
                      if (!connection.write(answer(*request)))
                          return;
                  }
              },
              nullptr, support::ListenOn{std::move(address), port}) {}

    int asked() const { return m_asked.load(); }
    std::uint16_t port() const { return m_server.port(); }

private:
    // Declared before the server for the same reason as in BodyServer: its handler counts here for
    // as long as it runs.
    std::atomic<int> m_asked{0};
    LoopbackServer m_server;
};

// A public site's redirect, or an address another party chose, never reaches a private address,
// whether it is written as one, is a name for one, or hides one in an IPv6 form; the user's own
// address on their network is reached as before, as are its redirects within that network.
TEST(HttpClient, AddressesChosenByOthersReachOnlyPublicAddresses) {
    TALVORIA_IN_NET_NAMESPACE(support::k_test_hosts);
    CountingSite inside("10.0.0.5", 8080, [](const ReceivedRequest& request) {
        if (request.target == "/hop")
            return support::http_reply(302, "", {{"Location", "http://10.0.0.5:8080/secret"}});
        return support::http_reply(200, "secret");
    });
    CountingSite outside("192.0.2.10", 80, [](const ReceivedRequest& request) {
        // "/to?<address>" redirects to the address after the question mark.
        const auto mark = request.target.find('?');
        if (mark != std::string::npos)
            return support::http_reply(302, "", {{"Location", request.target.substr(mark + 1)}});
        return support::http_reply(200, "public");
    });
    Client client = make_client();
    const std::string private_places[] = {
        "http://10.0.0.5:8080/secret",          "http://private.test:8080/secret",
        "http://mixed.test:8080/secret",        "http://169.254.169.254/latest/meta-data/",
        "http://[::ffff:10.0.0.5]:8080/secret", "http://[::ffff:a00:5]:8080/secret",
        "http://167772165:8080/secret",         "http://127.0.0.1:8080/secret",
        "http://[fd00::5]:8080/secret",         "http://[fe80::1]:8080/secret",
    };
    for (const std::string& place : private_places) {
        SCOPED_TRACE(place);
        // Two ways to the same place. Here the request itself is ordinary and the public site's
        // redirect brings the restriction; below, the place is asked for directly with the
        // restriction set by the caller. Both must end as Blocked.
        auto redirected = client.send(get("http://public.test/to?" + place));
        ASSERT_FALSE(redirected.ok());
        EXPECT_EQ(redirected.error().kind, FailureKind::Blocked) << redirected.error().describe();
        EXPECT_TRUE(has_cause_with(redirected.error(), "blocked: ") ||
                    has_cause_with(redirected.error(), "couldn't find"))
            << redirected.error().describe();

        Request chosen = get(place);
        chosen.reach = Reach::PublicOnly;
        auto refused = client.send(chosen);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, FailureKind::Blocked) << refused.error().describe();
    }
    // Several of the places lead to this site, which would have answered them. The count of zero
    // shows that they were refused before a request was sent and not after an answer came back.
    EXPECT_EQ(inside.asked(), 0);

    // A public address chosen by others is reached, and its answer lends its links the same rule.
    Request chosen = get("http://public.test/page");
    chosen.reach = Reach::PublicOnly;
    auto reached = client.send(chosen);
    ASSERT_TRUE(reached.ok()) << reached.error().describe();
    EXPECT_EQ(reached->body, "public");
    // Links found in an answer go on under the rule the answer was fetched with, so a page fetched
    // under PublicOnly cannot lead a later request to a private address. The user's own server
    // below gives AsGiven instead.
    EXPECT_EQ(reach_of_links(*reached), Reach::PublicOnly);

    // The user's own server on their network, and its redirect within it.
    auto own = client.send(get("http://10.0.0.5:8080/hop"));
    ASSERT_TRUE(own.ok()) << own.error().describe();
    EXPECT_EQ(own->body, "secret");
    EXPECT_EQ(reach_of_links(*own), Reach::AsGiven);
    // The two are /hop and the /secret it redirects to; the count was still zero after the refused
    // places.
    EXPECT_EQ(inside.asked(), 2);
}

}  // namespace
}  // namespace talvoria::platform::http

namespace talvoria::platform::http {
namespace {

// The environment's proxy on a private address, as an office proxy is, answering in the place of
// the sites it reaches. Its address says nothing of where a hop led: a public site's redirect
// through it must still lead to a public address, and goes on through the proxy; the user's own
// addresses and their redirects within their network are reached as before.
TEST(HttpClient, AHopThroughAProxyIsJudgedByItsOwnHost) {
    TALVORIA_IN_NET_NAMESPACE(support::k_test_hosts);
    std::mutex mutex;
    std::vector<std::string> asked;
    // Port 0 lets the system choose a free port, which is read back for the variable below. A
    // client sends a proxy the whole address as the request's target, so the handler can compare
    // full addresses and answer for hosts it never contacts.
    CountingSite proxy("127.0.0.1", 0, [&](const ReceivedRequest& request) {
        std::lock_guard lock(mutex);
        asked.push_back(request.target);
        if (request.target == "http://public.test/to-private")
            return support::http_reply(302, "", {{"Location", "http://private.test:8080/secret"}});
        if (request.target == "http://public.test/to-public")
            return support::http_reply(302, "", {{"Location", "http://other.test/"}});
        if (request.target == "http://private.test:8080/hop")
            return support::http_reply(302, "", {{"Location", "http://10.0.0.5:8080/secret"}});
        return support::http_reply(200, "answered for " + request.target);
    });
    support::ScopedVariable variable("http_proxy",
                                     fmt::format("http://127.0.0.1:{}", proxy.port()));
    Client client = make_client();

    // The addresses in asked are those the proxy must have seen, in order. For the refused hop
    // that is only the first one: the private address must not even be handed to the proxy, which
    // would otherwise fetch it on the client's behalf.
    struct Case {
        std::string url;
        std::optional<std::string> body;  // nothing: refused
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases{
        {"http://public.test/to-private", std::nullopt, {"http://public.test/to-private"}},
        {"http://public.test/to-public",
         "answered for http://other.test/",
         {"http://public.test/to-public", "http://other.test/"}},
        {"http://private.test:8080/hop",
         "answered for http://10.0.0.5:8080/secret",
         {"http://private.test:8080/hop", "http://10.0.0.5:8080/secret"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.url);
        {
            // Held only within these braces. The proxy's handler takes the same mutex, so keeping
            // it during send would leave the handler waiting for the test and the test waiting for
            // the answer.
            std::lock_guard lock(mutex);
            asked.clear();
        }
        auto answer = client.send(get(test.url));
        if (test.body) {
            ASSERT_TRUE(answer.ok()) << answer.error().describe();
            EXPECT_EQ(answer->body, *test.body);
        } else {
            ASSERT_FALSE(answer.ok());
            EXPECT_EQ(answer.error().kind, FailureKind::Blocked) << answer.error().describe();
        }
        std::lock_guard lock(mutex);
        // Compares order as well as content. It also shows that the allowed hops went through the
        // proxy again, since a hop made directly would be missing from the list.
        EXPECT_EQ(asked, test.asked);
    }
}

}  // namespace
}  // namespace talvoria::platform::http
