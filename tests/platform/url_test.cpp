#include "platform/url.hpp"

#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace talvoria::platform {
namespace {

TEST(Url, ParsesEveryPartOfAnAbsoluteUrl) {
    auto url = parse_url("HTTPS://Al%20ice:p%40ss@Example.COM:8443/a%2Fb/c?x=1&y=a+b#frag%20ment");
    ASSERT_TRUE(url.ok()) << url.error().message;
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->user, "Al ice");
    EXPECT_EQ(url->password, "p@ss");
    EXPECT_EQ(url->host_kind, HostKind::Name);
    EXPECT_EQ(url->host, "example.com");
    EXPECT_EQ(url->port, 8443);
    EXPECT_EQ(url->path, "/a%2Fb/c");
    EXPECT_EQ(url->query, "x=1&y=a+b");
    EXPECT_EQ(url->fragment, "frag%20ment");
}

TEST(Url, LeavesAbsentPartsEmpty) {
    auto url = parse_url("http://example.com").value();
    EXPECT_EQ(url.user, std::nullopt);
    EXPECT_EQ(url.password, std::nullopt);
    EXPECT_EQ(url.port, std::nullopt);
    EXPECT_EQ(url.path, "");
    EXPECT_EQ(url.query, std::nullopt);
    EXPECT_EQ(url.fragment, std::nullopt);

    // An empty query and an empty port are present but say nothing.
    auto empty_parts = parse_url("http://example.com:/?").value();
    EXPECT_EQ(empty_parts.port, std::nullopt);
    EXPECT_EQ(empty_parts.query, "");

    auto user_only = parse_url("ftp://anonymous@files.example.com/").value();
    EXPECT_EQ(user_only.user, "anonymous");
    EXPECT_EQ(user_only.password, std::nullopt);
}

TEST(Url, TellsAddressesFromNames) {
    struct Case {
        std::string_view text;
        HostKind kind;
        std::string_view host;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"http://127.0.0.1:1420/", HostKind::Ipv4, "127.0.0.1", 1420},
        {"http://[::1]:8080/x", HostKind::Ipv6, "::1", 8080},
        {"http://localhost/", HostKind::Name, "localhost", std::nullopt},
        {"file:///tmp/a.txt", HostKind::None, "", std::nullopt},
        {"mailto:someone@example.com", HostKind::None, "", std::nullopt},
        {"http://h:65535/", HostKind::Name, "h", 65535},
    };
    for (const auto& test : cases) {
        auto url = parse_url(test.text);
        ASSERT_TRUE(url.ok()) << test.text;
        EXPECT_EQ(url->host_kind, test.kind) << test.text;
        EXPECT_EQ(url->host, test.host) << test.text;
        EXPECT_EQ(url->port, test.port) << test.text;
    }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
    struct Case {
        std::string_view text, message;
    };
    const Case cases[] = {
        {"/relative/path", "\"/relative/path\" is not a valid absolute URL."},
        {"example.com/x", "\"example.com/x\" is not a valid absolute URL."},
        {"", "\"\" is not a valid absolute URL."},
        {"http://exa mple.com/", "\"http://exa mple.com/\" is not a valid absolute URL."},
        {"http://example.com/%zz", "\"http://example.com/%zz\" is not a valid absolute URL."},
        {"http://h:65536/",
         "\"http://h:65536/\" is not a valid absolute URL: the port 65536 is out of range."},
        {"http://h:99999999999999999999/",
         "\"http://h:99999999999999999999/\" is not a valid absolute URL: the port "
         "99999999999999999999 is out of range."},
    };
    for (const auto& test : cases) {
        auto url = parse_url(test.text);
        ASSERT_FALSE(url.ok()) << test.text;
        EXPECT_EQ(url.error().message, test.message);
    }
}

TEST(Url, FormEncodingRoundTrips) {
    const FormFields fields{
        {"grant_type", "authorization_code"},
        {"redirect_uri", "http://127.0.0.1:5000/callback?x=1"},
        {"note", "a b+c&d=e ✓"},
        {"empty", ""},
        {"note", "repeated *-._~"},
    };
    std::string encoded = form_encode(fields);
    EXPECT_EQ(encoded,
              "grant_type=authorization_code"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2Fcallback%3Fx%3D1"
              "&note=a+b%2Bc%26d%3De+%E2%9C%93"
              "&empty="
              "&note=repeated+*-._%7E");
    EXPECT_EQ(form_decode(encoded).value(), fields);
    EXPECT_EQ(form_encode({}), "");
}

TEST(Url, FormDecodingIsLenientAboutShapeButNotEscapes) {
    EXPECT_EQ(form_decode("a=1&&b&=x&c=d=e&").value(),
              (FormFields{{"a", "1"}, {"b", ""}, {"", "x"}, {"c", "d=e"}}));
    EXPECT_EQ(form_decode("code=4%2F0A%2b&state=x%20y+z").value(),
              (FormFields{{"code", "4/0A+"}, {"state", "x y z"}}));
    EXPECT_TRUE(form_decode("").value().empty());

    auto bad = form_decode("a=1&b=50%&c=3");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "The form data has a bad percent escape at position 9.");
    auto bad_key = form_decode("a=1&%g1=2");
    ASSERT_FALSE(bad_key.ok());
    EXPECT_EQ(bad_key.error().message, "The form data has a bad percent escape at position 5.");
}

TEST(Url, QueryStringsSplitAtAmpersandsAndTheFirstEquals) {
    auto pieces = split_query("a=1&&b=x=y&c&=d&");
    std::vector<std::tuple<std::string_view, std::string_view, std::size_t, std::size_t>> split;
    for (const auto& piece : pieces)
        split.emplace_back(piece.key, piece.value, piece.key_offset, piece.value_offset);
    EXPECT_EQ(split,
              (decltype(split){
                  {"a", "1", 0, 2}, {"b", "x=y", 5, 7}, {"c", "", 11, 11}, {"", "d", 13, 14}}));
    EXPECT_TRUE(split_query("").empty());
}

TEST(Url, PercentEncodingKeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(percent_encode_component("a b/c?d=é~-._"), "a%20b%2Fc%3Fd%3D%C3%A9~-._");
    EXPECT_EQ(percent_encode_path("models/Q4 K/file+1.gguf"), "models/Q4%20K/file%2B1.gguf");
    EXPECT_EQ(percent_decode("a%20b%2fc+d%C3%A9").value(), "a b/c+dé");

    for (std::string_view text : {"50%", "%4", "%zz", "a%-1"}) {
        auto decoded = percent_decode(text);
        ASSERT_FALSE(decoded.ok()) << text;
        EXPECT_EQ(
            decoded.error().message,
            fmt::format("The text has a bad percent escape at position {}.", text.find('%') + 1));
    }
}

TEST(Url, LossyPercentDecodingDecodesEscapesAndKeepsEverythingElse) {
    struct Case {
        std::string_view text, decoded;
    };
    const Case cases[] = {
        // Three escaped bytes that together form one character.
        {"Q3%20report%E2%9C%93.docx", "Q3 report\xe2\x9c\x93.docx"},
        {"%7e%7E", "~~"},
        {"100%", "100%"},
        {"50%zz", "50%zz"},
        {"%4", "%4"},
        {"a%2", "a%2"},
        {"a+b", "a+b"},
        {"%FF", "\xef\xbf\xbd"},
        {"%E2%9C", "\xef\xbf\xbd"},                    // a cut-off character is one replacement
        {"%\xc3\xa9t\xc3\xa9", "%\xc3\xa9t\xc3\xa9"},  // "%" before a non-ASCII character
        {"%%41", "%A"},
        {"", ""},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(percent_decode_lossy(test.text), test.decoded) << test.text;
    }
}

}  // namespace
}  // namespace talvoria::platform
