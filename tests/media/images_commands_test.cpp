#include "media/images_commands.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "fakes/file_dialogs.hpp"
#include "platform/crypto.hpp"
#include "support/dispatch_call.hpp"
#include "support/engine_stand_in.hpp"
#include "support/png_pictures.hpp"
#include "support/release_stand_in.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::images {
namespace {

namespace fs = std::filesystem;
using json = talvoria::platform::Json;
using testing::answer_json;
using testing::dispatch_call;
using testing::start_call;

// Binary mode keeps the comparison byte for byte. A file that can't be opened gives an empty
// string, so a missing file shows up as a mismatch against the non-empty bytes the tests expect.
std::string stored_bytes(const fs::path& file) {
    std::ifstream input(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), {});
}

// An ofstream doesn't create folders, so the parents are made first. The temporary stream closes
// at the end of its statement, so a command called next reads the complete file.
void place_file(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// The page's way through the engine: install it, start it for a model, ask, stop.
class ImageCommands : public ::testing::Test {
protected:
    // The runtime comes first because the engine is created with it. The releases are redirected
    // before a test can call a command, and the digest handed over is computed from the very
    // archive being served.
    void SetUp() override {
        auto& tasks = app.state().emplace<platform::Runtime>(2, 4);
        auto& dirs = app.state().emplace<talvoria::models::ModelDirs>(
            data / "models", std::vector<talvoria::models::ModelDirs::SourceFolder>{});
        engine = &app.state().manage(imagegen::ImageEngine::create(tasks, data).value());
        const std::string archive = testing::image_engine_archive(TALVORIA_STAND_IN_IMAGE_ENGINE);
        // The same asset name is used to serve the archive and to list its digest, so the two
        // can't drift apart. at(0) throws if the backend has no assets, where [0] would be
        // undefined.
        const std::string asset = imagegen::engine_assets("cpu").at(0);
        release.serve(asset, archive);
        engine->use_releases(
            {release.base(), {{asset, platform::sha256_hex(archive)}}, release.api()});
        // The folder and file names here are the ones the tests send as modelId and as the file's
        // name; changing one means changing both.
        testing::write_model_file(dirs, "flux", "flux.gguf", 16);
    }

    // Arguments default to an empty object, not to null. A command that succeeds without a value
    // compares equal to nullptr here, and a failed one becomes an object with an "error" key.
    json call(std::string name, json arguments = json::object()) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // Declaration order matters: data is built from folder, and app is destroyed before the
    // release server and the folder that its state was set up with. engine merely points into the
    // app's state and must not be deleted.
    testing::TempFolder folder;
    std::filesystem::path data = folder / "data";
    testing::ReleaseStandIn release{std::string(imagegen::k_release_tag)};
    shell::HeadlessApp app{folder.path()};
    imagegen::ImageEngine* engine = nullptr;
};

TEST_F(ImageCommands, InstallStartAskAndStop) {
    // The extra braces round the file make "files" an array with one object in it. One pair fewer
    // would turn it into a plain object with the keys role and name.
    const json request = {{"modelId", "flux"},
                          {"backend", "cpu"},
                          {"files", {{{"role", "diffusion"}, {"name", "flux.gguf"}}}}};
    // This has to come before the ensure below, which puts the engine in place and would make the
    // same request succeed.
    EXPECT_EQ(call("image_server_start", {{"request", request}}),
              json({{"error", "The image engine isn't installed yet"}}));

    EXPECT_EQ(call("image_engine_ensure", {{"backend", "cpu"}}), nullptr);
    // The events are read straight after the answer, so the command must not answer until the
    // installation is over and its last event, "ready", has been sent.
    const auto events = app.events();
    ASSERT_GE(events.size(), 3u);
    for (const auto& event : events)
        EXPECT_EQ(event.name, "image-engine-progress");
    EXPECT_EQ(events.back().payload["phase"], "ready");

    // The running command answers the id of the model or null, so the sequence through the test is
    // null, "flux", null.
    EXPECT_EQ(call("image_server_running"), nullptr);
    EXPECT_EQ(call("image_server_start", {{"request", request}}), nullptr);
    EXPECT_EQ(call("image_server_running"), "flux");
    EXPECT_EQ(call("image_server_stop"), nullptr);
    EXPECT_EQ(call("image_server_running"), nullptr);
    // A second stop with nothing running is still answered with null and not with an error, so the
    // page may call it without asking first.
    EXPECT_EQ(call("image_server_stop"), nullptr);
}

TEST_F(ImageCommands, ArgumentsAreReadBeforeAnythingRuns) {
    // The engine isn't installed in this test. An answer about the missing field, and not about
    // the missing engine, therefore shows that the arguments were read first.
    const json answer = call("image_server_start", {{"request", {{"modelId", "flux"}}}});
    ASSERT_TRUE(answer.contains("error")) << answer;
    EXPECT_NE(answer["error"].get<std::string>().find("missing field `backend`"), std::string::npos)
        << answer;
    EXPECT_TRUE(call("image_engine_ensure", json::object()).contains("error"));
    // An ensure that began to install before reading its backend would have left progress events
    // here.
    EXPECT_TRUE(app.events().empty());
}

TEST_F(ImageCommands, GenerationStreamsProgressOnTheChannelAndAnswersTheRecord) {
    const fs::path jobs = folder / "jobs.json";
    // The variable is set before the server is started, so that a process started by that call can
    // inherit it. The file it points to is written later, once the server is up.
    testing::ScopedVariable jobs_variable("TALVORIA_STAND_IN_JOBS", jobs.string());
    const json request = {{"modelId", "flux"},
                          {"backend", "cpu"},
                          {"files", {{{"role", "diffusion"}, {"name", "flux.gguf"}}}}};
    ASSERT_EQ(call("image_engine_ensure", {{"backend", "cpu"}}), nullptr);
    ASSERT_EQ(call("image_server_start", {{"request", request}}), nullptr);

    // The script for one job: two polls that are still working, at steps 1 and 2, and a third that
    // completes with a 64 by 64 picture. The stream closes at the end of the statement, before
    // image_generate reads any of it.
    std::ofstream(jobs) << json({{"polls",
                                  {{{"status", "working"}, {"preview", {{"step", 1}}}},
                                   {{"status", "working"}, {"preview", {{"step", 2}}}},
                                   {{"status", "completed"},
                                    {"picture", {{"width", 64}, {"height", 64}}}}}}})
                               .dump();
    const json asked = {{"prompt", "a cat"}, {"width", 64},   {"height", 64},
                        {"steps", 2},        {"cfgScale", 7}, {"seed", 5}};
    // The object with "__channel" stands for the page's callback; the progress records arrive on
    // channel 3 apart from the command's own answer.
    const json made =
        call("image_generate", {{"request", asked}, {"onProgress", {{"__channel", 3}}}});
    ASSERT_TRUE(made.contains("id")) << made;
    // Comparing the dumped text also checks the order of the keys. The id is new on each run, so
    // it is taken from the answer itself, while the seed must be the 5 that was asked for.
    EXPECT_EQ(made.dump(),
              json({{"id", made["id"]}, {"width", 64}, {"height", 64}, {"seed", 5}}).dump());
    // Two working polls give two records, and the completed one adds none. The script names no
    // total, so totalSteps 2 agrees with the steps in the request.
    EXPECT_EQ(
        json(app.channel_values(3)).dump(),
        R"([{"step":1,"totalSteps":2,"preview":null},{"step":2,"totalSteps":2,"preview":null}])");
    // answer_json reduces a raw answer to its length, as {"bytes": n}, so this compares the length
    // with the size of the stored PNG.
    EXPECT_EQ(
        answer_json(dispatch_call(app, "image_file", {{"id", made["id"]}})).dump(),
        json({{"bytes", fs::file_size(data / "images" / (made["id"].get<std::string>() + ".png"))}})
            .dump());

    // Each row spoils one field of an otherwise complete request: cfgScale left out, a negative
    // width, cfgScale as text. The second value is a fragment to look for, not the whole sentence.
    const std::pair<json, std::string> refused[] = {
        {{{"prompt", "a cat"}, {"width", 64}, {"height", 64}, {"steps", 2}},
         "missing field `cfgScale`"},
        {{{"prompt", "a cat"}, {"width", -1}, {"height", 64}, {"steps", 2}, {"cfgScale", 1}},
         "invalid"},
        {{{"prompt", "a cat"}, {"width", 64}, {"height", 64}, {"steps", 2}, {"cfgScale", "7"}},
         "invalid type"},
    };
    for (const auto& [arguments, message] : refused) {
        const json answer =
            call("image_generate", {{"request", arguments}, {"onProgress", {{"__channel", 4}}}});
        ASSERT_TRUE(answer.contains("error")) << answer;
        EXPECT_NE(answer["error"].get<std::string>().find(message), std::string::npos) << answer;
    }
    // Each field is present and has the right type, so reading the arguments succeeds; it is the
    // zero in frames that gets the request refused.
    const json video = call("video_generate", {{"request",
                                                {{"prompt", "a cat"},
                                                 {"width", 64},
                                                 {"height", 64},
                                                 {"frames", 0},
                                                 {"fps", 8},
                                                 {"steps", 2},
                                                 {"cfgScale", 7}}},
                                               {"onProgress", {{"__channel", 5}}}});
    EXPECT_EQ(video, json({{"error", "invalid video request"}}));
    EXPECT_EQ(call("image_server_stop"), nullptr);
}

TEST(ImageNames, SuggestedNamesKeepWordsOfLettersDigitsAndHyphens) {
    // Runs of other characters become one space, the ends are trimmed, and an empty result becomes
    // "picture". The name is cut at 60 characters before the extension: 58 x, a space and y make
    // 60, while after 59 x the 60th is a space and is trimmed away. The row with é keeps 30 + 1 +
    // 29 characters, which is 61 bytes in UTF-8, so the limit counts characters and not bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"A cat, on the moon!", "A cat on the moon.png"},
        {"?!...,;", "picture.png"},
        {"", "picture.png"},
        {"  Caf\u00e9 \u00fcber  \u6771\u4eac\tnight-sky\n\u00b2 ",
         "Caf\u00e9 \u00fcber \u6771\u4eac night-sky \u00b2.png"},
        {"a/b\\c:d.e", "a b c d e.png"},
        {std::string(58, 'x') + " yz", std::string(58, 'x') + " y.png"},
        {std::string(59, 'x') + " yz", std::string(59, 'x') + ".png"},
        {std::string(30, 'a') + "\u00e9" + std::string(40, 'b'),
         std::string(30, 'a') + "\u00e9" + std::string(29, 'b') + ".png"},
    };
    for (const auto& [prompt, name] : cases)
        EXPECT_EQ(suggested_name(prompt), name) << prompt;
    // 40 times "word " is 200 characters. The cut at 60 falls just after the twelfth space, which
    // is trimmed, so 59 characters and ".png" give 63, within the 64 checked below.
    std::string long_prompt;
    for (int word = 0; word < 40; ++word)
        long_prompt += "word ";
    const std::string name = suggested_name(long_prompt);
    EXPECT_LE(name.size(), 64u);
    EXPECT_EQ(name.find(" .png"), std::string::npos) << name;
}

// The page's way to the stored pictures and clips: raw bodies in, raw bytes out, saves through
// the panel.
class PictureCommands : public ::testing::Test {
protected:
    // The fake is registered under the interface type, which is what makes it stand in for the
    // real panel. The fixture keeps its own shared pointer to take up the panels that the commands
    // show.
    PictureCommands() {
        auto& tasks = app.state().emplace<platform::Runtime>(2, 4);
        app.state().manage<shell::FileDialogs>(dialogs);
        engine = &app.state().manage(imagegen::ImageEngine::create(tasks, data).value());
    }

    // Builds the call by hand because the body is bytes and the id travels in a header. get()
    // waits for the answer from whatever thread it comes, and that wait also keeps the promise
    // alive for the responder, which holds it by reference.
    json send_bytes(std::string name, std::string bytes, shell::Headers headers = {}) {
        std::promise<shell::Answer> answered;
        shell::Call call{
            std::move(name), shell::Bytes(bytes.begin(), bytes.end()), std::move(headers),
            shell::Responder([&](shell::Answer answer) { answered.set_value(std::move(answer)); })};
        EXPECT_TRUE(commands::dispatch(app, call));
        return answer_json(answered.get_future().get());
    }
    json call(std::string name, json arguments) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }
    // If the add fails, the answer is an object and get<std::string>() throws, so a test doesn't
    // go on with a bad id.
    std::string added(const std::string& picture) {
        return send_bytes("image_add", picture).get<std::string>();
    }

    testing::TempFolder folder;
    fs::path data = folder / "data";
    std::shared_ptr<fakes::FileDialogs> dialogs = std::make_shared<fakes::FileDialogs>();
    shell::HeadlessApp app{folder.path()};
    imagegen::ImageEngine* engine = nullptr;
    const std::string picture = testing::png_picture(48, 32, {"RGB", PNG_COLOR_TYPE_RGB, 8});
};

TEST_F(PictureCommands, AddReplaceAndReadBack) {
    const std::string id = added(picture);
    EXPECT_EQ(stored_bytes(data / "images" / (id + ".png")), picture);
    // dispatch_call is used directly here because call() would reduce the bytes to their count.
    auto file = dispatch_call(app, "image_file", {{"id", id}});
    ASSERT_TRUE(std::holds_alternative<shell::Bytes>(file));
    EXPECT_EQ(std::get<shell::Bytes>(file), shell::Bytes(picture.begin(), picture.end()));

    // Same width, eight rows more, and an alpha channel: the colour type may change as long as the
    // size doesn't shrink. This also makes the first picture, 32 rows high, the "smaller
    // replacement" further down.
    const std::string larger = testing::png_picture(48, 40, {"RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 8});
    EXPECT_EQ(send_bytes("image_replace", larger, {{"x-id", id}}), nullptr);
    EXPECT_EQ(stored_bytes(data / "images" / (id + ".png")), larger);

    // Has the 24-character form of an id but belongs to a clip placed by hand, so it also serves
    // as a well-formed id that no picture has.
    const std::string clip = "0123456789abcdef01234567";
    place_file(data / "videos" / (clip + ".webm"), "clip bytes");
    EXPECT_EQ(answer_json(dispatch_call(app, "video_file", {{"id", clip}})), json({{"bytes", 10}}));

    struct Case {
        const char* what;
        std::function<json()> run;
        std::string error;
    };
    // One byte over 64 × 1024 × 1024 = 67,108,864. A body of exactly that size gets as far as the
    // PNG check, which shows that it was accepted for its size.
    const std::string k_too_large(67'108'865, 'p');
    const Case cases[] = {
        {"a JSON body",
         [&] {
             return call("image_add", {{"bytes", "x"}});
         },
         "expected the picture's bytes"},
        {"the largest body is read",
         [&] { return send_bytes("image_add", std::string(67'108'864, 'p')); },
         "The picture isn't a PNG"},
        {"one byte more is not", [&] { return send_bytes("image_add", k_too_large); },
         "picture too large"},
        {"no id", [&] { return send_bytes("image_replace", larger); }, "missing id"},
        {"an id that is not text",
         [&] {
             return send_bytes("image_replace", larger, {{"x-id", id + "\x01"}});
         },
         "missing id"},
        {"a replacement that is too large",
         [&] {
             return send_bytes("image_replace", k_too_large, {{"x-id", id}});
         },
         "picture too large"},
        {"an unknown id",
         [&] {
             return send_bytes("image_replace", larger, {{"x-id", clip}});
         },
         "That picture wasn't found"},
        {"a smaller replacement",
         [&] {
             return send_bytes("image_replace", picture, {{"x-id", id}});
         },
         "The new picture isn't a PNG of the same size or larger"},
        {"a picture id of 23",
         [&] {
             return call("image_file", {{"id", id.substr(1)}});
         },
         "That picture wasn't found"},
        {"a picture id of 25",
         [&] {
             return call("image_file", {{"id", id + "0"}});
         },
         "That picture wasn't found"},
        {"a picture path",
         [&] {
             // Three characters are replaced by three, so the id still has 24 and its length alone
             // can't be the reason to refuse it.
             return call("image_file", {{"id", "../" + id.substr(3)}});
         },
         "That picture wasn't found"},
        {"a clip as a picture",
         [&] {
             return call("image_file", {{"id", clip}});
         },
         "That picture wasn't found"},
        {"a picture as a clip",
         [&] {
             return call("video_file", {{"id", id}});
         },
         "That video wasn't found"},
        {"a clip id with a dot",
         [&] {
             // 23 characters and a dot make 24 again, so here it is the character that is wrong.
             return call("video_file", {{"id", clip.substr(1) + "."}});
         },
         "That video wasn't found"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(test.run(), json({{"error", test.error}})) << test.what;
    // None of the refused calls may have touched the stored file, the two oversized or smaller
    // replacements with a valid id included.
    EXPECT_EQ(stored_bytes(data / "images" / (id + ".png")), larger);
}

TEST_F(PictureCommands, SavesTakeTheirExtensionAndNeverReplaceAnUnconfirmedFile) {
    const std::string id = added(picture);
    const std::string clip = "0123456789abcdef01234567";
    place_file(data / "videos" / (clip + ".webm"), "clip bytes");
    const fs::path out = folder / "out";
    place_file(out / "taken.png", "the user's own picture");
    place_file(out / "old.png", "an old picture");

    // An empty chosen path stands for a cancelled panel, and an empty written path means that
    // there is no new file to compare.
    struct Case {
        const char* what;
        const char* command;
        std::optional<fs::path> chosen;
        json answer;
        std::optional<fs::path> written;
    };
    // The order of the rows counts: the "clip" row creates clip.webm, and the last row needs that
    // file to be there when clip.mp4 is corrected to the same name. A file is replaced when its
    // exact name was chosen in the panel, as with old.png, but not when the name comes from the
    // correction.
    const Case cases[] = {
        {"another extension is corrected", "image_save", out / "out.jpg", true, out / "out.png"},
        {"the extension in capitals stays", "image_save", out / "OUT.PNG", true, out / "OUT.PNG"},
        {"a confirmed file is replaced", "image_save", out / "old.png", true, out / "old.png"},
        {"a cancelled panel writes nothing", "image_save", std::nullopt, false, std::nullopt},
        {"the corrected name may not replace another file",
         "image_save",
         out / "taken.jpeg",
         {{"error",
           "Could not save the picture: \"taken.png\" is already there; choose it by "
           "that name to replace it"}},
         std::nullopt},
        {"a clip gains its extension", "video_save", out / "clip", true, out / "clip.webm"},
        {"a clip's corrected name may not replace another file",
         "video_save",
         out / "clip.mp4",
         {{"error",
           "Could not save the video: \"clip.webm\" is already there; choose it by "
           "that name to replace it"}},
         std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        const bool is_picture = std::string_view(test.command) == "image_save";
        // The command can't answer before the panel is closed, so the call is started without
        // waiting. The test then takes the panel, closes it through done, and collects the answer
        // last; another order would block.
        auto answered = start_call(
            app, test.command, {{"id", is_picture ? id : clip}, {"name", "A cat, on the moon!"}});
        auto shown = dialogs->next();
        EXPECT_EQ(shown.panel, shell::FilePanel::Save);
        EXPECT_EQ(shown.dialog,
                  is_picture
                      ? (shell::FileDialog{
                            "Save picture", {{"PNG image", {"png"}}}, "A cat on the moon.png"})
                      : (shell::FileDialog{
                            "Save video", {{"WebM video", {"webm"}}}, "A cat on the moon.webm"}));
        if (test.chosen)
            shown.done(std::vector<fs::path>{*test.chosen});
        else
            shown.done(std::nullopt);
        EXPECT_EQ(answer_json(answered.get()), test.answer);
        if (test.written) {
            EXPECT_EQ(stored_bytes(*test.written), is_picture ? picture : "clip bytes");
        }
    }
    EXPECT_EQ(stored_bytes(out / "taken.png"), "the user's own picture");
    // Counts the files so that a leftover or an extra one is noticed too. out.png and OUT.PNG are
    // two entries, which needs a file system that tells capitals apart.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 5) << "taken, old, out, OUT, clip";

    // With the ids swapped, the error must come before a panel is shown: nothing here would close
    // one, and call() would wait for ever.
    EXPECT_EQ(call("image_save", {{"id", clip}, {"name", "x"}}),
              json({{"error", "That picture wasn't found"}}));
    EXPECT_EQ(call("video_save", {{"id", id}, {"name", "x"}}),
              json({{"error", "That video wasn't found"}}));
}

}  // namespace
}  // namespace talvoria::commands::images
