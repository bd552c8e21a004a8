#include "cloud/endpoints.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/account_stand_in.hpp"
#include "support/saved_connection.hpp"

namespace talvoria::cloud {
namespace {

TEST(CloudAddresses, ChatAddressByKind) {
    Endpoints endpoints;
    Settings custom;
    custom.base_url = "https://llm.example.com/v1";
    Settings azure;
    azure.base_url = "https://work.openai.azure.com";
    Settings bedrock;
    bedrock.region = "eu-central-1";
    auto vertex = [](std::string region) {
        Settings settings;
        settings.region = std::move(region);
        settings.project_id = "proj-1";
        return settings;
    };
    struct Case {
        Connection connection;
        std::string model;
        std::string address;
    };
    const Case cases[] = {
        {*built_in("openai"), "gpt-4o", "https://api.openai.com/v1/chat/completions"},
        {*built_in("anthropic"), "claude-3-5-haiku", "https://api.anthropic.com/v1/messages"},
        {*built_in("gemini"), "gemini-2.0-flash",
         "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions"},
        {*built_in("openrouter"), "x/y", "https://openrouter.ai/api/v1/chat/completions"},
        {testing::saved_connection(Kind::Custom, "custom-1", custom), "m",
         "https://llm.example.com/v1/chat/completions"},
        {testing::saved_connection(Kind::Azure, "azure-1", azure), "gpt-4o",
         "https://work.openai.azure.com/openai/v1/chat/completions"},
        {testing::saved_connection(Kind::Bedrock, "bedrock-1", bedrock),
         "anthropic.claude-3-haiku-20240307-v1:0",
         "https://bedrock-runtime.eu-central-1.amazonaws.com/model/"
         "anthropic.claude-3-haiku-20240307-v1%3A0/converse-stream"},
        {testing::saved_connection(Kind::Vertex, "vertex-1", vertex("us-east5")),
         "claude-3-5-sonnet-v2@20241022:x",
         "https://us-east5-aiplatform.googleapis.com/v1/projects/proj-1/locations/us-east5/"
         "publishers/anthropic/models/claude-3-5-sonnet-v2@20241022%3Ax:streamRawPredict"},
        {testing::saved_connection(Kind::Vertex, "vertex-2", vertex("global")), "gemini-2.0-flash",
         "https://aiplatform.googleapis.com/v1/projects/proj-1/locations/global/endpoints/"
         "openapi/chat/completions"},
        {testing::saved_connection(Kind::Vertex, "vertex-3", vertex("us")), "gemini-2.0-flash",
         "https://aiplatform.us.rep.googleapis.com/v1/projects/proj-1/locations/us/endpoints/"
         "openapi/chat/completions"},
        {testing::saved_connection(Kind::Vertex, "vertex-4", vertex("eu")), "claude-3@1",
         "https://aiplatform.eu.rep.googleapis.com/v1/projects/proj-1/locations/eu/publishers/"
         "anthropic/models/claude-3@1:streamRawPredict"},
        {*built_in("hosted"), "any",
         testing::AccountStandIn::instance().origin() + "/api/hosted/v1/chat/completions"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.connection.id);
        auto address = chat_url(endpoints, test.connection, test.model);
        ASSERT_TRUE(address.ok()) << address.error().message;
        EXPECT_EQ(address.value(), test.address);
    }

    Settings broken;
    broken.base_url = "not an address";
    EXPECT_EQ(chat_url(endpoints, testing::saved_connection(Kind::Custom, "custom-2", broken), "m")
                  .error()
                  .message,
              "The connection's address is invalid.");
}

TEST(CloudAddresses, StandInsReplaceTheProvidersHosts) {
    Endpoints endpoints;
    endpoints.openai = "http://127.0.0.1:1001";
    endpoints.bedrock = "http://127.0.0.1:1002";
    endpoints.vertex = "http://127.0.0.1:1003";
    Settings bedrock;
    bedrock.region = "us-west-2";
    Settings vertex;
    vertex.region = "europe-west4";
    vertex.project_id = "p";
    EXPECT_EQ(chat_url(endpoints, *built_in("openai"), "m").value(),
              "http://127.0.0.1:1001/v1/chat/completions");
    EXPECT_EQ(
        chat_url(endpoints, testing::saved_connection(Kind::Bedrock, "b", bedrock), "m:1").value(),
        "http://127.0.0.1:1002/model/m%3A1/converse-stream");
    EXPECT_EQ(
        chat_url(endpoints, testing::saved_connection(Kind::Vertex, "v", vertex), "gemini").value(),
        "http://127.0.0.1:1003/v1/projects/p/locations/europe-west4/endpoints/openapi/chat/"
        "completions");

    const char* names[] = {"TALVORIA_OPENAI_URL",      "TALVORIA_ANTHROPIC_URL",
                           "TALVORIA_GEMINI_URL",      "TALVORIA_OPENROUTER_URL",
                           "TALVORIA_BEDROCK_URL",     "TALVORIA_VERTEX_URL",
                           "TALVORIA_GOOGLE_TOKEN_URL"};
    for (const char* name : names)
        ::setenv(name, (std::string("http://127.0.0.1:9/") + name + "/").c_str(), 1);
    Endpoints configured = Endpoints::from_environment();
    for (const char* name : names)
        ::unsetenv(name);
    EXPECT_EQ(configured.openai, "http://127.0.0.1:9/TALVORIA_OPENAI_URL");
    EXPECT_EQ(configured.openrouter, "http://127.0.0.1:9/TALVORIA_OPENROUTER_URL");
    EXPECT_EQ(configured.bedrock, "http://127.0.0.1:9/TALVORIA_BEDROCK_URL");
    EXPECT_EQ(configured.vertex, "http://127.0.0.1:9/TALVORIA_VERTEX_URL");
    EXPECT_EQ(configured.google_token, "http://127.0.0.1:9/TALVORIA_GOOGLE_TOKEN_URL/");
    Endpoints defaults = Endpoints::from_environment();
    EXPECT_EQ(defaults.anthropic, "https://api.anthropic.com");
    EXPECT_EQ(defaults.bedrock, std::nullopt);
    EXPECT_EQ(defaults.google_token, "https://oauth2.googleapis.com/token");
}

TEST(CloudAddresses, OllamaChatAddressBelowTheBase) {
    EXPECT_EQ(ollama_chat_url("http://127.0.0.1:11434/v1/"), "http://127.0.0.1:11434/api/chat");
    EXPECT_EQ(ollama_chat_url("http://127.0.0.1:11434/v1//"), "http://127.0.0.1:11434/api/chat");
    EXPECT_EQ(ollama_chat_url("http://127.0.0.1:11434"), "http://127.0.0.1:11434/api/chat");
    EXPECT_EQ(ollama_chat_url("http://h/v1/v1"), "http://h/v1/api/chat");
}

}  // namespace
}  // namespace talvoria::cloud
