#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "platform/url.hpp"
#include "platform/web_url.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::platform {
namespace {

struct Case {
    std::string input;
    std::string base;  // empty: parsed as an absolute address
};

// Addresses as users and pages write them. Node's `URL` follows the same standard with an
// implementation of its own, so each answer here is checked against what Node answers.
const std::vector<Case> k_cases = {
    // Schemes, hosts and default ports.
    {"HTTP://Example.COM:80/a", ""},
    {"https://example.com:443", ""},
    {"https://example.com:0443/", ""},
    {"http://example.com:8080/", ""},
    {"ws://example.com:80/", ""},
    {"ftp://example.com:21/", ""},
    {"http://example.com:65535/", ""},
    {"http://example.com:65536/", ""},
    {"http://example.com:8o/", ""},
    {"http://example.com:/x", ""},
    {"  \t http://exa\nmple.com/ \x01", ""},
    {"http://", ""},
    {"http:///example.com/", ""},
    {"http:\\\\example.com\\a\\b", ""},
    {"https://exa%41mple.com/", ""},
    {"http://exa mple.com/", ""},
    {"http://a<b/", ""},
    {"http://a%25b/", ""},
    {"http://xn--/", ""},
    {"http://a..b/", ""},
    {"http://example.com./", ""},
    {"HTTP://LOCALHOST", ""},
    {"http://LocalHost.:3000", ""},
    {"https://localhost:3000", ""},
    {"http://127.000.000.001:8080", ""},
    {"http://0.0.0.0/", ""},
    // IPv4 in every number form.
    {"http://127.0.0.1/", ""},
    {"http://0x7f.1/", ""},
    {"http://0177.0.0.1/", ""},
    {"http://2130706433/", ""},
    {"http://127.1/", ""},
    {"http://192.168.257/", ""},
    {"http://1.2.3.4./", ""},
    {"http://256.0.0.1/", ""},
    {"http://1.2.3.4.5/", ""},
    {"http://0x100000000/", ""},
    {"http://4294967295/", ""},
    {"http://1.2.3.09/", ""},
    {"http://foo.0x4/", ""},
    {"http://09.example/", ""},
    // IPv6.
    {"http://[::1]:8080/", ""},
    {"http://[0:0:0:0:0:0:0:1]/", ""},
    {"http://[::ffff:192.168.1.5]/", ""},
    {"http://[64:ff9b::10.0.0.1]/", ""},
    {"http://[2001:DB8:0:0:1:0:0:1]/", ""},
    {"http://[2001:db8::1:0:0:0]/", ""},
    {"http://[fe80::1%25eth0]/", ""},
    {"http://[::ffff:127.0.0.1]/", ""},
    {"http://[0:0:0:0:0:ffff:7f00:1]:80/", ""},
    {"http://[::]/", ""},
    {"http://[::1/", ""},
    {"http://[1:2:3:4:5:6:7:8:9]/", ""},
    {"http://[::1.2.3]/", ""},
    {"http://[1::2::3]/", ""},
    // International names.
    {"https://Bücher.example/straße", ""},
    {"https://xn--bcher-kva.example/", ""},
    {"https://faß.de/", ""},
    {"https://EXAMPLE。com/", ""},
    {"https://ex%C3%A4mple.com/", ""},
    {"https://\xe2\x80\x8d.example/", ""},
    // User information.
    {"https://user:pa ss@example.com/", ""},
    {"https://:secret@example.com/", ""},
    {"https://user:@example.com/", ""},
    {"https://a@b@example.com/", ""},
    {"https://user@/", ""},
    {"http://@example.com/", ""},
    // Paths, queries and fragments.
    {"http://example.com/a/./b/../c/%2e%2E/d", ""},
    {"http://example.com/a/b/..", ""},
    {"http://example.com/a/b/.", ""},
    {"http://example.com/..//a", ""},
    {"http://example.com/ä b\"<>`{}^|", ""},
    {"http://example.com/?q=ä b'\"<>#frag ä`", ""},
    {"non-special://host/?q='", ""},
    {"http://example.com/%zz%41", ""},
    {"http://example.com?x", ""},
    {"http://example.com#", ""},
    // Other schemes.
    {"mailto:Someone@Example.com", ""},
    {"javascript:alert(1) ", ""},
    {"web+demo:/.//not-a-host/", ""},
    {"sc://ñ.test/", ""},
    {"sc://a b/", ""},
    {"file:///C|/x/../..", ""},
    {"file://localhost/etc/hosts", ""},
    {"file://server/share", ""},
    {"a:b", ""},
    {"1http://example.com/", ""},
    {"example.com", ""},
    {"", ""},
    // References resolved against a base.
    {"/search?q=1", "https://example.com/a/b?x#y"},
    {"c/d", "https://example.com/a/b"},
    {"../../../x", "https://example.com/a/b/c"},
    {"?page=2", "https://example.com/a/b?x#y"},
    {"#top", "https://example.com/a/b?x"},
    {"", "https://example.com/a/b?x#y"},
    {"//other.example:8443/p", "https://example.com/a"},
    {"\\\\other.example\\p", "https://example.com/a"},
    {"http:/other", "http://example.com/a"},
    {"http:other", "http://example.com/a/b"},
    {"https:other", "http://example.com/a/b"},
    {"https://[::1]/", "http://example.com/"},
    {"#x", "mailto:someone"},
    {"x", "mailto:someone"},
    {"C|/y", "file:///C:/x"},
    {"/y", "file:///C:/x"},
    {"..", "file:///C:/"},
    {"g;x?y#s", "http://a/b/c/d;p?q"},
};

// Node's verdict on every case: the serialised address, or null when Node refuses it.
std::vector<nlohmann::json> node_answers() {
    testing::TempFolder folder;
    nlohmann::json inputs = nlohmann::json::array();
    for (const Case& test : k_cases)
        inputs.push_back({test.input, test.base});
    std::ofstream(folder / "cases.json") << inputs.dump();
    std::ofstream(folder / "parse.js") << R"(
const cases = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const answers = cases.map(([input, base]) => {
  try { return new URL(input, base === '' ? undefined : base).href; } catch { return null; }
});
process.stdout.write(JSON.stringify(answers));
)";
    std::string command =
        "node " + (folder / "parse.js").string() + " " + (folder / "cases.json").string();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    std::string output;
    char chunk[4096];
    while (std::size_t read = fread(chunk, 1, sizeof chunk, pipe))
        output.append(chunk, read);
    pclose(pipe);
    return nlohmann::json::parse(output).get<std::vector<nlohmann::json>>();
}

TEST(WebUrl, ReadsAddressesTheWayNodeDoes) {
    auto answers = node_answers();
    ASSERT_EQ(answers.size(), k_cases.size()) << "node did not answer every case";
    for (std::size_t index = 0; index < k_cases.size(); ++index) {
        const Case& test = k_cases[index];
        std::optional<WebUrl> base;
        if (!test.base.empty())
            base = parse_web_url(test.base).value();
        auto url = parse_web_url(test.input, base ? &*base : nullptr);
        std::string ours = url.ok() ? url->href() : "failure: " + url.error().message;
        std::string node = answers[index].is_null() ? "failure" : answers[index].get<std::string>();
        if (answers[index].is_null())
            EXPECT_FALSE(url.ok()) << test.input << " against " << test.base << ": " << ours;
        else
            EXPECT_EQ(ours, node) << test.input << " against " << test.base;
    }
}

TEST(WebUrl, GivesTheGuardItsHostAndPort) {
    struct Expected {
        std::string_view input;
        HostKind kind;
        std::string_view host_text;
        std::optional<std::uint16_t> port;
        std::optional<std::uint16_t> port_or_default;
    };
    const Expected cases[] = {
        {"http://[::1]:8080/", HostKind::Ipv6, "::1", 8080, 8080},
        {"https://0x7f.1/", HostKind::Ipv4, "127.0.0.1", std::nullopt, 443},
        {"http://Example.com:80/", HostKind::Name, "example.com", std::nullopt, 80},
        {"https://example.com:80/", HostKind::Name, "example.com", 80, 80},
        {"mailto:x@example.com", HostKind::None, "", std::nullopt, std::nullopt},
        {"file:///etc/hosts", HostKind::None, "", std::nullopt, std::nullopt},
    };
    for (const auto& test : cases) {
        auto url = parse_web_url(test.input).value();
        EXPECT_EQ(url.host_kind, test.kind) << test.input;
        EXPECT_EQ(url.host_text(), test.host_text) << test.input;
        EXPECT_EQ(url.port, test.port) << test.input;
        EXPECT_EQ(url.port_or_default(), test.port_or_default) << test.input;
    }
}

}  // namespace
}  // namespace talvoria::platform
