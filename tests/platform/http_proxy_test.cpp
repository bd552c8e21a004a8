#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/http.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_variable.hpp"

namespace talvoria::platform::http {
namespace {

using talvoria::testing::LoopbackServer;
using talvoria::testing::ScopedVariable;
using talvoria::testing::ServerConnection;

TEST(NoProxyList, NamesHostsAsWrittenInTheEnvironment) {
    struct Case {
        std::string_view no_proxy;
        std::string_view host;
        std::uint16_t port;
        bool named;
    };
    const Case cases[] = {
        {"", "example.com", 80, false},
        {"*", "example.com", 80, true},
        {"example.com", "example.com", 80, true},
        {"example.com", "www.EXAMPLE.com", 443, true},
        {".example.com", "www.example.com", 443, true},
        {"example.com", "notexample.com", 80, false},
        {"www.example.com", "example.com", 80, false},
        // Separated by spaces as well as commas, and padded.
        {"intranet.test, example.com", "example.com", 80, true},
        {"intranet.test example.com", "example.com", 80, true},
        {" intranet.test ,\texample.com ", "example.com", 80, true},
        // A final dot on either side is the same name.
        {"example.com.", "example.com", 80, true},
        {"example.com", "example.com.", 80, true},
        {"example.com", "www.example.com.", 80, true},
        // A port names that port only.
        {"example.com:8080", "example.com", 8080, true},
        {"example.com:8080", "example.com", 80, false},
        {"10.0.0.5:8080", "10.0.0.5", 8080, true},
        {"[::1]:8080", "[::1]", 8080, true},
        {"[::1]:8080", "[::1]", 80, false},
        // Addresses: as written, or by prefix; a name never names an address.
        {"10.0.0.5", "10.0.0.5", 80, true},
        {"10.0.0.0/8", "10.200.1.1", 80, true},
        {"10.0.0.0/8", "11.0.0.1", 80, false},
        {"192.168.1.0/24", "192.168.1.77", 80, true},
        {"192.168.1.0/24", "192.168.2.1", 80, false},
        {"10.0.0.0/8", "ten.example", 80, false},
        {"::1", "[::1]", 80, true},
        {"0:0::1", "[::1]", 80, true},
        {"fd00::/8", "[fd12:3456::1]", 443, true},
        {"fd00::/8", "[fe80::1]", 443, false},
        {"10.0.0.0/8", "[::ffff:a00:1]", 80, false},
        {"10.0.0.0/99", "10.0.0.1", 80, false},
        {"localhost", "127.0.0.1", 80, false},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(no_proxy_names(test.no_proxy, test.host, test.port), test.named)
            << "\"" << test.no_proxy << "\" for " << test.host << ":" << test.port;
    }
}

// A server that answers every request with `body`, counting them.
class NamedSite {
public:
    explicit NamedSite(std::string body)
        : m_server([this, body = std::move(body)](ServerConnection& connection) {
              while (connection.read_request()) {
                  ++m_asked;
                  if (!connection.write(talvoria::testing::http_reply(200, body)))
                      return;
              }
          }) {}

    std::uint16_t port() const { return m_server.port(); }

private:
    std::atomic<int> m_asked{0};
    LoopbackServer m_server;
};

// Whether a request goes through the environment's proxy is decided once, and the transfer goes
// where that decision says: through the proxy, or directly to the site, never where another
// reading of the same variables would send it.
TEST(HttpClient, GoesThroughTheEnvironmentsProxyExactlyAsItsExclusionListSays) {
    NamedSite proxy("through the proxy");
    NamedSite site("directly");
    ScopedVariable proxy_variable("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()));
    auto client = Client::create({});
    ASSERT_TRUE(client.ok());

    struct Case {
        std::string host;
        std::string no_proxy;
        std::string answer;
    };
    const std::string port = std::to_string(site.port());
    const std::vector<Case> cases = {
        {"127.0.0.1", "", "through the proxy"},
        {"127.0.0.1", "intranet.test 127.0.0.1", "directly"},
        {"127.0.0.1", "intranet.test, 127.0.0.0/8", "directly"},
        {"127.0.0.1", "127.0.0.1:" + port, "directly"},
        {"127.0.0.1", "127.0.0.1:1", "through the proxy"},
        {"localhost", "localhost.", "directly"},
        {"localhost", "127.0.0.1", "through the proxy"},
        {"localhost", "*", "directly"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.host + " with no_proxy \"" + test.no_proxy + "\"");
        ScopedVariable no_proxy("no_proxy", test.no_proxy);
        Request request;
        request.url = fmt::format("http://{}:{}/", test.host, port);
        auto answer = client->send(request);
        ASSERT_TRUE(answer.ok()) << answer.error().describe();
        EXPECT_EQ(answer->body, test.answer);
    }
}

}  // namespace
}  // namespace talvoria::platform::http
