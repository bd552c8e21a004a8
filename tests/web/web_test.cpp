/*
 * Tests the guard that decides whether a web address may be opened, from its parts up to the
 * whole. The first tests call the plain functions that judge an IP address and a host's text; the
 * later ones run the full check on a Runtime and wait for its result with run_task. Most of those
 * go through verdict, which folds the possible outcomes into one line of text, so that a table can
 * put each address beside its expected result. Only the test of name lookups needs prepared hosts;
 * the others use literals or addresses refused before a lookup.
 */
#include "web/web.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "support/net_namespace.hpp"
#include "support/run_task.hpp"

namespace talvoria::web {
namespace {

namespace ip = boost::asio::ip;

// Takes the value without looking for an error, so it is only for addresses that parse. Those the
// guard should refuse, such as ftp or one with a password, still have to parse to reach it.
platform::WebUrl parse(std::string_view text) {
    return platform::parse_web_url(text).value();
}

// The guard's verdict as one line: "pass 192.0.2.10:80", "pass allowed", or the sentence.
std::string verdict(platform::Runtime& runtime, std::string_view address,
                    std::string_view allowed = {}) {
    auto url = parse(address);
    // Kept in this frame because check gets only a pointer to it; run_task returns the finished
    // result before the frame ends. A null pointer means that no server is allowed specially.
    std::optional<platform::WebUrl> allowed_url;
    if (!allowed.empty())
        allowed_url = parse(allowed);
    Checked checked =
        testing::run_task(runtime, check(runtime, url, allowed_url ? &*allowed_url : nullptr));
    if (!checked.ok())
        return checked.error().sentence();
    // Success without a socket address means that the allowed server matched, so there is no
    // judged address to hand on.
    if (!checked.value())
        return "pass allowed";
    // This is the address the guard judged, with the port to use. A space joins the two, so IPv6
    // needs no brackets: "pass 2001:db8::1 8443".
    const SocketAddress& socket = *checked.value();
    return "pass " + socket.ip.to_string() + " " + std::to_string(socket.port);
}

TEST(WebGuard, JudgesAddressesByTheirRanges) {
    struct Case {
        std::string_view address;
        bool is_private;
    };
    const Case cases[] = {
        {"0.0.0.0", true},
        {"0.255.1.1", true},
        {"10.0.0.1", true},
        {"100.63.255.255", false},
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"100.128.0.1", false},
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"169.254.1.1", true},
        {"169.253.1.1", false},
        {"172.15.0.1", false},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"192.168.0.1", true},
        {"192.169.0.1", false},
        {"192.0.2.1", false},
        {"198.18.0.1", false},
        {"223.255.255.255", false},
        {"224.0.0.1", true},
        {"255.255.255.255", true},
        {"8.8.8.8", false},
        {"::", true},
        {"::1", true},
        {"::2", false},
        {"fc00::1", true},
        {"fdff::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", false},
        {"ff02::1", true},
        {"2001:db8::1", false},
        {"2606:4700::1111", false},
        {"::ffff:192.168.1.5", true},
        {"::ffff:8.8.8.8", false},
        {"64:ff9b::a00:1", true},
        {"64:ff9b::808:808", false},
        {"64:ff9b:1::a00:1", false},
        {"::10.0.0.1", false},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(is_private(ip::make_address(std::string(test.address))), test.is_private)
            << test.address;
    }
}

TEST(WebGuard, TellsLocalHostsByTheirTextAlone) {
    struct Case {
        std::string_view host;
        bool local;
    };
    // A suffix counts only with its dot, so ".lan" is local and "lan" is not, and it must end the
    // name, which rules out "box.localdomain". Case is ignored, also after non-ASCII letters. A
    // trailing dot makes "localhost." a different text. IPv6 literals come in brackets, as in a
    // URL, and literals are judged by their range.
    const Case cases[] = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"printer.local", true},
        {"nas.LAN", true},
        {"build.internal", true},
        {"router.home.arpa", true},
        {".lan", true},
        {"10.1.2.3", true},
        {"[fd00::1]", true},
        {"[::1]", true},
        {"ÉCOLE.LOCAL", true},
        {"localhost.", false},
        {"box.localdomain", false},
        {"example.com", false},
        {"8.8.8.8", false},
        {"[2001:db8::1]", false},
        {"local", false},
        {"lan", false},
    };
    for (const auto& test : cases)
        EXPECT_EQ(is_local_host(test.host), test.local) << test.host;
}

TEST(WebGuard, RefusesWhatIsNoPlainWebAddressBeforeLookingAnythingUp) {
    platform::Runtime runtime(1, 1);
    struct Case {
        std::string_view address, verdict;
    };
    const Case cases[] = {
        {"ftp://example.com/", "Blocked: only web addresses (http/https) can be opened"},
        {"file:///etc/passwd", "Blocked: only web addresses (http/https) can be opened"},
        {"mailto:someone@example.com", "Blocked: only web addresses (http/https) can be opened"},
        {"ws://example.com/", "Blocked: only web addresses (http/https) can be opened"},
        {"https://user@example.com/", "Blocked: web addresses with passwords are not allowed"},
        {"https://:secret@example.com/", "Blocked: web addresses with passwords are not allowed"},
        {"http://user:pw@127.0.0.1/", "Blocked: web addresses with passwords are not allowed"},
        {"http://127.0.0.1:8080/",
         "Blocked: 127.0.0.1 points to this computer or a private network"},
        {"http://[::1]/", "Blocked: ::1 points to this computer or a private network"},
        {"http://0x7f.1/", "Blocked: 127.0.0.1 points to this computer or a private network"},
        {"http://2130706433/", "Blocked: 127.0.0.1 points to this computer or a private network"},
        {"http://[::ffff:192.168.1.5]/",
         "Blocked: ::ffff:c0a8:105 points to this computer or a private network"},
        {"http://[64:ff9b::a00:1]/",
         "Blocked: 64:ff9b::a00:1 points to this computer or a private network"},
        {"http://100.64.0.1/", "Blocked: 100.64.0.1 points to this computer or a private network"},
        // Literals that are public are passed as they are, with the scheme's port.
        {"http://192.0.2.1/", "pass 192.0.2.1 80"},
        {"https://192.0.2.1/", "pass 192.0.2.1 443"},
        {"https://[2001:db8::1]:8443/", "pass 2001:db8::1 8443"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(verdict(runtime, test.address), test.verdict) << test.address;
}

TEST(WebGuard, TrustsTheAllowedServerByHostAndPortOnly) {
    platform::Runtime runtime(1, 1);
    const std::string_view allowed = "http://192.168.1.20:8888/";
    // The scheme is not compared: https passes although the allowed address is http, because host
    // and port are the same. Path and query do not matter either.
    EXPECT_EQ(verdict(runtime, "https://192.168.1.20:8888/search", allowed), "pass allowed");
    EXPECT_EQ(verdict(runtime, "http://192.168.1.20:8888/x?q=1", allowed), "pass allowed");
    // Without a port this means 80, which is not the allowed 8888, so the ordinary range rule
    // applies again.
    EXPECT_EQ(verdict(runtime, "http://192.168.1.20/", allowed),
              "Blocked: 192.168.1.20 points to this computer or a private network");
    EXPECT_EQ(verdict(runtime, "http://192.168.1.21:8888/", allowed),
              "Blocked: 192.168.1.21 points to this computer or a private network");
    // The allowed address's default port counts as its port.
    EXPECT_EQ(verdict(runtime, "http://[::1]:80/", "http://[::1]/"), "pass allowed");
    // The other rules still come first.
    EXPECT_EQ(verdict(runtime, "http://u@192.168.1.20:8888/", allowed),
              "Blocked: web addresses with passwords are not allowed");
}

TEST(WebGuard, LooksNamesUpOnceAndRefusesAnyPrivateAnswer) {
    // Comes before the Runtime because a Linux thread that enters a new network namespace does not
    // take along threads already running.
    TALVORIA_IN_NET_NAMESPACE(testing::k_test_hosts);
    platform::Runtime runtime(1, 1);
    struct Case {
        std::string_view address, verdict;
    };
    // A name that passes yields the IP address found for it, with the URL's own port or the
    // scheme's default. A refusal names the host and not the address behind it, and a failed
    // lookup has a sentence of its own without "Blocked".
    const Case cases[] = {
        {"http://public.test/", "pass 192.0.2.10 80"},
        {"https://WWW.Public.Test:8443/a", "pass 192.0.2.10 8443"},
        {"http://pair.test/", "pass 192.0.2.12 80"},
        {"http://six.test/", "pass 2001:db8::10 80"},
        {"http://private.test/",
         "Blocked: private.test points to this computer or a private network"},
        {"http://mixed.test/", "Blocked: mixed.test points to this computer or a private network"},
        {"http://localhost:3000/",
         "Blocked: localhost points to this computer or a private network"},
        {"http://nowhere.test/", "Couldn't find the site nowhere.test"},
        {"http://xn--bcher-kva.test/", "Couldn't find the site xn--bcher-kva.test"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(verdict(runtime, test.address), test.verdict) << test.address;
    // A configured server on the local network is reached by its name without a lookup.
    EXPECT_EQ(verdict(runtime, "http://private.test/search", "http://private.test/"),
              "pass allowed");
}

// check_public takes no allowed server, so a private address has no exception here.
TEST(WebGuard, CheckPublicAnswersOnlyTheVerdict) {
    platform::Runtime runtime(1, 1);
    auto refused = testing::run_task(runtime, check_public(runtime, parse("http://10.0.0.1/")));
    // Has to be an ASSERT, since the next statement reads the error, which is there only after a
    // refusal.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "Blocked: 10.0.0.1 points to this computer or a private network");
    // A literal needs no lookup, so this test runs without the prepared hosts.
    EXPECT_TRUE(testing::run_task(runtime, check_public(runtime, parse("http://192.0.2.7/"))).ok());
}

}  // namespace
}  // namespace talvoria::web
