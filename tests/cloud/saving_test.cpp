#include "cloud/saving.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace talvoria::cloud {
namespace {

TEST(CloudSaving, SettingsAreCheckedAndCleanedPerKind) {
    struct Case {
        Kind kind;
        Settings given;
        std::string expected;  // the stored baseUrl or region, or the refusal sentence
    };
    const std::string https_only =
        "Use an https:// address (plain http is only allowed on this computer or your local "
        "network).";
    const std::string base_only =
        "Enter only the base address, without a name, password or ?query.";
    const std::string resource =
        "Enter the resource's address, such as "
        "https://my-resource.openai.azure.com";
    const std::string region = "Choose an AWS region, such as us-east-1.";
    const std::string location =
        "Choose a Vertex location: global, us, eu, or a region such as europe-west4.";
    auto custom = [](std::string address) {
        Settings settings;
        settings.base_url = std::move(address);
        settings.region = "ignored";
        return settings;
    };
    auto azure = [](std::string address) {
        Settings settings;
        settings.base_url = std::move(address);
        settings.models = {"gpt-4o"};
        return settings;
    };
    auto bedrock = [](std::string region_text, std::string auth = "apiKey",
                      std::string key_id = "") {
        Settings settings;
        settings.region = std::move(region_text);
        settings.bedrock_auth = std::move(auth);
        settings.access_key_id = std::move(key_id);
        return settings;
    };
    auto vertex = [](std::string region_text, std::string project = "my-project") {
        Settings settings;
        settings.region = std::move(region_text);
        settings.project_id = std::move(project);
        return settings;
    };
    const Case cases[] = {
        {Kind::Custom, custom(" HTTPS://Example.COM:443/Open/v1/ "), "https://example.com/Open/v1"},
        {Kind::Custom, custom("http://192.168.1.20:11434/v1"), "http://192.168.1.20:11434/v1"},
        {Kind::Custom, custom("http://localhost:8080"), "http://localhost:8080"},
        {Kind::Custom, custom("http://box.local/v1"), "http://box.local/v1"},
        {Kind::Custom, custom("http://[fd12::1]:80/v1"), "http://[fd12::1]/v1"},
        {Kind::Custom, custom("http://172.32.0.1/v1"), https_only},
        {Kind::Custom, custom("http://api.example.com/v1"), https_only},
        {Kind::Custom, custom("ftp://example.com"), "The address must start with https://"},
        {Kind::Custom, custom("https://example.com/v1?x=1"), base_only},
        {Kind::Custom, custom("https://user:pass@example.com/v1"), base_only},
        {Kind::Custom, custom("example.com"),
         "Enter the server's address, such as https://api.groq.com/openai/v1"},
        {Kind::Azure, azure("My-Res.OpenAI.Azure.com/openai/deployments"),
         "https://my-res.openai.azure.com"},
        {Kind::Azure, azure("https://x.services.ai.azure.com"), "https://x.services.ai.azure.com"},
        {Kind::Azure, azure("https://x.openai.azure.com:8443"), resource},
        {Kind::Azure, azure("http://x.openai.azure.com"), resource},
        {Kind::Azure, azure("https://openai.azure.com"), resource},
        {Kind::Azure, azure("https://x.example.com"), resource},
        {Kind::Azure, custom("https://x.openai.azure.com"),
         "Add the name of at least one deployment (Azure AI Foundry → Deployments)."},
        {Kind::Bedrock, bedrock(" us-east-1 "), "us-east-1"},
        {Kind::Bedrock, bedrock("us-gov-west-1"), "us-gov-west-1"},
        {Kind::Bedrock, bedrock("useast1"), region},
        {Kind::Bedrock, bedrock("us-east"), region},
        {Kind::Bedrock, bedrock("use-east-1"), region},
        {Kind::Bedrock, bedrock("US-east-1"), region},
        {Kind::Bedrock, bedrock("us-east-1a"), region},
        {Kind::Bedrock, bedrock("us-east-1", "password"), "Choose how to sign in to AWS."},
        {Kind::Bedrock, bedrock("us-east-1", "accessKey", "AKIA-short"),
         "That doesn't look like an AWS access key ID (AKIA…)."},
        {Kind::Vertex, vertex(""), "global"},
        {Kind::Vertex, vertex("us"), "us"},
        {Kind::Vertex, vertex("europe-west4"), "europe-west4"},
        {Kind::Vertex, vertex("europe-west"), location},
        {Kind::Vertex, vertex("global", "1project"),
         "That doesn't look like a Google Cloud project ID."},
    };
    for (const Case& test : cases) {
        auto cleaned = validate(test.kind, test.given);
        std::string got;
        if (!cleaned.ok())
            got = cleaned.error().message;
        else if (test.kind == Kind::Custom || test.kind == Kind::Azure)
            got = cleaned->base_url;
        else
            got = cleaned->region;
        EXPECT_EQ(got, test.expected)
            << kind_name(test.kind) << " " << test.given.base_url << test.given.region;
        if (cleaned.ok() && test.kind == Kind::Custom) {
            EXPECT_EQ(cleaned->region, "") << "fields the kind does not use are cleared";
        }
    }

    auto access_key =
        validate(Kind::Bedrock, bedrock("us-east-1", "accessKey", " AKIAABCDEFGHIJKLMNOP "));
    ASSERT_TRUE(access_key.ok()) << access_key.error().message;
    EXPECT_EQ(access_key->access_key_id, "AKIAABCDEFGHIJKLMNOP");
    auto api_key = validate(Kind::Bedrock, bedrock("us-east-1", "apiKey", "AKIAABCDEFGHIJKLMNOP"));
    EXPECT_EQ(api_key->access_key_id, "") << "an API key needs no access key id";
}

TEST(CloudSaving, ModelNamesAreTrimmedDeduplicatedAndLimited) {
    Settings settings;
    settings.base_url = "https://example.com/v1";
    for (int index = 0; index < 50; ++index)
        settings.models.push_back(fmt::format(" model-{} ", index));
    settings.models.push_back("model-3");
    settings.models.push_back("");
    auto cleaned = validate(Kind::Custom, settings);
    ASSERT_TRUE(cleaned.ok()) << cleaned.error().message;
    EXPECT_EQ(cleaned->models.size(), 50u);
    EXPECT_EQ(cleaned->models[0], "model-0");

    settings.models.push_back("model-50");
    EXPECT_EQ(validate(Kind::Custom, settings).error().message,
              "That's too many model names (50 at most).");

    Settings vertex;
    vertex.project_id = "my-project";
    for (std::string name : {"publishers/google/gemini", "a..b"}) {
        vertex.models = {name};
        EXPECT_EQ(validate(Kind::Vertex, vertex).error().message,
                  fmt::format("\"{}\" isn't a model name the app can use.", name));
    }
    Settings bedrock;
    bedrock.region = "us-east-1";
    bedrock.bedrock_auth = "apiKey";
    bedrock.models = {"arn:aws:bedrock:us-east-1:1:inference-profile/us.anthropic.claude"};
    EXPECT_FALSE(validate(Kind::Bedrock, bedrock).ok());
}

TEST(CloudSaving, KeyTextAndDestinations) {
    EXPECT_TRUE(check_key_text("sk-12345", 400).ok());
    for (const std::string& key : std::vector<std::string>{"sk-1234", "sk-12 345678",
                                                           "sk-1234567\x01", std::string(401, 'k')})
        EXPECT_EQ(check_key_text(key, 400).error().message, "That doesn't look like an API key.");
    EXPECT_TRUE(check_key_text(std::string(2000, 'k'), 2000).ok());

    Connection stored{"bedrock-1", Kind::Bedrock, "B", {}};
    stored.settings.region = "us-east-1";
    stored.settings.bedrock_auth = "accessKey";
    stored.settings.access_key_id = "AKIAABCDEFGHIJKLMNOP";
    Connection changed = stored;
    changed.settings.models = {"x"};
    changed.name = "Other";
    EXPECT_TRUE(same_destination(stored, changed));
    changed.settings.access_key_id = "AKIAZZZZZZZZZZZZZZZZ";
    EXPECT_FALSE(same_destination(stored, changed));
    Connection custom{"custom-1", Kind::Custom, "C", {}};
    custom.settings.base_url = "https://a.example.com/v1";
    Connection moved = custom;
    moved.settings.base_url = "https://b.example.com/v1";
    EXPECT_FALSE(same_destination(custom, moved));
}

}  // namespace
}  // namespace talvoria::cloud
