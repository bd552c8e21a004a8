#include "cloud/gcp.hpp"

#include <gtest/gtest.h>

#include "platform/encoding.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"
#include "support/test_keys.hpp"

namespace talvoria::gcp {
namespace {

using Json = talvoria::platform::Json;
using platform::Bytes;
using testing::rsa_private_key_pem;

// The PEM text with its Base64 body rewrapped into lines of `width` ending in `line_end`.
std::string rewrapped(const std::string& pem, std::size_t width, std::string_view line_end) {
    std::string body;
    std::size_t start = 0;
    while (start < pem.size()) {
        std::size_t end = pem.find('\n', start);
        std::string line = pem.substr(start, end - start);
        if (!line.starts_with("-----"))
            body += line;
        start = end == std::string::npos ? pem.size() : end + 1;
    }
    std::string wrapped = "-----BEGIN PRIVATE KEY-----";
    wrapped += line_end;
    for (std::size_t at = 0; at < body.size(); at += width) {
        wrapped += body.substr(at, width);
        wrapped += line_end;
    }
    return wrapped + "-----END PRIVATE KEY-----" + std::string(line_end);
}

Json key_file() {
    return {{"type", "service_account"},
            {"project_id", "talvoria-test"},
            {"private_key_id", "0123abcd"},
            {"private_key", rsa_private_key_pem()},
            {"client_email", "chat@talvoria-test.iam.gserviceaccount.com"}};
}

Bytes der_key() {
    auto parsed = parse_key_file(key_file().dump());
    EXPECT_TRUE(parsed.ok());
    return parsed.value().key;
}

// The JSON of one Base64url part of a token.
Json token_part(std::string_view part) {
    auto bytes = platform::base64url_decode(part);
    EXPECT_TRUE(bytes.ok());
    return Json::parse(platform::to_string(bytes.value()));
}

TEST(GoogleKeyFile, ReadsTheFieldsAndTheKeyWhateverTheWrapping) {
    Json file = key_file();
    file["private_key"] = rewrapped(rsa_private_key_pem(), 76, "\r\n");
    auto parsed = parse_key_file("\n  " + file.dump(2) + "\n\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    EXPECT_EQ(parsed->project_id, "talvoria-test");
    EXPECT_EQ(parsed->client_email, "chat@talvoria-test.iam.gserviceaccount.com");
    EXPECT_EQ(parsed->private_key_id, "0123abcd");
    EXPECT_EQ(parsed->key.front(), 0x30) << "DER: a SEQUENCE";

    file.erase("private_key_id");
    auto without_id = parse_key_file(file.dump());
    ASSERT_TRUE(without_id.ok());
    EXPECT_EQ(without_id->private_key_id, "");
    EXPECT_EQ(without_id->key, parsed->key);
}

TEST(GoogleKeyFile, RefusesWhatIsNotAUsableServiceAccountKey) {
    auto changed = [](auto change) {
        Json file = key_file();
        change(file);
        return file.dump();
    };
    struct Case {
        std::string text;
        std::string_view sentence;
    };
    const Case cases[] = {
        {"{not json", "That isn't a service account key file (.json)."},
        {changed([](Json& file) { file["type"] = "authorized_user"; }),
         R"(That file isn't a service account key (its "type" should be "service_account").)"},
        {"[1]",
         R"(That file isn't a service account key (its "type" should be "service_account").)"},
        {changed([](Json& file) { file.erase("private_key"); }),
         R"(The key file has no "private_key".)"},
        {changed([](Json& file) { file["private_key"] = ""; }),
         R"(The key file has no "private_key".)"},
        // The key is checked before the other members.
        {changed([](Json& file) {
             file["private_key"] = "-----BEGIN PRIVATE KEY-----\nnot base64!\n-----END";
             file.erase("project_id");
         }),
         "The key file's private key can't be read."},
        {changed([](Json& file) { file["private_key"] = testing::ec_private_key_pem(); }),
         "The key file's private key can't be read."},
        {changed([](Json& file) { file["project_id"] = ""; }),
         R"(The key file has no "project_id".)"},
        {changed([](Json& file) { file.erase("client_email"); }),
         R"(The key file has no "client_email".)"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text.substr(0, 80));
        auto parsed = parse_key_file(test.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message, test.sentence);
    }
}

TEST(GoogleAssertion, IsAnRs256TokenForTheCloudPlatformScope) {
    auto token = assertion("chat@talvoria-test.iam.gserviceaccount.com", "0123abcd", der_key(),
                           1767323045, "http://127.0.0.1:9/token");
    ASSERT_TRUE(token.ok()) << token.error().message;
    const std::string& text = token.value();
    const auto first_dot = text.find('.');
    const auto second_dot = text.find('.', first_dot + 1);
    ASSERT_NE(second_dot, std::string::npos);
    EXPECT_EQ(text.find_first_of("=+/"), std::string::npos) << "Base64url without padding";

    EXPECT_EQ(token_part(text.substr(0, first_dot)),
              (Json{{"alg", "RS256"}, {"kid", "0123abcd"}, {"typ", "JWT"}}));
    EXPECT_EQ(token_part(text.substr(first_dot + 1, second_dot - first_dot - 1)),
              (Json{{"aud", "http://127.0.0.1:9/token"},
                    {"exp", 1767323045 + 3600},
                    {"iat", 1767323045},
                    {"iss", "chat@talvoria-test.iam.gserviceaccount.com"},
                    {"scope", "https://www.googleapis.com/auth/cloud-platform"}}));
    auto signature = platform::base64url_decode(text.substr(second_dot + 1));
    ASSERT_TRUE(signature.ok());
    EXPECT_TRUE(testing::rs256_signature_is_valid(text.substr(0, second_dot),
                                                  platform::to_string(signature.value())));
}

TEST(GoogleAssertion, DefaultsAndFailures) {
    auto token = assertion("a@b", "", der_key(), -5);
    ASSERT_TRUE(token.ok());
    Json header = token_part(token->substr(0, token->find('.')));
    EXPECT_EQ(header["kid"], "") << "an empty key id is still sent";
    std::string rest = token->substr(token->find('.') + 1);
    Json claims = token_part(rest.substr(0, rest.find('.')));
    EXPECT_EQ(claims["iat"], 0);
    EXPECT_EQ(claims["exp"], 3600);
    EXPECT_EQ(claims["aud"], "https://oauth2.googleapis.com/token");

    auto unusable = assertion("a@b", "", Bytes{0x30, 0x03, 0x02, 0x01, 0x00}, 0);
    ASSERT_FALSE(unusable.ok());
    EXPECT_EQ(unusable.error().message,
              "The saved Google key can't be read; add the key file again.");
}

TEST(GoogleAssertion, TokenRequestIsTheJwtBearerGrant) {
    auto fields = platform::form_decode(token_request("aa.bb.cc")).value();
    EXPECT_EQ(fields,
              (platform::FormFields{{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                    {"assertion", "aa.bb.cc"}}));
}

}  // namespace
}  // namespace talvoria::gcp
