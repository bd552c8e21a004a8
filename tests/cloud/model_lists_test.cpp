#include "cloud/model_lists.hpp"

#include <gtest/gtest.h>

#include "cloud/endpoints.hpp"

namespace talvoria::cloud {
namespace {

TEST(CloudModelLists, ChatCompletionsStyleListsAreSortedWithPrices) {
    const auto models = parse_models(R"({"data":[
        {"id":"models/gemini-2.0-flash","display_name":"Gemini 2.0 Flash"},
        {"id":"models/embedding-001","name":"Embedding"},
        {"id":"anthropic/claude","pricing":{"prompt":"0.000003","completion":"0.000015",
         "input_cache_read":"0.0000003"},"context_length":200000},
        {"id":"cheap","pricing":{"prompt":"-1","completion":"0"}},
        {"id":"numbers","pricing":{"prompt":0.1,"completion":"0"}},
        {"id":"embedding-001","name":"Duplicate"},
        {"name":"no id"}
    ]})");
    ASSERT_EQ(models.size(), 5u);
    EXPECT_EQ(models[0].id, "anthropic/claude");
    ASSERT_TRUE(models[0].price);
    EXPECT_EQ(models[0].price->input, 3);
    EXPECT_EQ(models[0].price->output, 15);
    EXPECT_EQ(models[0].price->cached_input, 0.3);
    EXPECT_FALSE(models[0].price->cache_write);
    EXPECT_EQ(models[0].context, 200000u);
    EXPECT_EQ(models[2].id, "embedding-001");
    EXPECT_EQ(models[2].name, "Embedding") << "of two with the same id the first remains";
    EXPECT_EQ(models[3].id, "gemini-2.0-flash");
    EXPECT_EQ(models[3].name, "Gemini 2.0 Flash");
    EXPECT_FALSE(models[1].price) << "a negative price";
    EXPECT_FALSE(models[4].price) << "a price that is not text";
    EXPECT_TRUE(parse_models("not json").empty());
    EXPECT_EQ(Json(models[0]).dump(),
              R"({"id":"anthropic/claude","name":"anthropic/claude","context":200000,)"
              R"("price":{"input":3.0,"output":15.0,"cachedInput":0.3}})");
}

TEST(CloudModelLists, BedrockKeepsActiveProfilesThenCurrentTextModels) {
    const auto models = parse_bedrock(
        R"({"modelSummaries":[
            {"modelId":"a.text","providerName":"Anthropic","modelName":"Claude",
             "outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"]},
            {"modelId":"old","outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"],
             "modelLifecycle":{"status":"LEGACY"}},
            {"modelId":"image","outputModalities":["IMAGE"],"inferenceTypesSupported":["ON_DEMAND"]},
            {"modelId":"provisioned","outputModalities":["TEXT"],
             "inferenceTypesSupported":["PROVISIONED"]},
            {"modelId":"nostream","outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"],
             "responseStreamingSupported":false},
            {"modelId":"bare","outputModalities":["TEXT"],"inferenceTypesSupported":["ON_DEMAND"]}
        ]})",
        R"({"inferenceProfileSummaries":[
            {"inferenceProfileId":"us.a.text","inferenceProfileName":"US Claude"},
            {"inferenceProfileId":"gone","status":"INACTIVE"},
            {"inferenceProfileId":"eu.unnamed"}
        ]})");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& model : models)
        got.emplace_back(model.id, model.name);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"us.a.text", "US Claude"},
                                                                     {"eu.unnamed", ""},
                                                                     {"a.text", "Anthropic Claude"},
                                                                     {"bare", "bare"}}));
}

TEST(CloudModelLists, OllamaAnswersAreRead) {
    EXPECT_TRUE(is_ollama_version(R"({"version":"0.5.1"})"));
    EXPECT_FALSE(is_ollama_version(R"({"version":"0.5.1","name":"x"})"));
    EXPECT_FALSE(is_ollama_version(R"({"version":5})"));
    EXPECT_EQ(ollama_origin("http://127.0.0.1:11434/v1/"), "http://127.0.0.1:11434");
    EXPECT_EQ(ollama_origin("http://127.0.0.1:11434/v1/v1"), "http://127.0.0.1:11434/v1");
    EXPECT_EQ(ollama_tags(R"({"models":[{"name":"a"},{"model":"b"},{"size":1}]})"),
              (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ollama_context(R"({"parameters":"stop x\n  num_ctx    +32768  \n",
                                 "model_info":{"llama.context_length":8192}})"),
              32768u);
    EXPECT_EQ(ollama_context(R"({"parameters":"num_ctx big","model_info":
                                 {"a.block_count":3,"llama.context_length":8192}})"),
              8192u);
    EXPECT_EQ(ollama_context(R"({"model_info":{"llama.context_length":-1}})"), std::nullopt);
    EXPECT_EQ(ollama_context("[]"), std::nullopt);
}

}  // namespace
}  // namespace talvoria::cloud
