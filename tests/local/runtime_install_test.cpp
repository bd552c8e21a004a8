/*
 * Tests how an engine gets onto the disk: which asset, backend and build names are accepted, and
 * how an archive is downloaded, checked against its SHA-256, unpacked and tried. The naming and
 * table rules are called as free functions, while the fixture runs whole installs against a local
 * release server. An asset is normally published first, which serves its bytes and puts their
 * digest into the Runtime's table; ensure() then runs the install to its end and collects the
 * progress events, which taken_events() hands over and clears. What an install leaves in the
 * temporary folder stays for the rest of the test, so a second ensure() sees it.
 */
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "local/runtime.hpp"
#include "platform/crypto.hpp"
#include "support/release_stand_in.hpp"
#include "support/run_task.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = talvoria::platform::Json;
using testing::ReleaseStandIn;
using testing::run_task;
using testing::ScopedVariable;

// The build in these names is also the one in the record's address and in engine_folder(), so the
// b12110 literals have to change together.
constexpr std::string_view k_cpu_asset = "llama-b12110-bin-ubuntu-x64.tar.gz";
constexpr std::string_view k_cuda_asset = "llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz";
constexpr std::string_view k_cudart_asset = "cudart-llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz";

TEST(EngineInstallRules, AssetNamesBackendsAndBuildNumbers) {
    // The build number may be missing, as the last of these names shows.
    for (std::string_view good :
         {k_cpu_asset, k_cudart_asset, std::string_view("cudart-llama-bin-win-cuda-12.4-x64.zip")})
        EXPECT_TRUE(valid_asset(good)) << good;
    // Each name breaks one rule: nothing between the prefix and the extension, a plain .tar, a
    // foreign prefix, two dots in a row, a slash and a space.
    for (std::string_view bad :
         {"llama-b12110-bin-.zip", "llama-b12110-bin-ubuntu-x64.tar", "other-ubuntu-x64.zip",
          "llama-b12110-bin-..-x64.zip", "llama-b12110-bin-a/b.zip", "llama-b12110-bin-x y.zip"})
        EXPECT_FALSE(valid_asset(bad)) << bad;
    EXPECT_TRUE(valid_backend("cuda-13"));
    EXPECT_FALSE(valid_backend("rocm"));
    // A build is a b followed by nothing but digits, and the number has to fit 32 bits. 4294967295
    // is the largest that does; 4294967296 gives nothing instead of wrapping round to 0.
    EXPECT_EQ(build_number("b12110"), 12110u);
    EXPECT_EQ(build_number("b4294967295"), 4294967295u);
    for (std::string_view none : {"b", "b12110x", "bfoo", "12110", "b4294967296", "b-1"})
        EXPECT_EQ(build_number(none), std::nullopt) << none;
}

TEST(EngineInstallRules, TheBuiltInTableKnowsTheNineteenAssets) {
    auto releases = EngineReleases::built_in();
    EXPECT_EQ(releases.base, "https://github.com/ggml-org/llama.cpp/releases/download");
    EXPECT_EQ(releases.record_url(),
              "https://api.github.com/repos/ggml-org/llama.cpp/releases/tags/b12110");
    EXPECT_EQ(releases.digests.size(), 19u);
    // The table and the naming rule have to agree: a new entry that valid_asset refuses fails
    // here, and the count above notices an entry that was lost or added by accident.
    for (const auto& [name, digest] : releases.digests)
        EXPECT_TRUE(valid_asset(name)) << name;
}

TEST(EngineInstallRules, ReadsOnlySha256DigestsFromTheReleaseRecord) {
    const std::string digest(64, 'a');
    // Only the first entry counts, and its upper-case digest comes back in lower case. The others
    // have another hash kind, 63 digits, a g among the digits, a null digest, no digest, no name,
    // or aren't objects at all. A bad entry is skipped without spoiling the good one.
    const json assets = json::array({
        {{"name", "a.tar.gz"}, {"digest", "sha256:" + std::string(64, 'A')}},
        {{"name", "b.tar.gz"}, {"digest", "sha512:" + digest}},
        {{"name", "c.tar.gz"}, {"digest", "sha256:" + digest.substr(1)}},
        {{"name", "d.tar.gz"}, {"digest", "sha256:" + std::string(63, 'a') + "g"}},
        {{"name", "e.tar.gz"}, {"digest", nullptr}},
        {{"name", "f.tar.gz"}},
        {{"digest", "sha256:" + digest}},
        "g.tar.gz",
    });
    const std::string record = json({{"tag_name", "b12110"}, {"assets", assets}}).dump();
    EXPECT_EQ(published_digests(record),
              (std::map<std::string, std::string, std::less<>>{{"a.tar.gz", digest}}));
    // Text that isn't JSON, and JSON of another shape, such as an object where the list of assets
    // belongs, gives an empty map and no exception.
    for (std::string_view nothing : {"", "not json", "[]", R"({"assets":{}})", R"({"x":1})"})
        EXPECT_TRUE(published_digests(nothing).empty()) << nothing;
}

// Missing values are written as null and not left out, so a reader finds the same five keys in an
// event whether or not a total or an error is known.
TEST(EngineInstallRules, ProgressKeepsEveryField) {
    EXPECT_EQ(json(RuntimeProgress{"cpu", "ready", 0, std::nullopt, std::nullopt}),
              json::parse(R"({"backend":"cpu","phase":"ready","receivedBytes":0,"totalBytes":null,
                              "error":null})"));
}

// Gives each test its own data folder, release server and Runtime. The CPU asset is already
// published, so a test with no special needs can call ensure() straight away.
class EngineInstall : public ::testing::Test {
protected:
    // The order matters: publish() adds its digest to the releases that are set at that moment, so
    // setting the empty table afterwards would throw the digest away again.
    void SetUp() override {
        runtime->use_releases({release.base(), {}, release.api()});
        publish(std::string(k_cpu_asset), stand_in_archive());
    }

    std::string stand_in_archive() {
        return testing::engine_archive(folder.path(), TALVORIA_STAND_IN_ENGINE);
    }

    // Serves `bytes` as `asset` and records their digest, as a release and the app's table would.
    void publish(const std::string& asset, const std::string& bytes) {
        release.serve(asset, bytes);
        // The table is read, extended and set again, so digests published earlier are kept.
        // Publishing the same asset a second time replaces its digest, which has to follow the new
        // bytes.
        auto releases = runtime->releases();
        releases.digests[asset] = platform::sha256_hex(bytes);
        runtime->use_releases(std::move(releases));
    }

    // Blocks until the install has succeeded or failed. Two threads may be in here at once, so the
    // callback appends under the lock. Events of several installs pile up in one list until
    // taken_events() is called.
    Result<fs::path> ensure(std::vector<std::string> assets = {std::string(k_cpu_asset)},
                            std::string backend = "cpu") {
        auto ensuring = runtime->ensure(backend, std::move(assets), [this](const auto& progress) {
            std::lock_guard lock(mutex);
            events.push_back(json(progress));
        });
        return run_task(tasks, std::move(ensuring));
    }

    // Emptying the list while handing it over lets a test look at one install at a time: after a
    // repeated install, an empty result means that it reported nothing.
    std::vector<json> taken_events() {
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    fs::path engine_folder(const std::string& backend = "cpu") const {
        return runtime->root() / "b12110" / backend;
    }

    // Members are destroyed in reverse order, so the folder and the release server outlive the
    // tasks and the Runtime that use them, and tasks outlives the Runtime created with it.
    testing::TempFolder folder;
    ReleaseStandIn release;
    platform::Runtime tasks{2, 4};
    // The stall limit of one second is what the test with the stalled delivery waits for, so it
    // bears on how long the tests take.
    std::shared_ptr<Runtime> runtime =
        Runtime::create(tasks, folder / "data", {.download_stall = 1s, .version_limit = 5s})
            .value();
    std::mutex mutex;
    std::vector<json> events;
};

TEST_F(EngineInstall, InstallsFromTheReleaseAndAnswersAtOnceAfterwards) {
    release.set_delivery(ReleaseStandIn::Delivery::Throttled);
    auto installed = ensure();
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    EXPECT_EQ(*installed, engine_folder() / "build" / "bin" / "llama-server");
    EXPECT_TRUE(fs::is_regular_file(runtime->ready_marker("cpu")));
    EXPECT_EQ(runtime->installed("cpu"), *installed);
    EXPECT_FALSE(fs::exists(engine_folder() / k_cpu_asset)) << "the archive is removed";

    auto seen = taken_events();
    // One event each for downloading, extracting and ready is the least to expect. How many more
    // download events come depends on timing, so only the first and the last two are compared.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front()["phase"], "downloading") << "the first piece is reported at once";
    // Once the archive is complete, both counts equal its size. The ready event starts again from
    // 0 with no total, so it can't be read as the end of the count.
    const auto size = fs::file_size(folder / "engine-layout-1.tar.gz");
    EXPECT_EQ(seen[seen.size() - 2], json({{"backend", "cpu"},
                                           {"phase", "extracting"},
                                           {"receivedBytes", size},
                                           {"totalBytes", size},
                                           {"error", nullptr}}));
    EXPECT_EQ(seen.back(), json({{"backend", "cpu"},
                                 {"phase", "ready"},
                                 {"receivedBytes", 0},
                                 {"totalBytes", nullptr},
                                 {"error", nullptr}}));

    // The marker and the program are on the disk by now, so this call is answered from there with
    // the same path.
    auto again = ensure();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *installed);
    EXPECT_TRUE(taken_events().empty());
    EXPECT_EQ(release.downloads(), 1);
    EXPECT_EQ(release.records(), 0) << "a digest of the table needs no record";
}

TEST_F(EngineInstall, TakesTheDigestGitHubPublishesWhereTheTableHasNone) {
    // The table carries no digests at all, as the built-in one may not.
    runtime->use_releases({release.base(), {}, release.api()});
    const std::string cpu_archive = stand_in_archive();
    // SetUp served an archive packed earlier. Serving these very bytes makes the digest computed
    // from them below fit the download, even if packing twice should give different bytes.
    release.serve(std::string(k_cpu_asset), cpu_archive);
    const std::string asset(k_cpu_asset);
    // Several causes share this sentence: a release that isn't found, a listing without a digest
    // and a digest that isn't SHA-256 all leave nothing to check the archive with, so it isn't
    // installed. A 403 and a missing answer keep sentences of their own.
    const std::string unknown =
        "The chat engine file " + asset + " isn't one this version knows; update the app.";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string sentence;  // empty: installs
    };
    const std::vector<Case> cases = {
        {"the record's digest", [] {}, ""},
        {"a wrong digest",
         [&] { release.set_record_digest(asset, "sha256:" + std::string(64, '0')); },
         "The downloaded chat engine (" + asset +
             ") didn't match its checksum, so it wasn't installed. Try again."},
        {"listed without a digest", [&] { release.set_record_digest(asset, std::nullopt); },
         unknown},
        {"a digest of another kind",
         [&] { release.set_record_digest(asset, "sha1:" + std::string(40, '0')); }, unknown},
        {"no such release", [&] { release.set_record_status(404); }, unknown},
        {"a refused record", [&] { release.set_record_status(403); },
         "Could not download the llama.cpp engine (HTTP 403 for " + asset + ")"},
        {"no answer", [&] { release.set_record_status(0); },
         "The chat engine download didn't start; check the connection and try again."},
    };
    for (const auto& [name, arrange, sentence] : cases) {
        std::error_code ignored;
        // Without this, the install of the first case would answer all the later ones, and no
        // record would be asked for.
        fs::remove_all(engine_folder(), ignored);
        // The case before may have changed the status or the digest, so both are put back before
        // arrange() spoils one of them.
        release.set_record_status(200);
        release.set_record_digest(asset, "sha256:" + platform::sha256_hex(cpu_archive));
        arrange();
        // The server counts on through the whole loop, so the number is compared with the one just
        // before. Exactly one more means that the record is asked for once and that an answer
        // isn't kept for the next case.
        const int records = release.records();
        auto installed = ensure();
        EXPECT_EQ(release.records(), records + 1) << name;
        if (sentence.empty()) {
            EXPECT_TRUE(installed.ok()) << name << ": " << installed.error().message;
            EXPECT_TRUE(fs::is_regular_file(runtime->ready_marker("cpu"))) << name;
        } else {
            ASSERT_FALSE(installed.ok()) << name;
            EXPECT_EQ(installed.error().message, sentence) << name;
            EXPECT_FALSE(fs::exists(runtime->ready_marker("cpu"))) << name;
            // The failure reaches a listener with the same words as the caller.
            EXPECT_EQ(taken_events().back()["error"], sentence) << name;
        }
    }

    // A name this version was not built for is refused before anything is asked, whatever a
    // record might say.
    const std::string other = "llama-b12110-bin-ubuntu-riscv64.tar.gz";
    // The archive is served, so only its name can be the reason for the refusal. The CPU asset has
    // no digest in the table either, yet its record is asked for: which names are known doesn't
    // depend on the table set with use_releases.
    release.serve(other, cpu_archive);
    const int records = release.records();
    auto refused = ensure({other});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "The chat engine file " + other + " isn't one this version knows; update the app.");
    EXPECT_EQ(release.records(), records);
}

TEST_F(EngineInstall, TwoConcurrentInstallsDownloadOnce) {
    // Slow delivery makes it likely that the second call arrives while the first is still
    // downloading.
    release.set_delivery(ReleaseStandIn::Delivery::Throttled);
    auto first = std::async(std::launch::async, [this] { return ensure(); });
    auto second = std::async(std::launch::async, [this] { return ensure(); });
    ASSERT_TRUE(first.get().ok());
    ASSERT_TRUE(second.get().ok());
    EXPECT_EQ(release.downloads(), 1);
    // Both installs have ended here, so no event can still be added. A single ready event shows
    // that only one of them did the work, whichever thread came first.
    auto seen = taken_events();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                            [](const json& event) { return event["phase"] == "ready"; }),
              1);
}

TEST_F(EngineInstall, TwoAssetsGrowTheCountsAcrossBothArchives) {
    fs::create_directories(folder / "runtime-libraries");
    std::ofstream(folder / "runtime-libraries" / "libcudart.so.12") << std::string(5000, 'c');
    const std::string main_archive = stand_in_archive();
    const std::string libraries = testing::archive_of(folder / "runtime-libraries");
    publish(std::string(k_cuda_asset), main_archive);
    publish(std::string(k_cudart_asset), libraries);

    auto installed = ensure({std::string(k_cuda_asset), std::string(k_cudart_asset)}, "cuda-12");
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    // The library lies at the top of its archive and has to end up at the top of the engine
    // folder, next to what the main archive brought.
    EXPECT_TRUE(fs::is_regular_file(engine_folder("cuda-12") / "libcudart.so.12"));

    std::vector<json> extracting;
    for (const auto& event : taken_events()) {
        if (event["phase"] == "extracting")
            extracting.push_back(event);
    }
    ASSERT_EQ(extracting.size(), 2u);
    // The counts run on from one archive to the next. With 1000 bytes in the first and 200 in the
    // second, the events read 1000 of 1000, then 1200 of 1200; the first total doesn't include the
    // second archive yet.
    EXPECT_EQ(extracting[0]["receivedBytes"], main_archive.size());
    EXPECT_EQ(extracting[0]["totalBytes"], main_archive.size());
    EXPECT_EQ(extracting[1]["receivedBytes"], main_archive.size() + libraries.size());
    EXPECT_EQ(extracting[1]["totalBytes"], main_archive.size() + libraries.size());
}

TEST_F(EngineInstall, AResponseWithoutLengthLeavesTheTotalUnknown) {
    release.set_delivery(ReleaseStandIn::Delivery::NoLength);
    ASSERT_TRUE(ensure().ok());
    auto seen = taken_events();
    ASSERT_GE(seen.size(), 2u);
    // The total has to stay null to the end and must not turn into the number of bytes received so
    // far.
    for (const auto& event : seen)
        EXPECT_TRUE(event["totalBytes"].is_null()) << event.dump();
}

TEST_F(EngineInstall, RefusesWhatItCannotCheck) {
    struct Case {
        std::string asset;
        std::optional<std::string> digest;  // none: as published
        std::string sentence;
    };
    const std::string asset(k_cpu_asset);
    const std::vector<Case> cases = {
        {asset, std::string(64, '0'),
         "The downloaded chat engine (llama-b12110-bin-ubuntu-x64.tar.gz) didn't match its "
         "checksum, so it wasn't installed. Try again."},
        {"llama-b12110-bin-ubuntu-vulkan-x64.tar.gz", std::nullopt,
         "The chat engine file llama-b12110-bin-ubuntu-vulkan-x64.tar.gz isn't one this version "
         "knows; update the app."},
    };
    for (const auto& [name, digest, sentence] : cases) {
        auto releases = runtime->releases();
        if (digest)
            releases.digests[name] = *digest;
        runtime->use_releases(releases);
        auto installed = ensure({name});
        ASSERT_FALSE(installed.ok()) << name;
        EXPECT_EQ(installed.error().message, sentence);
        // A marker left behind could make a later look at the folder take it for an install.
        EXPECT_FALSE(fs::exists(runtime->ready_marker("cpu")));
        EXPECT_FALSE(fs::exists(engine_folder() / name)) << "a refused archive is not kept";
        auto seen = taken_events();
        ASSERT_FALSE(seen.empty());
        // The counts go back to 0 on failure, so this event doesn't tell how much had arrived.
        EXPECT_EQ(seen.back(), json({{"backend", "cpu"},
                                     {"phase", "failed"},
                                     {"receivedBytes", 0},
                                     {"totalBytes", nullptr},
                                     {"error", sentence}}));
    }
}

TEST_F(EngineInstall, AnswersEachFailureWithItsSentence) {
    // A case that installs by mistake then shows up as "(installed)" in the comparison, and
    // error() isn't read from a result that has none.
    auto failed = [this](std::vector<std::string> assets, std::string backend = "cpu") {
        auto installed = ensure(std::move(assets), std::move(backend));
        return installed.ok() ? std::string("(installed)") : installed.error().message;
    };
    // An unknown backend, an empty list and a name that leads out of its folder share one
    // sentence.
    EXPECT_EQ(failed({std::string(k_cpu_asset)}, "rocm"), "invalid runtime request");
    EXPECT_EQ(failed({}), "invalid runtime request");
    EXPECT_EQ(failed({"../llama-b12110-bin-x.zip"}), "invalid runtime request");
    EXPECT_TRUE(taken_events().empty()) << "a request that is refused outright sends no event";

    auto releases = runtime->releases();
    // With a digest in the table the asset counts as known, so the request gets as far as the
    // download, which the server answers with 404. The digest's value plays no part, as there are
    // no bytes to compare.
    releases.digests["llama-b12110-bin-ubuntu-arm64.tar.gz"] = std::string(64, 'a');
    runtime->use_releases(releases);
    EXPECT_EQ(failed({"llama-b12110-bin-ubuntu-arm64.tar.gz"}),
              "Could not download the llama.cpp engine (HTTP 404 for "
              "llama-b12110-bin-ubuntu-arm64.tar.gz)");

    // The delivery setting stays with the server, so this case comes last.
    release.set_delivery(ReleaseStandIn::Delivery::Stalled);
    EXPECT_EQ(failed({std::string(k_cpu_asset)}),
              "The chat engine download stalled; check the connection and try again.");
}

// The digest fits the served bytes in all three installs, so the failures come from looking for
// the program or from running it, not from the download.
TEST_F(EngineInstall, ChecksTheUnpackedProgram) {
    // A folder named llama-server is no program.
    const fs::path layout = folder / "folder-layout";
    fs::create_directories(layout / "build" / "bin" / "llama-server");
    publish(std::string(k_cpu_asset), testing::archive_of(layout));
    auto installed = ensure();
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().message,
              "llama-server was not found in the downloaded engine "
              "(llama-b12110-bin-ubuntu-x64.tar.gz)");

    publish(std::string(k_cpu_asset), stand_in_archive());
    {
        // The program started for the version check inherits this variable. It is set for this
        // block only, so the install after it runs with the usual output and also shows that a
        // failed check doesn't stand in the way of a new try.
        ScopedVariable silent{"TALVORIA_STAND_IN_VERSION", "llama.cpp server"};
        installed = ensure();
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error().message, "Unexpected output from llama-server --version");
    }
    // The stand-in prints its version only on standard error, which passes.
    installed = ensure();
    EXPECT_TRUE(installed.ok()) << installed.error().message;
}

TEST_F(EngineInstall, AMarkerWithoutTheProgramIsReinstalled) {
    fs::create_directories(engine_folder() / "stale");
    std::ofstream(runtime->ready_marker("cpu")) << "";
    // The marker alone isn't enough: installed() gives nothing when the program is missing, and
    // ensure() then downloads again.
    EXPECT_EQ(runtime->installed("cpu"), std::nullopt);
    auto installed = ensure();
    ASSERT_TRUE(installed.ok()) << installed.error().message;
    EXPECT_EQ(release.downloads(), 1);
    EXPECT_FALSE(fs::exists(engine_folder() / "stale")) << "the folder is installed afresh";
}

TEST(EngineBuilds, RemovesOldBuildsOfInstalledBackendsOnly) {
    testing::TempFolder folder;
    const fs::path runtime = folder / "runtime";
    for (const char* path :
         {"b12000/metal/llama-server", "b12000/cpu/llama-server", "b11000/metal/llama-server",
          "b12110x/metal/llama-server", "bfoo/metal/llama-server", "b12110/metal/ready"}) {
        fs::create_directories((runtime / path).parent_path());
        std::ofstream(runtime / path) << "";
    }
    // An old backend folder goes only if the current build has that backend ready. Here b12110 has
    // metal but no cpu, so metal goes from both older builds, while the cpu engine of b12000 stays
    // as the only one there is.
    remove_old_engines(runtime);
    EXPECT_FALSE(fs::exists(runtime / "b12000" / "metal"));
    EXPECT_TRUE(fs::exists(runtime / "b12000" / "cpu")) << "the current cpu build is not ready";
    EXPECT_FALSE(fs::exists(runtime / "b11000")) << "an emptied old build goes";
    // Neither name is a build by the rule of build_number, so both folders are left alone although
    // metal is ready in the current build.
    EXPECT_TRUE(fs::exists(runtime / "b12110x" / "metal"));
    EXPECT_TRUE(fs::exists(runtime / "bfoo" / "metal"));
    EXPECT_TRUE(fs::exists(runtime / "b12110" / "metal" / "ready"));
}

}  // namespace
}  // namespace talvoria::runtime
