/*
 * Drives the model commands through the dispatcher and compares their JSON answers with what is
 * left on disk and in the engine runtime. A fixture builds a headless app whose state holds the
 * task runtime, the model folders, the download table and the engine runtime. The tests then
 * change files or downloads directly through the fixture's pointers and let the commands react to
 * them.
 */
#include "local/models_commands.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "support/dispatch_call.hpp"
#include "support/engine_stand_in.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = talvoria::platform::Json;

class ModelCommands : public ::testing::Test {
protected:
    void SetUp() override {
        auto& tasks = app.state().emplace<platform::Runtime>(2, 4);
        dirs = &app.state().emplace<talvoria::models::ModelDirs>(
            data / "models", std::vector<talvoria::models::ModelDirs::SourceFolder>{});
        downloads = &app.state().emplace<talvoria::models::Downloads>();
        engines = &app.state().manage(talvoria::runtime::Runtime::create(tasks, data).value());
    }

    // Failures come back as ordinary JSON with an "error" key, so a test can compare success and
    // refusal in the same way.
    json call(std::string name, json arguments = json::object()) {
        return testing::answer_json(
            testing::dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // Members are built in this order: data and app both take their paths from folder, so it must
    // stay first. It is also destroyed last, after the app that works inside it.
    testing::TempFolder folder;
    fs::path data = folder / "data";
    shell::HeadlessApp app{folder.path()};
    // Borrowed from the app's state, which owns the objects. They stay null until SetUp has run.
    talvoria::models::ModelDirs* dirs = nullptr;
    talvoria::models::Downloads* downloads = nullptr;
    talvoria::runtime::Runtime* engines = nullptr;
};

TEST_F(ModelCommands, ScanAndDescribe) {
    EXPECT_EQ(call("models_scan"), json::array());
    testing::write_model_file(*dirs, "tiny", "tiny.gguf", 3);
    EXPECT_EQ(call("model_save_info", {{"modelId", "tiny"}, {"info", {{"name", "Tiny"}}}}),
              nullptr);
    EXPECT_EQ(
        call("models_scan"),
        json::parse(
            R"([{"id": "tiny", "source": "app", "files": [{"name": "tiny.gguf", "sizeBytes": 3, "partial": false}],
                               "info": {"name": "Tiny"}}])"));
    // The letters alone fill the limit, and the two quotes of the JSON string push the text over
    // it.
    EXPECT_EQ(
        call("model_save_info",
             {{"modelId", "tiny"}, {"info", std::string(talvoria::models::k_max_info_bytes, 'a')}}),
        json({{"error", "model description too large"}}));
    EXPECT_EQ(call("model_save_info", {{"modelId", ".."}, {"info", nullptr}}),
              json({{"error", "invalid model id"}}));
}

TEST_F(ModelCommands, DeleteStopsTheModelsServerAndForgetsItsLogs) {
    testing::install_stand_in_engine(*engines);
    testing::write_model_file(*dirs, "tiny", "tiny.gguf", 1024);
    json request = {
        {"role", "chat-tiny"}, {"modelId", "tiny"}, {"backend", "cpu"}, {"contextSize", 2048}};
    ASSERT_TRUE(
        call("server_start", {{"request", request}, {"file", "tiny.gguf"}}).contains("port"));
    // Makes sure the log is there now, since otherwise its absence after the deletion would prove
    // nothing.
    ASSERT_TRUE(fs::exists(engines->logs() / "chat-tiny-server.log"));

    EXPECT_EQ(call("model_delete", {{"modelId", "tiny"}}), nullptr);
    EXPECT_EQ(call("servers_list"), json::array());
    EXPECT_FALSE(fs::exists(engines->logs() / "chat-tiny-server.log"));
    EXPECT_FALSE(fs::exists(dirs->own() / "tiny"));
    EXPECT_EQ(call("model_delete", {{"modelId", "tiny"}}), nullptr) << "already gone";
    EXPECT_EQ(call("model_delete", {{"modelId", "../data"}}),
              json({{"error", "invalid model id"}}));
}

TEST_F(ModelCommands, DeleteWaitsForTheDownloadToNoticeItsCancel) {
    testing::write_model_file(*dirs, "tiny", "tiny.gguf.part", 3);
    // The table and this test share the signal, so the thread below can watch for the cancel that
    // model_delete sends.
    auto signal = downloads->add("tiny");
    // A download task that notices the cancel after a while, and leaves its table entry last.
    std::thread download([&] {
        while (signal->load() != talvoria::models::DownloadSignal::Cancel)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);
        downloads->remove("tiny");
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call("model_delete", {{"modelId", "tiny"}}), nullptr);
    // The thread begins its 300 ms only after the cancel, and the cancel comes after the clock was
    // read. A deletion that did not wait for the table entry to go would finish sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_FALSE(downloads->is_running("tiny"));
    EXPECT_FALSE(fs::exists(dirs->own() / "tiny"));
    // The checks above go on after a failure, so a failed one still reaches this join. Destroying
    // a thread that was not joined would end the whole program.
    download.join();
}

}  // namespace
}  // namespace talvoria::commands::models
