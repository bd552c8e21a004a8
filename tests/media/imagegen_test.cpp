#include "media/imagegen.hpp"

#include <signal.h>

#include <fstream>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "support/engine_stand_in.hpp"
#include "support/process_table.hpp"
#include "support/release_stand_in.hpp"
#include "support/run_task.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"
#include "support/zip_archive.hpp"

namespace talvoria::imagegen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = talvoria::platform::Json;
using testing::ReleaseStandIn;
using testing::run_task;
using testing::ScopedVariable;

// The one archive name listed for the cpu backend. The install fixture serves the archive under it
// and files the digest under it, so both must use this exact text.
constexpr std::string_view k_asset = "sd-master-a1ded76-bin-Linux-Ubuntu-24.04-x86_64.zip";

std::string read_text(const fs::path& file) {
    std::ifstream input(file);
    return std::string(std::istreambuf_iterator<char>(input), {});
}

// Each line is a JSON value of its own, returned in file order, so back() is the latest entry. A
// missing file gives an empty list.
std::vector<json> read_lines(const fs::path& file) {
    std::vector<json> lines;
    std::ifstream input(file);
    for (std::string line; std::getline(input, line);)
        lines.push_back(json::parse(line));
    return lines;
}

TEST(ImageEngineRules, BuildNumbersFlagsAndProgress) {
    // The number runs from the prefix to the next hyphen or the end and has to fit 32 bits:
    // 4294967295 is taken, 4294967296 is not. A leading plus is accepted, while a second hyphen
    // right after the prefix leaves nothing to read.
    EXPECT_EQ(build_number(k_build_folder), 945u);
    EXPECT_EQ(build_number("sd-master-+12"), 12u);
    EXPECT_EQ(build_number("sd-master-4294967295-x"), 4294967295u);
    for (std::string_view none : {"sd-master-", "sd-master", "sd-master-x-1", "sd-master--1",
                                  "sd-master-4294967296", "sd-master-1x-a", "b945", "sd-945"})
        EXPECT_EQ(build_number(none), std::nullopt) << none;

    // The flags don't follow one pattern: clipVision gets an underscore, highNoise gets hyphens
    // and a further word, and connectors gains a prefix. A flag can't be worked out from its role.
    // Roles match exactly, so a capital or an underscore finds nothing.
    const std::pair<std::string_view, std::optional<std::string_view>> flags[] = {
        {"diffusion", "--diffusion-model"},
        {"highNoise", "--high-noise-diffusion-model"},
        {"vae", "--vae"},
        {"tae", "--tae"},
        {"llm", "--llm"},
        {"t5xxl", "--t5xxl"},
        {"clipVision", "--clip_vision"},
        {"audioVae", "--audio-vae"},
        {"connectors", "--embeddings-connectors"},
        {"Diffusion", std::nullopt},
        {"high_noise", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [role, flag] : flags)
        EXPECT_EQ(flag_for(role), flag) << role;

    EXPECT_EQ(json(EngineProgress{"cpu", "downloading", 5, std::nullopt, std::nullopt}).dump(),
              R"({"backend":"cpu","phase":"downloading","receivedBytes":5,"totalBytes":null,)"
              R"("error":null})");
    EXPECT_EQ(engine_assets("cpu"), std::vector<std::string>{std::string(k_asset)});
    EXPECT_TRUE(engine_assets("metal").empty());
}

TEST(ImageEngineRules, ReleasesComeFromTheEnvironmentOnlyWithTheirAddress) {
    testing::TempFolder folder;
    const fs::path digests = folder / "digests.json";
    std::ofstream(digests) << R"({"a.zip": "ABC"})";
    {
        // With no release address set, the digests file is ignored: the built-in address and a
        // table that knows k_asset are used.
        ScopedVariable base("TALVORIA_IMAGE_ENGINE_RELEASES_URL", std::nullopt);
        ScopedVariable file("TALVORIA_IMAGE_ENGINE_DIGESTS", digests.string());
        auto releases = EngineReleases::from_environment();
        EXPECT_EQ(releases.base,
                  "https://github.com/leejet/stable-diffusion.cpp/releases/download");
        EXPECT_EQ(releases.digests.count(std::string(k_asset)), 1u);
        EXPECT_EQ(releases.record_url(),
                  "https://api.github.com/repos/leejet/stable-diffusion.cpp/releases/tags/"
                  "master-945-a1ded76");
    }
    // The record address can be set by itself. Its trailing slash is dropped before the path is
    // added, so no double slash appears.
    ScopedVariable api("TALVORIA_IMAGE_ENGINE_RELEASE_API_URL", "http://127.0.0.1:9/api/");
    EXPECT_EQ(EngineReleases::from_environment().record_url(),
              "http://127.0.0.1:9/api/releases/tags/master-945-a1ded76");
    ScopedVariable base("TALVORIA_IMAGE_ENGINE_RELEASES_URL", "http://127.0.0.1:9/releases/");
    ScopedVariable file("TALVORIA_IMAGE_ENGINE_DIGESTS", digests.string());
    auto releases = EngineReleases::from_environment();
    EXPECT_EQ(releases.base, "http://127.0.0.1:9/releases");
    // The digest is lowered from ABC to abc, and the file's table takes the place of the built-in
    // one instead of adding to it.
    EXPECT_EQ(releases.digests,
              (std::map<std::string, std::string, std::less<>>{{"a.zip", "abc"}}));
}

TEST(ImageEngineRules, StartRequestsReadAsThePageWritesThem) {
    auto read = platform::read_json<StartImageServer>(json::parse(
        R"({"modelId":"m","backend":"cpu","files":[{"role":"diffusion","name":"a.gguf"}],"x":1})"));
    ASSERT_TRUE(read.ok()) << read.error().message;
    EXPECT_FALSE(read->vae_on_cpu);
    EXPECT_EQ(read->files.at(0).name, "a.gguf");
    // An absent vaeOnCpu is fine, but an explicit null is an invalid type. Messages are searched
    // for a part because the full text may say more.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"({"backend":"cpu","files":[]})", "missing field `modelId`"},
        {R"({"modelId":"m","backend":"cpu","files":[{"role":"vae"}]})", "missing field `name`"},
        {R"({"modelId":"m","backend":"cpu","files":[],"vaeOnCpu":null})", "invalid type"},
    };
    for (const auto& [text, message] : refused) {
        auto failed = platform::read_json<StartImageServer>(json::parse(text));
        ASSERT_FALSE(failed.ok()) << text;
        EXPECT_NE(failed.error().message.find(message), std::string::npos)
            << failed.error().message;
    }
}

// ---- install ------------------------------------------------------------------------------------

class ImageEngineInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // Leaves the release server and the engine agreeing on one archive, so an install succeeds
        // until a test changes one side.
        archive = testing::image_engine_archive(TALVORIA_STAND_IN_IMAGE_ENGINE);
        release.serve(std::string(k_asset), archive);
        publish_digest(platform::sha256_hex(archive));
    }

    void publish_digest(std::string digest) {
        engine->use_releases(
            {release.base(), {{std::string(k_asset), std::move(digest)}}, release.api()});
    }

    Result<fs::path> ensure(std::string backend = "cpu") {
        // Progress may arrive on another thread, and two ensure calls can run at once, so the list
        // is guarded. Events are stored as JSON, the form the expectations compare.
        auto ensuring = engine->ensure(backend, [this](const EngineProgress& progress) {
            std::lock_guard lock(mutex);
            events.push_back(json(progress));
        });
        return run_task(tasks, std::move(ensuring));
    }

    // Hands over the events and leaves the list empty, so the next call sees only what came after
    // this one.
    std::vector<json> taken_events() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    fs::path backend_folder() const { return engine->backend_folder("cpu"); }

    testing::TempFolder folder;
    ReleaseStandIn release{std::string(k_release_tag), "leejet/stable-diffusion.cpp"};
    platform::Runtime tasks{2, 4};
    // The stall limit of one second keeps the stalled download short. The engine is declared after
    // the folder and the runtime it is created from.
    std::shared_ptr<ImageEngine> engine =
        ImageEngine::create(tasks, folder / "data", {.download_stall = 1s}).value();
    std::string archive;
    std::mutex mutex;
    std::vector<json> events;
};

TEST_F(ImageEngineInstall, InstallsOnceAndAnswersFromDiskAfterwards) {
    // Slow delivery brings the archive in pieces, so the first event can be seen before everything
    // has arrived.
    release.set_delivery(ReleaseStandIn::Delivery::Throttled);
    auto installed = ensure();
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    EXPECT_EQ(*installed, backend_folder() / "build" / "bin" / "sd-server");
    EXPECT_EQ(engine->installed("cpu"), *installed);
    EXPECT_TRUE(fs::is_regular_file(backend_folder() / "ready"));
    EXPECT_FALSE(fs::exists(backend_folder() / k_asset)) << "the archive is removed";

    auto seen = taken_events();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front()["phase"], "downloading") << "the first piece is reported at once";
    EXPECT_LT(seen.front()["receivedBytes"].get<std::uint64_t>(), archive.size());
    // The last two events are the extracting and ready ones checked below; those before them
    // belong to the download and must know the full size.
    for (std::size_t index = 0; index + 2 < seen.size(); ++index)
        EXPECT_EQ(seen[index]["totalBytes"], archive.size());
    EXPECT_EQ(seen[seen.size() - 2].dump(), json({{"backend", "cpu"},
                                                  {"phase", "extracting"},
                                                  {"receivedBytes", archive.size()},
                                                  {"totalBytes", archive.size()},
                                                  {"error", nullptr}})
                                                .dump());
    EXPECT_EQ(seen.back().dump(), R"({"backend":"cpu","phase":"ready","receivedBytes":0,)"
                                  R"("totalBytes":null,"error":null})");

    // Installed: no request, no event.
    ASSERT_TRUE(ensure().ok());
    EXPECT_EQ(release.downloads(), 1);
    EXPECT_TRUE(taken_events().empty());

    // Without its marker the engine counts as absent and is installed afresh, leftovers removed.
    fs::remove(backend_folder() / "ready");
    std::ofstream(backend_folder() / "leftover") << "x";
    EXPECT_EQ(engine->installed("cpu"), std::nullopt);
    ASSERT_TRUE(ensure().ok());
    EXPECT_EQ(release.downloads(), 2);
    EXPECT_FALSE(fs::exists(backend_folder() / "leftover"));
}

TEST_F(ImageEngineInstall, AnArchiveWithoutLengthHasNoTotal) {
    release.set_delivery(ReleaseStandIn::Delivery::NoLength);
    ASSERT_TRUE(ensure().ok());
    auto seen = taken_events();
    ASSERT_GE(seen.size(), 3u);
    for (const auto& event : seen)
        EXPECT_TRUE(event["totalBytes"].is_null()) << event;
    EXPECT_EQ(seen[seen.size() - 2]["receivedBytes"], archive.size());
}

TEST_F(ImageEngineInstall, FailuresAreAnsweredAndReportedAndLeaveNoMarker) {
    struct Case {
        std::string_view name;
        std::function<void()> arrange;
        std::string sentence;
        // Whether the backend folder is still there after the failure. A wrong checksum removes
        // it, while a stalled download, a 404 or an archive without the program leaves it.
        bool folder_remains;
    };
    const std::string asset(k_asset);
    const Case cases[] = {
        {"stall", [&] { release.set_delivery(ReleaseStandIn::Delivery::Stalled); },
         "The image engine download stalled; check the connection and try again.", true},
        {"404",
         [&] {
             // Only the archive's address is wrong; its digest and the record address stay right,
             // so the 404 belongs to the archive itself.
             engine->use_releases({release.base() + "/missing",
                                   {{asset, platform::sha256_hex(archive)}},
                                   release.api()});
         },
         "Could not download the image engine (HTTP 404 for " + asset + ")", true},
        {"other bytes", [&] { release.serve(asset, archive + "tampered"); },
         "The downloaded image engine (" + asset + ") didn't match its checksum", false},
        {"a digest of another form", [&] { publish_digest("abc"); },
         "The image engine file " + asset + " isn't one this version knows; update the app.",
         false},
        {"no program inside",
         [&] {
             // The digest of this archive is published too, so it passes the checksum and fails
             // only when the program is looked for.
             const std::string empty = testing::zip_of({{"README.txt", "nothing"}});
             release.serve(asset, empty);
             publish_digest(platform::sha256_hex(empty));
         },
         "sd-server was not found in the downloaded image engine (" + asset + ")", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Restores the working setup before each case, since the cases share one release server
        // and one engine; arrange must come after it to have an effect.
        release.set_delivery(ReleaseStandIn::Delivery::WithLength);
        release.serve(asset, archive);
        publish_digest(platform::sha256_hex(archive));
        test.arrange();
        auto failed = ensure();
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message, test.sentence);
        auto seen = taken_events();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().dump(), json({{"backend", "cpu"},
                                            {"phase", "failed"},
                                            {"receivedBytes", 0},
                                            {"totalBytes", nullptr},
                                            {"error", test.sentence}})
                                          .dump());
        EXPECT_FALSE(fs::exists(backend_folder() / "ready"));
        if (test.name != "a digest of another form") {
            EXPECT_EQ(fs::exists(backend_folder()), test.folder_remains);
        }
    }
}

TEST_F(ImageEngineInstall, WithoutABuiltInDigestTheReleaseRecordVouchesForTheArchive) {
    const std::string asset(k_asset);
    const std::string unknown =
        "The image engine file " + asset + " isn't one this version knows; update the app.";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string sentence;  // empty: installs
    };
    const std::vector<Case> cases = {
        {"the record's digest", [] {}, ""},
        {"a wrong digest",
         [&] { release.set_record_digest(asset, "sha256:" + std::string(64, '0')); },
         "The downloaded image engine (" + asset + ") didn't match its checksum"},
        {"listed without a digest", [&] { release.set_record_digest(asset, std::nullopt); },
         unknown},
        {"no such release", [&] { release.set_record_status(404); }, unknown},
        {"a refused record", [&] { release.set_record_status(403); },
         "Could not download the image engine (HTTP 403 for " + asset + ")"},
        {"no answer", [&] { release.set_record_status(0); },
         "The image engine download didn't start; check the connection and try again."},
    };
    for (const auto& [name, arrange, sentence] : cases) {
        SCOPED_TRACE(name);
        // The built-in table carries no digest for the archive.
        publish_digest("");
        std::error_code ignored;
        // An earlier case may have installed the engine, and with its marker in place ensure would
        // answer from disk and not ask for the record.
        fs::remove_all(backend_folder(), ignored);
        release.set_record_status(200);
        // The record writes its digest with the algorithm in front, sha256: and then the hex,
        // while the built-in table holds the bare hex.
        release.set_record_digest(asset, "sha256:" + platform::sha256_hex(archive));
        arrange();
        // The counters run on over the cases, so each case compares with its own starting values.
        const int records = release.records();
        const int downloads = release.downloads();
        auto installed = ensure();
        // Each case asks for the record exactly once, also when it is refused or gets no answer,
        // so a failed request is not repeated.
        EXPECT_EQ(release.records(), records + 1);
        if (sentence.empty()) {
            ASSERT_TRUE(installed.ok()) << installed.error().message;
            EXPECT_TRUE(fs::is_regular_file(backend_folder() / "ready"));
        } else {
            ASSERT_FALSE(installed.ok());
            EXPECT_EQ(installed.error().message, sentence);
            EXPECT_FALSE(fs::exists(backend_folder() / "ready"));
            // A wrong digest is the one failing case allowed to download, because the bytes must
            // be there before they can be hashed.
            EXPECT_EQ(taken_events().back()["error"], sentence);
            // Nothing is fetched that no digest vouches for.
            if (name != "a wrong digest")
                EXPECT_EQ(release.downloads(), downloads);
        }
    }

    // A digest of the table needs no record.
    publish_digest(platform::sha256_hex(archive));
    // Makes ensure install again; an answer from disk would ask for no record either and prove
    // nothing.
    fs::remove(backend_folder() / "ready");
    const int records = release.records();
    ASSERT_TRUE(ensure().ok());
    EXPECT_EQ(release.records(), records);
}

TEST_F(ImageEngineInstall, OtherBackendsAreRefusedWithoutAnEvent) {
    for (std::string backend : {"metal", "vulkan", "CPU"}) {
        auto refused = ensure(backend);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message,
                  "Image generation isn't available for this computer's graphics yet");
    }
    EXPECT_TRUE(taken_events().empty());
    EXPECT_EQ(release.downloads(), 0);
}

TEST_F(ImageEngineInstall, TwoCallsAtOnceDownloadOnce) {
    // Keeps the first download going long enough for the second call to meet it.
    release.set_delivery(ReleaseStandIn::Delivery::Throttled);
    auto first = std::async(std::launch::async, [this] { return ensure(); });
    auto second = std::async(std::launch::async, [this] { return ensure(); });
    ASSERT_TRUE(first.get().ok());
    ASSERT_TRUE(second.get().ok());
    EXPECT_EQ(release.downloads(), 1);
    auto seen = taken_events();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const json& event) { return event["phase"] == "ready"; }),
              1);
}

TEST_F(ImageEngineInstall, SweepsOlderImageBuildsOnly) {
    const fs::path runtime_folder = engine->build_folder().parent_path();
    // Build 900 is older than the engine's own 945. Only its cpu folder should go, since cpu is
    // the backend that ensure makes ready here.
    const fs::path old_build = runtime_folder / "sd-master-900-0000000";
    for (const fs::path& made : {old_build / "cpu" / "build", old_build / "metal",
                                 runtime_folder / "sd-master-999-fffffff" / "cpu",
                                 runtime_folder / "b100" / "cpu", runtime_folder / "notes"})
        fs::create_directories(made);
    ASSERT_TRUE(ensure().ok());
    // The sweep may go on after ensure has answered, so this waits for it. The folders expected to
    // stay are checked afterwards, when the sweep has had its chance to remove them.
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists(old_build / "cpu"); }));
    EXPECT_TRUE(fs::exists(old_build / "metal")) << "a backend not ready in the new build stays";
    EXPECT_TRUE(fs::exists(runtime_folder / "sd-master-999-fffffff" / "cpu")) << "newer";
    // A name such as b100 carries no build number, just as b945 gives none in the rules test.
    EXPECT_TRUE(fs::exists(runtime_folder / "b100" / "cpu")) << "llama.cpp's own";
    EXPECT_TRUE(fs::exists(runtime_folder / "notes"));
}

// ---- the server ---------------------------------------------------------------------------------

class ImageServer : public ::testing::Test {
protected:
    // Puts the engine in place with its program and marker, the two things an install is checked
    // for, so no test here downloads. Model a gets two files and model b one.
    void SetUp() override {
        const fs::path program = engine->backend_folder("cpu") / "build" / "bin" / "sd-server";
        fs::create_directories(program.parent_path());
        fs::copy_file(TALVORIA_STAND_IN_IMAGE_ENGINE, program);
        std::ofstream(engine->backend_folder("cpu") / "ready") << "";
        for (const char* file : {"model.gguf", "vae.safetensors"})
            testing::write_model_file(dirs, "a", file, 16);
        testing::write_model_file(dirs, "b", "model.gguf", 16);
    }

    // The defaults form a request that starts, so a test names only what it changes.
    static StartImageServer request(std::string model = "a",
                                    std::vector<ModelFile> files = {{"diffusion", "model.gguf"}},
                                    bool vae_on_cpu = false) {
        return {std::move(model), "cpu", std::move(files), vae_on_cpu};
    }

    Status start(StartImageServer wanted = request()) {
        auto starting = engine->start(dirs, std::move(wanted));
        return run_task(tasks, std::move(starting));
    }
    std::optional<std::string> running() { return run_task(tasks, engine->running()); }
    std::string lost(std::string detail) {
        return run_task(tasks, engine->lost(std::move(detail)));
    }

    // The starts the stand-in recorded, oldest first.
    std::vector<json> starts() const { return read_lines(record); }

    testing::TempFolder folder;
    // The paths come before the variables that carry them, and the variables before the engine, so
    // a started program finds them in its environment.
    fs::path record = folder / "starts.jsonl";
    fs::path requests = folder / "requests.txt";
    ScopedVariable record_variable{"TALVORIA_STAND_IN_RECORD", record.string()};
    ScopedVariable requests_variable{"TALVORIA_STAND_IN_REQUESTS", requests.string()};
    platform::Runtime tasks{2, 4};
    models::ModelDirs dirs{folder / "data" / "models", {}};
    // The short deadline limits the start that never becomes ready to about 1.5 seconds, and
    // polling every 50 ms notices a ready server soon.
    std::shared_ptr<ImageEngine> engine =
        ImageEngine::create(tasks, folder / "data", {.ready_deadline = 1500ms, .poll = 50ms})
            .value();
};

TEST_F(ImageServer, CommandLineWithAndWithoutTheVaeOnTheCpu) {
    const fs::path models = dirs.own() / "a";
    for (bool vae_on_cpu : {false, true}) {
        SCOPED_TRACE(vae_on_cpu);
        ASSERT_TRUE(start(request("a", {{"diffusion", "model.gguf"}, {"vae", "vae.safetensors"}},
                                  vae_on_cpu))
                        .ok());
        const json started = starts().back();
        // The port isn't known beforehand, so it is taken from the record: two file flags with
        // their paths fill positions 0 to 3, the address pair 4 and 5, and the port follows its
        // flag at 7.
        std::vector<std::string> expected = {"--diffusion-model",
                                             (models / "model.gguf").string(),
                                             "--vae",
                                             (models / "vae.safetensors").string(),
                                             "--listen-ip",
                                             "127.0.0.1",
                                             "--listen-port",
                                             started["args"][7].get<std::string>(),
                                             "--diffusion-fa"};
        if (vae_on_cpu)
            expected.insert(expected.end(), {"--backend", "vae=cpu"});
        EXPECT_EQ(started["args"], json(expected));
        EXPECT_EQ(started["cwd"], (engine->backend_folder("cpu") / "build" / "bin").string());
        EXPECT_EQ(running(), "a");
    }
    EXPECT_TRUE(testing::process_ends(starts().front()["pid"].get<pid_t>()))
        << "the second start ended the first server";
}

TEST_F(ImageServer, RefusalsLeaveTheRunningServerAlone) {
    ASSERT_TRUE(start().ok());
    const std::vector<ModelFile> nine(9, ModelFile{"diffusion", "model.gguf"});
    // A request needs a diffusion file, and its roles must be ones that flag_for knows. The path
    // into model b names a file that exists, yet it is answered as missing, so a name can't reach
    // outside its own model's folder.
    const std::pair<StartImageServer, std::string> refused[] = {
        {request("a", {{"vae", "vae.safetensors"}}), "invalid model request"},
        {request("a", nine), "invalid model request"},
        {request("a", {{"Diffusion", "model.gguf"}}), "invalid model request"},
        {request("a", {{"diffusion", "model.gguf"}, {"high_noise", "model.gguf"}}),
         "invalid model request"},
        {request("a", {{"diffusion", "missing.gguf"}}),
         "The model file missing.gguf wasn't found; download the model first"},
        {request("a", {{"diffusion", "../b/model.gguf"}}),
         "The model file ../b/model.gguf wasn't found; download the model first"},
        {StartImageServer{"a", "metal", {{"diffusion", "model.gguf"}}, false},
         "The image engine isn't installed yet"},
    };
    for (const auto& [wanted, sentence] : refused) {
        auto answer = start(wanted);
        ASSERT_FALSE(answer.ok()) << sentence;
        EXPECT_EQ(answer.error().message, sentence);
    }
    EXPECT_EQ(running(), "a");
    // One recorded start means that none of the refused requests launched a program, not even
    // briefly.
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(ImageServer, AStartReplacesTheServerAndAFailedOneLeavesNone) {
    ASSERT_TRUE(start(request("a")).ok());
    ASSERT_TRUE(start(request("b")).ok());
    EXPECT_EQ(running(), "b");
    EXPECT_TRUE(testing::process_ends(starts().at(0)["pid"].get<pid_t>()));

    ScopedVariable exit("TALVORIA_STAND_IN_EXIT", "code:3");
    // Server b is ended although the start meant to replace it fails, so no model is running
    // afterwards; there is no return to the earlier one.
    EXPECT_FALSE(start(request("a")).ok());
    EXPECT_TRUE(testing::process_ends(starts().at(1)["pid"].get<pid_t>()));
    EXPECT_EQ(running(), std::nullopt);
}

TEST_F(ImageServer, WaitsForTheCapabilitiesToAnswer) {
    // About eight polls of 50 ms fit into 400 ms. The test asks for only three requests, which
    // leaves room for slow answers.
    ScopedVariable unavailable("TALVORIA_STAND_IN_UNAVAILABLE_MS", "400");
    ASSERT_TRUE(start().ok());
    const std::string asked = read_text(requests);
    EXPECT_GE(std::count(asked.begin(), asked.end(), '\n'), 3) << asked;
    EXPECT_EQ(asked.find("GET /sdcpp/v1/capabilities "), 0u) << asked;
}

TEST_F(ImageServer, FailedStartsAreExplained) {
    // Expected for signal 9, the one the system sends when memory runs out; signal 6 below is
    // merely named by its number.
    const std::string out_of_memory =
        "The image engine exited (the system stopped it, most likely because the computer ran "
        "out of memory: close other apps, or pick a smaller model or context size).";
    struct Case {
        std::optional<std::string> log;
        std::optional<std::string> exit;
        std::optional<std::string> silent;
        std::string sentence;
    };
    // The log's text is added after an exit, but not when the deadline passes: the last case logs
    // a line and its sentence doesn't mention it.
    const Case cases[] = {
        {"[ERROR] model loading failed", "code:3", std::nullopt,
         "The image engine exited (exit code 3). [ERROR] model loading failed"},
        {std::nullopt, "signal:9", std::nullopt, out_of_memory},
        {std::nullopt, "signal:6", std::nullopt, "The image engine exited (signal 6)."},
        {"[INFO ] loading", std::nullopt, "1", "The image engine did not become ready in time."},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.sentence);
        ScopedVariable log("TALVORIA_STAND_IN_LOG", test.log);
        ScopedVariable exit("TALVORIA_STAND_IN_EXIT", test.exit);
        ScopedVariable silent("TALVORIA_STAND_IN_SILENT", test.silent);
        auto failed = start();
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error().message, test.sentence);
        EXPECT_TRUE(testing::process_ends(starts().back()["pid"].get<pid_t>()));
        EXPECT_EQ(running(), std::nullopt);
    }
    EXPECT_FALSE(fs::exists(requests)) << "an engine that never said it listens is not asked";
}

TEST_F(ImageServer, RunningAndLostFollowTheProcess) {
    EXPECT_EQ(lost("timed out"), "Image generation was stopped.");
    ASSERT_TRUE(start().ok());
    // The process still lives, so the detail is passed on and the server keeps its place.
    EXPECT_EQ(lost("timed out"), "The image engine didn't answer: timed out");
    EXPECT_EQ(running(), "a");

    const pid_t pid = starts().back()["pid"].get<pid_t>();
    ::kill(pid, SIGTERM);
    // The process can look gone a moment before its end can be collected (its other threads are
    // still leaving), and until then it counts as running.
    std::string sentence;
    // The call that finds the process ended names the signal and empties the slot, and the next
    // one only answers that generation was stopped. Polling must therefore end at the first
    // changed sentence and keep it.
    ASSERT_TRUE(testing::eventually([&] {
        sentence = lost("connection refused");
        return !sentence.starts_with("The image engine didn't answer");
    }));
    EXPECT_EQ(sentence, "The image engine stopped while drawing (signal 15).");
    EXPECT_EQ(lost("connection refused"), "Image generation was stopped.");

    ASSERT_TRUE(start().ok());
    const pid_t second = starts().back()["pid"].get<pid_t>();
    ::kill(second, SIGKILL);
    // Waits for the process itself; the engine may notice a little later, so the next line asks it
    // again until it does.
    ASSERT_TRUE(testing::process_ends(second));
    EXPECT_TRUE(testing::eventually([&] { return running() == std::nullopt; }));
    EXPECT_EQ(lost("x"), "Image generation was stopped.") << "running emptied the slot";
}

TEST_F(ImageServer, StopEndsTheServerAndEachStartRotatesTheLog) {
    run_task(tasks, engine->stop());  // nothing runs: nothing to do
    ASSERT_TRUE(start().ok());
    // With a single model file the port is at position 5: one file flag with its path, the address
    // pair, then the port's flag at 4.
    const std::string first_port = starts().back()["args"][5].get<std::string>();
    ASSERT_TRUE(start().ok());
    const std::string second_port = starts().back()["args"][5].get<std::string>();
    // The ports tell the two logs apart: the second start's is in the current file, the first
    // start's in the old one.
    EXPECT_NE(read_text(engine->log_file()).find("127.0.0.1:" + second_port), std::string::npos);
    const fs::path old_log = engine->log_file().parent_path() / "image-server.old.log";
    EXPECT_NE(read_text(old_log).find("127.0.0.1:" + first_port), std::string::npos);

    engine->stop_and_wait();
    // Checked without waiting, because stop_and_wait must not return before the process is gone.
    EXPECT_FALSE(testing::process_alive(starts().back()["pid"].get<pid_t>()));
    EXPECT_EQ(running(), std::nullopt);
}

}  // namespace
}  // namespace talvoria::imagegen
