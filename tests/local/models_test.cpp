/*
 * Checks how models are found, described, resolved and removed on disk, and how a running download
 * is signalled. Most tests lay out files in a temporary own folder and an editor folder, then ask
 * ModelDirs what it sees. Scans are mostly compared as JSON, so the order of models and files
 * counts as well as their content. The own folder takes precedence over the other sources, and
 * only there do unfinished ".part" files show up.
 */
#include "local/models.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::models {
namespace {

namespace fs = std::filesystem;
using json = talvoria::platform::Json;

// Most model files here only need to exist; their bytes do not matter.
void write(const fs::path& file, std::string_view contents = "x") {
    testing::write_file(file, contents);
}

// The page's view of a scan: the JSON the command answers.
json scanned(const ModelDirs& dirs) {
    return json(dirs.scan());
}

// Gives each test fresh paths with one further source beside the own folder. The member order
// matters: temp must exist before the paths derived from it, and those before dirs. Neither own
// nor editor is created here, so a test starts with both missing.
struct Folders {
    testing::TempFolder temp;
    fs::path own = temp / "own";
    fs::path editor = temp / "editor";
    ModelDirs dirs{own, {{editor, Source::Extension}}};
};

// Each name is put to three independent questions. An id may have up to 100 characters, so 100
// letters pass and 101 fail. The weight check looks at more than the ending: "ggml-base-q5_1.bin"
// passes, "other.bin" does not. Among the side files "tokenizer.json" counts but "model.json" does
// not, because that name is taken by the description.
TEST(ModelNames, ValidIdsAndModelFiles) {
    struct Case {
        std::string name;
        bool id, weight, side;
    };
    const std::vector<Case> cases = {
        {"qwen3-4b.Q4_K_M", true, false, false},
        {".hidden", false, false, false},
        {"with space", false, false, false},
        {std::string(100, 'a'), true, false, false},
        {std::string(101, 'a'), false, false, false},
        {"", false, false, false},
        {"model.gguf", true, true, false},
        {"a.gguf", true, true, false},
        {"weights.safetensors", true, true, false},
        {"x.safetensors", true, true, false},
        {"ggml-base-q5_1.bin", true, true, false},
        {"other.bin", true, false, false},
        {"tokenizer.json", true, false, true},
        {"model.json", true, false, false},
        {"chat_template.jinja", true, false, true},
        {"tokenizer.model", true, false, true},
        {"vocab.txt", true, false, true},
        {"merges.txt", true, false, true},
        {"README.md", true, false, false},
        {"Model.GGUF", true, false, false},  // names are case-sensitive
    };
    for (const auto& [name, id, weight, side] : cases) {
        EXPECT_EQ(valid_id(name), id) << name;
        EXPECT_EQ(is_weight_file(name), weight) << name;
        EXPECT_EQ(valid_mlx_side_file(name), side) << name;
    }
}

// A folder that does not exist is no error; it reads the same as an empty one.
TEST(ModelDirs, MissingOrEmptyFoldersScanAsNothing) {
    Folders folders;
    EXPECT_EQ(scanned(folders.dirs), json::array());
    fs::create_directories(folders.own);
    fs::create_directories(folders.editor);
    EXPECT_EQ(scanned(folders.dirs), json::array());
}

TEST(ModelDirs, ListsOnlyModelFoldersAndTheirModelFiles) {
    Folders folders;
    // The five bytes written here are the sizeBytes of 5 in the expected answer.
    write(folders.own / "tiny" / "tiny.gguf", "12345");
    // The description comes back under "info" and is not listed among the model's files.
    write(folders.own / "tiny" / "model.json", R"({"name":"Tiny"})");
    write(folders.own / "tiny" / "README.md");
    write(folders.own / "tiny" / "tokenizer.json");  // no MLX folder: not a model file
    // A description without a model file does not make a model, so this folder must not appear.
    write(folders.own / "described" / "model.json", "{}");
    write(folders.own / "described" / "README.md");
    // The next three folders hold a proper weight file, and only their invalid ids keep them out.
    write(folders.own / ".hidden" / "a.gguf");
    write(folders.own / "with space" / "a.gguf");
    write(folders.own / std::string(101, 'a') / "a.gguf");
    // Lies directly in the models folder, so there is no folder name that could serve as its id.
    write(folders.own / "loose.gguf");

    EXPECT_EQ(scanned(folders.dirs), json::parse(R"([{
        "id": "tiny", "source": "app", "files": [{"name": "tiny.gguf", "sizeBytes": 5, "partial": false}],
        "info": {"name": "Tiny"}}])"));
}

// A side file such as tokenizer.json counts only where both config.json and a safetensors file are
// present. The folder "half" has weights but no configuration, so its tokenizer is left out and
// the weights alone are listed.
TEST(ModelDirs, ListsMlxSideFilesOnlyBesideConfigAndWeights) {
    Folders folders;
    // Both the configuration and the weights may still be downloading.
    write(folders.own / "mlx" / "config.json.part", "{");
    // Listed under its final name with partial set to true; the size is that of the bytes written
    // so far, here 3.
    write(folders.own / "mlx" / "model-00001.safetensors.part", "abc");
    write(folders.own / "mlx" / "tokenizer.json", "{}");
    write(folders.own / "mlx" / "model.json", "{}");
    // Neither a weight file nor a known side file, so it stays out even of a complete MLX folder.
    write(folders.own / "mlx" / "notes.txt");
    write(folders.own / "half" / "tokenizer.json", "{}");
    write(folders.own / "half" / "weights.safetensors", "w");

    EXPECT_EQ(scanned(folders.dirs), json::parse(R"([
        {"id": "half", "source": "app", "files": [{"name": "weights.safetensors", "sizeBytes": 1, "partial": false}],
         "info": null},
        {"id": "mlx", "source": "app", "files": [{"name": "config.json", "sizeBytes": 1, "partial": true},
                   {"name": "model-00001.safetensors", "sizeBytes": 3, "partial": true},
                   {"name": "tokenizer.json", "sizeBytes": 2, "partial": false}],
         "info": {}}])"));
}

TEST(ModelDirs, PartialFilesShowInTheOwnFolderAndHideAModelElsewhere) {
    Folders folders;
    write(folders.own / "tiny" / "tiny.gguf.part", "123");
    // One unfinished file hides the whole model in a source other than the own folder, even though
    // other.gguf beside it is complete.
    write(folders.editor / "busy" / "busy.gguf.part", "1");
    write(folders.editor / "busy" / "other.gguf", "1");

    EXPECT_EQ(scanned(folders.dirs), json::parse(R"([{
        "id": "tiny", "source": "app", "files": [{"name": "tiny.gguf", "sizeBytes": 3, "partial": true}],
        "info": null}])"));
}

// The finished "both" is listed once, from the own folder. The own "pending" is only partly there,
// so the editor's finished copy is listed too and the id appears twice.
TEST(ModelDirs, TheOwnCopyWinsUnlessItIsStillDownloading) {
    Folders folders;
    write(folders.own / "both" / "both.gguf");
    write(folders.editor / "both" / "both.gguf");
    write(folders.own / "pending" / "pending.gguf.part");
    write(folders.editor / "pending" / "pending.gguf");
    write(folders.editor / "elsewhere" / "elsewhere.gguf");

    auto models = folders.dirs.scan();
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& model : models)
        listed.emplace_back(model.id, json(model.source).get<std::string>());
    // The own folder's models come first, then those of the other source, each group sorted by id.
    // That is why "pending" stands before "elsewhere".
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{
                          {"both", "app"},
                          {"pending", "app"},
                          {"elsewhere", "extension"},
                          {"pending", "extension"},
                      }));
}

TEST(ModelDirs, ReadsADescriptionUpToItsLimit) {
    Folders folders;
    write(folders.own / "big" / "big.gguf");
    // A JSON string of exactly one byte more than the limit.
    write(folders.own / "big" / "model.json", "\"" + std::string(k_max_info_bytes - 1, 'a') + "\"");
    write(folders.own / "broken" / "broken.gguf");
    write(folders.own / "broken" / "model.json", "{not json");
    write(folders.own / "fits" / "fits.gguf");
    // Two letters fewer than the limit plus two quotes come to exactly the limit, which is still
    // accepted.
    write(folders.own / "fits" / "model.json",
          "\"" + std::string(k_max_info_bytes - 2, 'a') + "\"");

    auto models = folders.dirs.scan();
    // The scan sorts by id, so the indexes below mean big, broken and fits. An oversized or
    // unreadable description leaves info null but does not drop the model.
    ASSERT_EQ(models.size(), 3u);
    EXPECT_TRUE(models[0].info.is_null());
    EXPECT_TRUE(models[1].info.is_null());
    EXPECT_TRUE(models[2].info.is_string());
}

TEST(ModelDirs, ResolvesFinishedFilesOwnFolderFirst) {
    Folders folders;
    write(folders.editor / "m" / "m.gguf");
    EXPECT_EQ(folders.dirs.resolve("m", "m.gguf"), folders.editor / "m" / "m.gguf");
    // The same name now exists in both folders, and the answer moves from the editor's copy to the
    // own one.
    write(folders.own / "m" / "m.gguf");
    EXPECT_EQ(folders.dirs.resolve("m", "m.gguf"), folders.own / "m" / "m.gguf");

    // An unfinished file is found neither under its final name nor under the name it has on disk.
    write(folders.own / "part" / "part.gguf.part");
    EXPECT_EQ(folders.dirs.resolve("part", "part.gguf"), std::nullopt);
    EXPECT_EQ(folders.dirs.resolve("part", "part.gguf.part"), std::nullopt);

    write(folders.own / "mlx" / "config.json");
    EXPECT_EQ(folders.dirs.resolve("mlx", "config.json"), std::nullopt);  // no weights yet
    // Even an unfinished weight file makes the folder an MLX one, and the finished config.json can
    // then be resolved.
    write(folders.own / "mlx" / "w.safetensors.part");
    EXPECT_EQ(folders.dirs.resolve("mlx", "config.json"), folders.own / "mlx" / "config.json");

    write(folders.own / "m" / "model.json");
    // The description exists on disk, but it is not a model file and so is not handed out as one.
    EXPECT_EQ(folders.dirs.resolve("m", "model.json"), std::nullopt);
    // Joined as plain text this path would reach the real m.gguf in the own folder, so only the
    // check of the id makes it fail.
    EXPECT_EQ(folders.dirs.resolve("../own/m", "m.gguf"), std::nullopt);
}

TEST(ModelDirs, SavesADescriptionWholeAndRefusesOneTooLarge) {
    Folders folders;
    ASSERT_TRUE(folders.dirs.save_info("new", {{"name", "New"}}).ok());
    std::ifstream saved(folders.own / "new" / "model.json");
    std::string text((std::istreambuf_iterator<char>(saved)), {});
    // The description is written indented by two spaces and without a final line break. The folder
    // "new" did not exist before, so saving creates it.
    EXPECT_EQ(text, "{\n  \"name\": \"New\"\n}");

    // Two quotes make the written text one byte too long.
    auto large = folders.dirs.save_info("new", std::string(k_max_info_bytes - 1, 'a'));
    ASSERT_FALSE(large.ok());
    EXPECT_EQ(large.error().message, "model description too large");
    EXPECT_EQ(folders.dirs.scan().size(), 0u) << "a description alone is no model";
    // The refused text has not touched the file: the earlier description can still be read in
    // full.
    EXPECT_EQ(json::parse(std::ifstream(folders.own / "new" / "model.json")),
              json({{"name", "New"}}));

    auto invalid = folders.dirs.save_info("../escape", {});
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error().message, "invalid model id");
}

TEST(ModelDirs, RemovesOnlyTheOwnFolder) {
    Folders folders;
    write(folders.own / "m" / "m.gguf");
    write(folders.editor / "m" / "m.gguf");
    // The id exists in both folders. Only the own copy may go, because the other one belongs to a
    // different program.
    EXPECT_TRUE(folders.dirs.remove("m").ok());
    EXPECT_FALSE(fs::exists(folders.own / "m"));
    EXPECT_TRUE(fs::exists(folders.editor / "m" / "m.gguf"));
    EXPECT_TRUE(folders.dirs.remove("never-there").ok());
    // As a path, "." would name the models folder itself, and removing it would take every model
    // along.
    EXPECT_EQ(folders.dirs.remove(".").error().message, "invalid model id");
}

TEST(ModelDirs, FindsTheReleaseBuildAndTheEditorFolders) {
    const fs::path data = "/data/com.talvoria.desktop.test";
    // The data folder's name differs from the release identifier given as the second argument. The
    // release build's folder is therefore looked for beside it, under the same parent.
    auto dirs = ModelDirs::for_app(data, "com.talvoria.desktop", fs::path("/config"));
    EXPECT_EQ(dirs.own(), data / "models");
    std::vector<std::string> sources;
    for (const auto& source : dirs.sources())
        sources.push_back(json(source.source).get<std::string>() + " " + source.folder.string());
    // The main app comes before the editors, and the editors are in alphabetical order. The
    // folders are listed although these paths need not exist.
    EXPECT_EQ(sources, (std::vector<std::string>{
                           "mainApp /data/com.talvoria.desktop/models",
                           "extension /config/Antigravity IDE/User/globalStorage/"
                           "talvoria.talvoria/models",
                           "extension /config/Code/User/globalStorage/talvoria.talvoria/models",
                           "extension /config/Cursor/User/globalStorage/talvoria.talvoria/models",
                           "extension /config/VSCodium/User/globalStorage/talvoria.talvoria/models",
                       }));

    // Here the data folder already is the release build's, so it is not listed again as a source.
    // Without a configuration folder there are no editor folders either.
    auto release =
        ModelDirs::for_app("/data/com.talvoria.desktop", "com.talvoria.desktop", std::nullopt);
    EXPECT_TRUE(release.sources().empty());
}

TEST(Downloads, SignalsOnlyARunningDownload) {
    Downloads downloads;
    EXPECT_FALSE(downloads.is_running("m"));
    // Must pass quietly, and must not be kept for later: the download added next starts its own
    // signal.
    downloads.signal("m", DownloadSignal::Cancel);  // nothing to signal
    auto signal = downloads.add("m");
    EXPECT_TRUE(downloads.is_running("m"));
    downloads.signal("m", DownloadSignal::Pause);
    // The value returned by add is the very signal the table changes, which is how a download
    // learns of a pause or cancel.
    EXPECT_EQ(signal->load(), DownloadSignal::Pause);
    downloads.remove("m");
    EXPECT_FALSE(downloads.is_running("m"));
}

}  // namespace
}  // namespace talvoria::models
