/*
 * Checks the sentence net_error makes from a caller's prefix and a Failure. The first test
 * provokes real failures by pointing an http client at loopback servers that stay silent, hang up,
 * redirect or cut an answer short; the second builds Failure values by hand to reach kinds and
 * causes that those servers don't give. Both walk a table of cases and compare the whole string
 * with the prefix plus one of the suffix constants, so a change of wording in net_error has to be
 * made here too.
 */
#include "core/net_error.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "support/loopback_http.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::web {
namespace {

namespace http = platform::http;
namespace support = talvoria::testing;
using namespace std::chrono_literals;
using http::Failure;
using http::FailureKind;
using support::LoopbackServer;
using support::ServerConnection;

// The suffixes start with their own punctuation because they are joined straight onto the prefix:
// "Couldn't reach GitHub" and this one give "Couldn't reach GitHub: it took too long to
// answer...".
const std::string k_timeout =
    ": it took too long to answer. Try again; if it keeps happening, check the connection (or "
    "the server's address).";
const std::string k_invalid = ": the address isn't valid.";
const std::string k_line_break =
    ": a token or header to send with it holds a line break, so nothing was sent.";
const std::string k_redirects = ": the site keeps redirecting.";
const std::string k_certificate = ": the site's security certificate couldn't be checked.";
const std::string k_refused = ": the server refused the connection (is it running?).";
const std::string k_interrupted = ": the connection was interrupted. Try again.";
const std::string k_check_connection = ". Check your internet connection and try again.";
const std::string k_later = ". Try again in a moment.";

template <typename Change>
http::Client client_with(Change change) {
    http::ClientOptions options;
    change(options);
    return http::Client::create(std::move(options)).value();
}

http::Request get(std::string url) {
    http::Request request;
    request.url = std::move(url);
    return request;
}

// Throws when a response arrives, since there is then no Failure to return and the ASSERT macros
// can't be used in a function that returns a value. GoogleTest reports the exception as a failed
// test, and the cases after it don't run.
Failure failure_of(const http::Client& client, const http::Request& request) {
    auto response = client.send(request);
    if (response.ok())
        throw std::runtime_error("the request was expected to fail");
    return response.error();
}

TEST(NetError, ExplainsRealFailures) {
    // Holds connections open without sending a byte. Two cases share it: a plain request that runs
    // into the read limit, and an https request whose handshake gets no reply.
    LoopbackServer silent([](ServerConnection& connection) { connection.wait_until_closed(); });
    LoopbackServer hangs_up([](ServerConnection& connection) { (void)connection.read_request(); });
    // Announces 10 bytes and sends the 4 of "half", so the client is still owed 6 when the
    // connection ends.
    LoopbackServer cuts_body([](ServerConnection& connection) {
        if (connection.read_request())
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf");
    });
    // The Location leads back to this same server, which answers 302 again, so a client that
    // follows it never reaches a final page.
    LoopbackServer redirects([](ServerConnection& connection) {
        if (connection.read_request())
            connection.write(support::http_reply(302, "", {{"Location", "/next"}}));
    });
    LoopbackServer fails([](ServerConnection& connection) {
        if (connection.read_request())
            connection.write(support::http_reply(500, "broken"));
    });
    support::TempFolder folder;
    LoopbackServer unknown_issuer(
        [](ServerConnection& connection) {
            if (connection.read_request())
                connection.write(support::http_reply(200));
        },
        support::make_test_certificates(folder.path()).server);

    // The address names "ssl" and "tls", but only the causes are searched, so a server that
    // hangs up without answering is still a failure to send.
    http::Request ssl_named = get(fmt::format("http://ssl.tls.test:{}/", hangs_up.port()));
    ssl_named.pins.push_back({"ssl.tls.test", hangs_up.port(), "127.0.0.1"});

    // fail is a function so that the request goes out inside the loop, under its own SCOPED_TRACE,
    // and not while the table is being built. The lambdas use the servers above by reference, so
    // the servers must outlive the loop.
    struct Case {
        const char* name;
        std::function<Failure()> fail;
        std::string prefix;
        std::string expected_suffix;
    };
    const Case cases[] = {
        {"nothing listens",
         [] {
             return failure_of(client_with([](auto&) {}),
                               get(fmt::format("http://127.0.0.1:{}/", support::closed_port())));
         },
         "Couldn't reach the server", k_refused},
        {"no answer within the read limit",
         [&] {
             return failure_of(client_with([](auto& o) { o.read_timeout = 200ms; }),
                               get(silent.url()));
         },
         "Couldn't reach GitHub", k_timeout},
        {"TLS handshake that never ends",
         [&] {
             // Connecting to silent succeeds; it is the TLS handshake that stalls. The case
             // therefore depends on connect_timeout covering the handshake as well.
             return failure_of(client_with([](auto& o) { o.connect_timeout = 200ms; }),
                               get(fmt::format("https://127.0.0.1:{}/", silent.port())));
         },
         "Couldn't reach the account website", k_timeout},
        {"certificate from an unknown issuer",
         [&] { return failure_of(client_with([](auto&) {}), get(unknown_issuer.url())); },
         "Couldn't reach the server", k_certificate},
        {"body cut short",
         [&] {
             http::Client client = client_with([](auto&) {});
             auto response = client.stream(
                 get(cuts_body.url()),
                 [](const http::Response&, std::string_view) { return http::Flow::Continue; });
             return response.error();
         },
         "The download stopped", k_interrupted},
        {"refused redirect",
         [&] {
             return failure_of(
                 client_with([](auto& o) {
                     o.redirects = http::RedirectPolicy::follow(
                         [](std::string_view) -> talvoria::Result<std::vector<http::Pin>> {
                             return Error("not allowed");
                         });
                 }),
                 get(redirects.url()));
         },
         "Couldn't reach the server", k_redirects},
        {"endless redirects",
         [&] {
             return failure_of(
                 client_with([](auto& o) { o.redirects = http::RedirectPolicy::follow({}, 2); }),
                 get(redirects.url()));
         },
         "Couldn't reach the server", k_redirects},
        {"header with a line break",
         [&] {
             // This server would answer 500, which send returns as a response. If the header were
             // let through, failure_of would throw instead of returning a Failure.
             http::Request request = get(fails.url());
             request.set_header("Authorization", "Bearer abc\r\nX-Injected: yes");
             return failure_of(client_with([](auto&) {}), request);
         },
         "Couldn't reach the server", k_line_break},
        {"malformed address",
         [] { return failure_of(client_with([](auto&) {}), get("http://exa mple.test/")); },
         "Couldn't reach the server", k_invalid},
        {"server hangs up without answering",
         [&] { return failure_of(client_with([](auto&) {}), ssl_named); },
         "Couldn't reach the server", k_check_connection},
        {"error status",
         [&] {
             // send treats a 500 as a response like any other, so status_failure has to turn it
             // into a Failure before net_error can explain it.
             auto response = client_with([](auto&) {}).send(get(fails.url()));
             return http::status_failure(response.value());
         },
         "Couldn't download the chat engine", k_later},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Failure failure = test.fail();
        EXPECT_EQ(net_error(test.prefix, failure), test.prefix + test.expected_suffix)
            << failure.describe();
    }
}

Failure made(FailureKind kind, std::string message, std::vector<std::string> causes) {
    return Failure{kind, std::move(message), std::move(causes), std::nullopt};
}

// The kind alone doesn't settle the sentence. Connect gives three here: "Network is unreachable"
// asks to check the connection, "CONNECTION REFUSED" is a refusal even in capitals, and
// "Connection timed out" is a timeout. Where two rules could apply, the rows fix the winner:
// ConnectTimeout with an SSL cause stays a timeout, and a Body failure with "certificate revoked"
// is about the certificate, not an interruption.
TEST(NetError, FollowsTheRuleOrderForFailuresThatLoopbackCannotProduce) {
    struct Case {
        const char* name;
        Failure failure;
        std::string expected_suffix;
    };
    // The last row has the words tls, ssl and certificate in its message alone. With no causes to
    // search, it falls through to the general advice to try later.
    const Case cases[] = {
        {"name lookup failed",
         made(FailureKind::Dns, "GET https://nowhere.test/", {"Couldn't resolve host name"}),
         k_check_connection},
        {"network unreachable",
         made(FailureKind::Connect, "GET https://example.test/",
              {"Couldn't connect to server", "Network is unreachable"}),
         k_check_connection},
        {"sending failed without causes", made(FailureKind::Send, "GET https://example.test/", {}),
         k_check_connection},
        {"refusal written in capitals",
         made(FailureKind::Connect, "GET https://example.test/", {"CONNECTION REFUSED"}),
         k_refused},
        {"timeout whose cause mentions the handshake",
         made(FailureKind::ConnectTimeout, "GET https://example.test/",
              {"SSL handshake timed out"}),
         k_timeout},
        {"connection the system gave up on while connecting",
         made(FailureKind::Connect, "GET https://example.test/",
              {"Couldn't connect to server", "Connection timed out"}),
         k_timeout},
        {"connection the system gave up on while the request was sent",
         made(FailureKind::Send, "GET https://example.test/",
              {"Failure when receiving data from the peer", "Connection timed out"}),
         k_timeout},
        {"cause that calls the address relative",
         made(FailureKind::Other, "GET /path", {"relative URL without a base"}), k_invalid},
        {"certificate trouble while reading",
         made(FailureKind::Body, "GET https://example.test/", {"certificate revoked"}),
         k_certificate},
        {"undecodable body", made(FailureKind::Decode, "GET https://example.test/", {"bad gzip"}),
         k_interrupted},
        {"an address with tls in it and no causes",
         made(FailureKind::Other, "GET https://tls.ssl.certificate.test/", {}), k_later},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(net_error("Couldn't reach the server", test.failure),
                  "Couldn't reach the server" + test.expected_suffix);
    }
}

}  // namespace
}  // namespace talvoria::web
