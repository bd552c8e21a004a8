#include "cloud/connections.hpp"

#include <gtest/gtest.h>

namespace talvoria::cloud {
namespace {

TEST(CloudRecords, KindsHaveTheirWireNamesAndLabels) {
    EXPECT_EQ(kind_name(Kind::OpenRouter), "openrouter");
    EXPECT_EQ(label(Kind::Custom), "OpenAI-compatible");
    EXPECT_EQ(label(Kind::Hosted), "Hosted models");
    EXPECT_EQ(kind_from_name("vertex"), Kind::Vertex);
    EXPECT_EQ(kind_from_name("Vertex"), std::nullopt);
}

TEST(CloudRecords, ConnectionsReadWithDefaultsAndRefuseWrongTypes) {
    auto read = [](std::string_view text) {
        return platform::read_json<Connection>(Json::parse(text));
    };
    auto full = read(R"({"id":"bedrock-0a1b2c3d","kind":"bedrock","name":"Work",
        "settings":{"region":"eu-west-1","bedrockAuth":"accessKey","accessKeyId":"AKID",
                    "models":["anthropic.claude-v2"],"later":true},"extra":1})");
    ASSERT_TRUE(full.ok()) << full.error().message;
    EXPECT_EQ(full->id, "bedrock-0a1b2c3d");
    EXPECT_EQ(full->kind, Kind::Bedrock);
    EXPECT_EQ(full->settings.region, "eu-west-1");
    EXPECT_EQ(full->settings.access_key_id, "AKID");
    EXPECT_EQ(full->settings.models, std::vector<std::string>{"anthropic.claude-v2"});

    auto bare = read(R"({"kind":"custom"})");
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->id, "");
    EXPECT_EQ(bare->name, "");
    EXPECT_TRUE(bare->settings.models.empty());

    for (const char* unreadable :
         {R"({"id":"x"})", R"({"kind":"mistral"})", R"({"kind":7})",
          R"({"kind":"custom","id":null})", R"({"kind":"custom","settings":{"models":"gpt"}})",
          R"(["custom"])"}) {
        EXPECT_FALSE(read(unreadable).ok()) << unreadable;
    }
}

TEST(CloudRecords, ModelNamesTheAppCanUse) {
    struct Case {
        Kind kind;
        std::string name;
        bool usable;
    };
    const Case cases[] = {
        {Kind::OpenAi, "gpt-4o-mini", true},
        {Kind::OpenRouter, "anthropic/claude-3.5-sonnet", true},
        {Kind::Bedrock, "anthropic.claude-3-haiku-20240307-v1:0", true},
        {Kind::Vertex, "claude-3-5-sonnet@20240620", true},
        {Kind::Custom, "модель", true},
        {Kind::OpenAi, "", false},
        {Kind::OpenAi, std::string(201, 'a'), false},
        {Kind::OpenAi, "gpt 4", false},
        {Kind::OpenAi,
         "gpt\xC2\xA0"
         "4",
         false},  // no-break space
        {Kind::OpenAi,
         "gpt\xE3\x80\x80"
         "4",
         false},  // ideographic space
        {Kind::OpenAi, "gpt\x7F", false},
        {Kind::OpenAi, "gpt\xC2\x85", false},  // a C1 control (next line)
        {Kind::Bedrock, "a/b", false},
        {Kind::Vertex, "a..b", false},
        {Kind::Custom, "a/b..c", true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(check_model(test.kind, test.name).ok(), test.usable);
    }
    const std::string long_name = "x " + std::string(70, 'y');
    EXPECT_EQ(check_model(Kind::OpenAi, long_name).error().message,
              "\"x " + std::string(58, 'y') + "\" isn't a model name the app can use.");
    const std::string cyrillic = "я " + std::string(30, 'z') + "яяяяяяяяяяяяяяяяяяяяяяяяяяяяяяяя";
    EXPECT_EQ(check_model(Kind::OpenAi, cyrillic).error().message,
              "\"я " + std::string(30, 'z') +
                  "яяяяяяяяяяяяяяяяяяяяяяяяяяяя\" isn't a model name "
                  "the app can use.");
}

}  // namespace
}  // namespace talvoria::cloud
