/*
 * Drives model downloads through the dispatched commands against a hub served on loopback. A test
 * registers bytes on the hub and gets back the matching request entry, starts the download, and
 * then polls the application's recorded events until a final state appears; after that it compares
 * the events, the files on disk and the requests the hub saw. Starting only answers that the
 * request was accepted, so files and counts may be read only after the final event or a wait on
 * the part file. The hub is shared between tests, so model names must not be reused across them.
 */
#include "local/downloads_commands.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "local/gguf_header.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/hub_stand_in.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

// g++ 12 warns about members left out of a designated initializer even when they have defaults;
// the stand-in's behaviours name only what differs from a plain file.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace talvoria::commands::downloads {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using namespace std::chrono_literals;
using json = talvoria::platform::Json;
using testing::HubFileBehaviour;
using testing::HubStandIn;

// The states that end a run. wait_final counts only these, so "downloading" and "verifying" are
// passed over.
constexpr std::string_view k_final_states[] = {"done", "paused", "cancelled", "failed"};

// Bytes that differ from offset to offset, so that a resume at the wrong place shows in the digest.
std::string file_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    // The multiplier alone would repeat every 256 bytes; the added quotient shifts the pattern.
    // Offset 0 gives 0, while offset 256 gives 0 + 256/251 = 1. The bytes depend on nothing but
    // the offset, so a test may call this again to get the same content for comparison.
    for (std::size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<char>((index * 131 + index / 251) & 0xff);
    return bytes;
}

class DownloadCommands : public ::testing::Test {
protected:
    // Puts the objects the commands look up into the application's state and keeps the addresses
    // of two of them; both pointers are null until this has run.
    void SetUp() override {
        app.state().emplace<platform::Runtime>(2, 4);
        dirs = &app.state().emplace<talvoria::models::ModelDirs>(
            folder / "data" / "models", std::vector<talvoria::models::ModelDirs::SourceFolder>{});
        // timings() is virtual and is called here, not in a constructor, so that a derived
        // fixture's override takes effect.
        downloads = &app.state().emplace<talvoria::models::Downloads>(timings());
    }

    // A short stall limit lets the stall tests end in seconds; the poll interval fits into it 15
    // times, so a pause is noticed well before the limit.
    virtual talvoria::models::Downloads::Timings timings() const {
        return {.stall = 1500ms, .poll = 100ms};
    }

    // Runs a command by name and answers its result as JSON: null for a plain success, an object
    // with "error" for a refusal.
    json call(std::string name, json arguments = json::object()) {
        return testing::answer_json(
            testing::dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // Serves a file on the hub under a name unique to this test and answers its request file.
    json hub_file(const std::string& model, const std::string& name, const std::string& bytes,
                  HubFileBehaviour behaviour = {}) {
        // The same path is the key for set_behaviour and storage_requests later in a test. The
        // entry built from it is truthful about size and digest; tests that want a mismatch
        // overwrite one field afterwards.
        const std::string path = "owner/" + model + "/" + name;
        hub.add_file(path, bytes, behaviour);
        return {{"name", name},
                {"url", hub.file_url(path)},
                {"sizeBytes", bytes.size()},
                {"sha256", platform::sha256_hex(bytes)}};
    }

    // A null answer means that the request was accepted and the work goes on in the background;
    // how it ended is learned from wait_final.
    json start(const std::string& model, json files) {
        return call("model_download", {{"request", {{"modelId", model}, {"files", files}}}});
    }

    // The model's events so far.
    std::vector<json> events_of(const std::string& model) const {
        std::vector<json> found;
        // The name is compared first, so only the payloads of download events are searched for a
        // model. The order of the events is kept, which lets tests look at the first and the last
        // but one.
        for (const auto& event : app.events()) {
            if (event.name == "download-progress" && event.payload["modelId"] == model)
                found.push_back(event.payload);
        }
        return found;
    }

    // Waits for the model's `count`-th final event and answers it.
    json wait_final(const std::string& model, std::size_t count = 1) {
        // Looks 400 times, 50 ms apart, so it gives up after about 20 seconds. Events of earlier
        // runs stay in the list: after a pause and a new start, the second run's end is found with
        // a count of 2. The count starts at 1, as it is turned into an index by subtracting one.
        for (int look = 0; look < 400; ++look) {
            std::vector<json> finals;
            for (const auto& event : events_of(model)) {
                std::string state = event["state"];
                if (std::find(std::begin(k_final_states), std::end(k_final_states), state) !=
                    std::end(k_final_states)) {
                    finals.push_back(event);
                }
            }
            if (finals.size() >= count)
                return finals[count - 1];
            std::this_thread::sleep_for(50ms);
        }
        // A made-up state instead of an exception, so that the caller's comparison fails and
        // prints what was missing.
        return {{"state", "no final event"}};
    }

    // Waits until the model's part file holds at least `bytes`: progress events come at most
    // every 250 ms, so they may lag behind what is on disk.
    void wait_for_bytes(const std::string& model, const std::string& file, std::uint64_t bytes) {
        const fs::path part = dirs->own() / model / (file + ".part");
        for (int look = 0; look < 400; ++look) {
            std::error_code error;
            // On an error file_size returns the largest possible value, which would pass the
            // comparison; the error must be checked too, as the part file may not exist yet.
            if (fs::file_size(part, error) >= bytes && !error)
                return;
            std::this_thread::sleep_for(20ms);
        }
        // Ends only this helper, after about 8 seconds of looking; the calling test carries on
        // with the failure recorded.
        FAIL() << "the part file never reached " << bytes;
    }

    std::size_t count_state(const std::string& model, std::string_view state) const {
        std::size_t count = 0;
        for (const auto& event : events_of(model))
            count += event["state"] == state ? 1 : 0;
        return count;
    }

    HubStandIn& hub = HubStandIn::shared();
    // Declared before the application, so the folder exists when the application is given its path
    // and is removed only after the application is gone.
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    talvoria::models::ModelDirs* dirs = nullptr;
    talvoria::models::Downloads* downloads = nullptr;
};

TEST_F(DownloadCommands, RequestsAreCheckedBeforeAnythingStarts) {
    const std::string hub_url = hub.origin() + "/owner/m/resolve/main/m.gguf";
    const std::string host = hub.origin().substr(hub.origin().find("://") + 3);
    auto file = [](std::string name, std::string url) {
        return json{{"name", std::move(name)}, {"url", std::move(url)}, {"sizeBytes", 1}};
    };
    struct Case {
        json request;
        std::string error;
    };
    // The first four requests fail on the model or its files: a model id that climbs out of the
    // folder, an empty list, and two names that aren't model files. The rest have a good name but
    // a refused address: the wrong path segment, a query, a fragment, a ".." segment and a foreign
    // host.
    const Case cases[] = {
        {{{"modelId", "../m"}, {"files", {file("m.gguf", hub_url)}}}, "invalid model"},
        {{{"modelId", "m"}, {"files", json::array()}}, "invalid model"},
        {{{"modelId", "m"}, {"files", {file("notes.txt", hub_url)}}},
         "invalid file name: notes.txt"},
        {{{"modelId", "m"}, {"files", {file("config.json", hub_url)}}},
         "invalid file name: config.json"},
        {{{"modelId", "m"}, {"files", {file("m.gguf", hub.origin() + "/owner/m/raw/main/m.gguf")}}},
         "downloads are only allowed from " + host + ": " + hub.origin() +
             "/owner/m/raw/main/m.gguf"},
        {{{"modelId", "m"}, {"files", {file("m.gguf", hub_url + "?download=1")}}},
         "downloads are only allowed from " + host + ": " + hub_url + "?download=1"},
        {{{"modelId", "m"}, {"files", {file("m.gguf", hub_url + "#x")}}},
         "downloads are only allowed from " + host + ": " + hub_url + "#x"},
        {{{"modelId", "m"},
          {"files", {file("m.gguf", hub.origin() + "/owner/../resolve/main/m.gguf")}}},
         "downloads are only allowed from " + host + ": " + hub.origin() +
             "/owner/../resolve/main/m.gguf"},
        {{{"modelId", "m"}, {"files", {file("m.gguf", "https://example.com/resolve/m.gguf")}}},
         "downloads are only allowed from " + host + ": https://example.com/resolve/m.gguf"},
    };
    for (const auto& [request, error] : cases)
        EXPECT_EQ(call("model_download", {{"request", request}}), json({{"error", error}}))
            << request.dump();
    // A field that is absent altogether fails while the arguments are read, with a different text
    // from that of an empty list.
    EXPECT_EQ(call("model_download", {{"request", {{"modelId", "m"}}}}),
              json({{"error",
                     "invalid args `request` for command `model_download`: "
                     "missing field `files`"}}));
    // Most of the requests above name the valid model "m", so a folder here would show that
    // something was written before the checks were done.
    EXPECT_FALSE(fs::exists(dirs->own() / "m"));

    // The video decoder's files come only from the pinned commit's folder, and need a digest.
    namespace models = talvoria::models;
    const std::string pin = "0123456789abcdef0123456789abcdef01234567";
    const std::string folder = models::video_decoder_folder(pin);
    // 41 characters up to and including "/raw/", 40 for the commit and 13 for "/safetensors/". The
    // closing slash belongs to the folder, so a file name can be appended directly.
    EXPECT_EQ(folder.size(), 94u);
    EXPECT_TRUE(models::is_video_decoder_file(folder + "taew2_1.safetensors", pin));
    struct Refused {
        std::string url;
        std::string commit;
    };
    // In the first six the address is wrong for the commit: another commit, a branch name, a
    // subfolder, no file name, another directory, another host. In the last two the address is the
    // good folder's and the commit is at fault, being empty or in upper case.
    const Refused refused[] = {
        {models::video_decoder_folder(std::string(40, 'a')) + "d.safetensors", pin},
        {models::video_decoder_folder("main") + "d.safetensors", pin},
        {folder + "sub/d.safetensors", pin},
        {folder, pin},
        {"https://github.com/madebyollin/taehv/raw/" + pin + "/other/d.safetensors", pin},
        {"https://raw.githubusercontent.com/madebyollin/taehv/" + pin +
             "/safetensors/d.safetensors",
         pin},
        {folder + "d.safetensors", ""},
        {folder + "d.safetensors", "0123456789ABCDEF0123456789ABCDEF01234567"},
    };
    for (const auto& [url, commit] : refused)
        EXPECT_FALSE(models::is_video_decoder_file(url, commit)) << url << " at " << commit;
    // Any commit but the pinned one is refused by the download itself; the pinned folder (without
    // a commit while the build pins none) is allowed.
    const std::string other = models::video_decoder_folder(std::string(40, 'b')) + "d.safetensors";
    EXPECT_FALSE(models::download_source_allowed(other));
    EXPECT_TRUE(models::download_source_allowed(models::video_decoder_folder() + "d.safetensors"));
    EXPECT_FALSE(
        models::download_source_allowed(models::video_decoder_folder() + "a/d.safetensors"));
    EXPECT_FALSE(talvoria::models::download_source_allowed(hub.origin() + "/o/m/resolve"))
        << "too short to be a file address";
}

// Follows one undisturbed download from the first event to the last. The digest is given in upper
// case, so it passes only if the comparison ignores case.
TEST_F(DownloadCommands, DownloadsThroughTheRedirectAndVerifiesAnUpperCaseDigest) {
    const std::string bytes = file_bytes(700'000);
    // 14 pieces, 30 ms apart, take about 420 ms, so the transfer lasts longer than the 250 ms
    // between progress events.
    json file = hub_file("plain", "plain.gguf", bytes, {.piece = 50'000, .delay = 30ms});
    std::string upper = platform::sha256_hex(bytes);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    file["sha256"] = upper;
    EXPECT_EQ(start("plain", json::array({file})), nullptr);
    EXPECT_EQ(wait_final("plain"), json({{"modelId", "plain"},
                                         {"state", "done"},
                                         {"receivedBytes", 700'000},
                                         {"totalBytes", 700'000},
                                         {"error", nullptr}}));
    EXPECT_EQ(read_file(dirs->own() / "plain" / "plain.gguf"), bytes);
    EXPECT_FALSE(fs::exists(dirs->own() / "plain" / "plain.gguf.part"));
    EXPECT_FALSE(downloads->is_running("plain"));

    auto events = events_of("plain");
    // At least "downloading", "verifying" and "done". This must stop the test when it fails, since
    // the index two lines down counts back from the end.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["state"], "downloading");
    EXPECT_EQ(events[events.size() - 2]["state"], "verifying");
    EXPECT_EQ(count_state("plain", "verifying"), 1u);
    // Leaves time for a stray event after the final one to show up before the count is compared.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events_of("plain").size(), events.size()) << "exactly one final event";
}

TEST_F(DownloadCommands, ResumesAfterAPauseWithARangeRequest) {
    const std::string bytes = file_bytes(2'000'000);
    // 100 pieces, 20 ms apart, take about two seconds, so the pause arrives while most of the file
    // is still missing.
    json file = hub_file("resume", "resume.gguf", bytes, {.piece = 20'000, .delay = 20ms});
    ASSERT_EQ(start("resume", json::array({file})), nullptr);
    wait_for_bytes("resume", "resume.gguf", 100'000);
    // Accepted without starting a second transfer, which the single storage request counted below
    // confirms.
    EXPECT_EQ(start("resume", json::array({file})), nullptr) << "a second request while it runs";
    EXPECT_EQ(call("model_pause", {{"modelId", "resume"}}), nullptr);
    json paused = wait_final("resume");
    ASSERT_EQ(paused["state"], "paused");
    const fs::path part = dirs->own() / "resume" / "resume.gguf.part";
    // Read after the final event, when the part file no longer grows; before it, the size could
    // differ from the one the event reports.
    const std::uint64_t have = fs::file_size(part);
    EXPECT_EQ(paused["receivedBytes"], have);
    EXPECT_LT(have, bytes.size());
    EXPECT_EQ(hub.storage_requests("owner/resume/resume.gguf").size(), 1u);

    // Only the pace changes; the bytes stay the same, so the two halves still add up to the listed
    // digest.
    hub.set_behaviour("owner/resume/resume.gguf", {.piece = 200'000});
    ASSERT_EQ(start("resume", json::array({file})), nullptr);
    EXPECT_EQ(wait_final("resume", 2)["state"], "done");
    auto requests = hub.storage_requests("owner/resume/resume.gguf");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].has_header("range"));
    // Offsets count from zero: the bytes on disk are 0 to have - 1, so the first one missing is at
    // have itself.
    EXPECT_EQ(requests[1].header("range"), fmt::format("bytes={}-", have));
    EXPECT_EQ(read_file(dirs->own() / "resume" / "resume.gguf"), bytes);
}

TEST_F(DownloadCommands, StartsAgainFromZeroWhenTheServerRefusesOrIgnoresTheRange) {
    // A part file that already holds the whole file of unknown size: the range is past the end.
    const std::string bytes = file_bytes(300'000);
    json whole = hub_file("range416", "whole.gguf", bytes);
    // With a size of 0 the listing can't show that the part file is already complete, so the
    // server has to be asked.
    whole["sizeBytes"] = 0;
    fs::create_directories(dirs->own() / "range416");
    std::ofstream(dirs->own() / "range416" / "whole.gguf.part", std::ios::binary) << bytes;
    ASSERT_EQ(start("range416", json::array({whole})), nullptr);
    EXPECT_EQ(wait_final("range416")["state"], "done");
    auto requests = hub.storage_requests("owner/range416/whole.gguf");
    ASSERT_EQ(requests.size(), 2u);
    // The last byte is at offset 299999, so a range from 300000 can't be met. The download then
    // asks once more without a range and takes the whole file.
    EXPECT_EQ(requests[0].header("range"), "bytes=300000-");
    EXPECT_FALSE(requests[1].has_header("range"));
    EXPECT_EQ(read_file(dirs->own() / "range416" / "whole.gguf"), bytes);

    // A server that answers a range with the whole file: the part file's old bytes go.
    json ignored = hub_file("range200", "ignored.gguf", bytes, {.ignore_range = true});
    fs::create_directories(dirs->own() / "range200");
    // These bytes don't belong to the file. Had the answer been appended to them, the size and the
    // digest would both be wrong.
    std::ofstream(dirs->own() / "range200" / "ignored.gguf.part", std::ios::binary)
        << std::string(1000, 'x');
    ASSERT_EQ(start("range200", json::array({ignored})), nullptr);
    EXPECT_EQ(wait_final("range200")["state"], "done");
    EXPECT_EQ(hub.storage_requests("owner/range200/ignored.gguf")[0].header("range"),
              "bytes=1000-");
    EXPECT_EQ(read_file(dirs->own() / "range200" / "ignored.gguf"), bytes);
}

TEST_F(DownloadCommands, AStalledBodyFailsAndResumesWhenStartedAgain) {
    const std::string bytes = file_bytes(400'000);
    // The server sends a quarter of the file and then stays silent with the connection open, so
    // only the stall limit ends the run.
    json file = hub_file("stall", "stall.gguf", bytes, {.stall_after = 100'000});
    ASSERT_EQ(start("stall", json::array({file})), nullptr);
    // The received bytes are reported as they stand and the part file is kept, which is what the
    // promise to continue rests on.
    EXPECT_EQ(wait_final("stall"),
              json({{"modelId", "stall"},
                    {"state", "failed"},
                    {"receivedBytes", 100'000},
                    {"totalBytes", 400'000},
                    {"error",
                     "The connection stopped sending data. Retry continues from where it "
                     "stopped."}}));

    // Back to a plain file, so the second run gets the rest. Its request is at index 1 and starts
    // at the 100000 bytes kept from the first.
    hub.set_behaviour("owner/stall/stall.gguf", {});
    ASSERT_EQ(start("stall", json::array({file})), nullptr);
    EXPECT_EQ(wait_final("stall", 2)["state"], "done");
    EXPECT_EQ(hub.storage_requests("owner/stall/stall.gguf")[1].header("range"), "bytes=100000-");
    EXPECT_EQ(read_file(dirs->own() / "stall" / "stall.gguf"), bytes);
}

// Downloads with the real stall time and poll interval.
class DownloadCommandsRealTimings : public DownloadCommands {
protected:
    // An empty initializer leaves the members at their own defaults.
    talvoria::models::Downloads::Timings timings() const override { return {}; }
};

TEST_F(DownloadCommandsRealTimings, APauseDuringAStallEndsWithoutWaitingForTheStall) {
    json file = hub_file("stall-pause", "s.gguf", file_bytes(400'000), {.stall_after = 100'000});
    ASSERT_EQ(start("stall-pause", json::array({file})), nullptr);
    // These are all the bytes the server will send, so from here on the connection is silent and
    // the pause falls into the stall.
    wait_for_bytes("stall-pause", "s.gguf", 100'000);
    EXPECT_EQ(call("model_pause", {{"modelId", "stall-pause"}}), nullptr);
    // The limit is far below the 60 s stall; the pause itself is seen within one poll.
    json paused = wait_final("stall-pause");
    EXPECT_EQ(paused["state"], "paused");
    EXPECT_EQ(paused["receivedBytes"], 100'000);
}

TEST_F(DownloadCommands, ABodyCutShortFailsWithTheStoppedSentence) {
    json file = hub_file("cut", "cut.gguf", file_bytes(200'000), {.cut_after = 50'000});
    ASSERT_EQ(start("cut", json::array({file})), nullptr);
    json failed = wait_final("cut");
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_TRUE(std::string(failed["error"]).starts_with("The download stopped")) << failed;
    // What arrived before the cut stays on disk, so a later start can ask for the remaining 150000
    // bytes.
    EXPECT_EQ(fs::file_size(dirs->own() / "cut" / "cut.gguf.part"), 50'000u);
}

// A file larger than its listed size is refused as the server declares it, before any of it is
// written, not once all of it has arrived.
TEST_F(DownloadCommands, AFileLargerThanItsListedSizeIsRefusedAsItArrives) {
    json file = hub_file("larger", "larger.gguf", file_bytes(4'000'000));
    file["sizeBytes"] = 100'000;
    ASSERT_EQ(start("larger", json::array({file})), nullptr);
    json failed = wait_final("larger");
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["error"],
              "The download couldn't start: the answer is larger than 100000 bytes, so it was "
              "refused.");
    const fs::path part = dirs->own() / "larger" / "larger.gguf.part";
    // Either outcome is accepted: no part file at all, or one no longer than the listed size.
    EXPECT_FALSE(fs::exists(part) && fs::file_size(part) > 100'000u);
}

TEST_F(DownloadCommands, AChecksumMismatchRemovesThePartFile) {
    json file = hub_file("bad", "bad.gguf", file_bytes(10'000));
    // The size still matches the listing, so the digest is the only thing that can fail.
    file["sha256"] = platform::sha256_hex(std::string_view("something else"));
    ASSERT_EQ(start("bad", json::array({file})), nullptr);
    // The count goes back to 0 because the part file is deleted: resuming from wrong bytes could
    // never give the right digest.
    EXPECT_EQ(wait_final("bad"),
              json({{"modelId", "bad"},
                    {"state", "failed"},
                    {"receivedBytes", 0},
                    {"totalBytes", 10'000},
                    {"error",
                     "bad.gguf is corrupted (checksum mismatch) and was removed; "
                     "download it again"}}));
    EXPECT_FALSE(fs::exists(dirs->own() / "bad" / "bad.gguf.part"));
    EXPECT_FALSE(fs::exists(dirs->own() / "bad" / "bad.gguf"));
}

// GitHub's API and raw files for the video decoders' repository on one loopback server: the
// default branch's commit, each file's blob id at that commit (its bytes' own unless a test gives
// another), and the raw files at that commit only.
class DecoderRepository {
public:
    // Replaces an earlier file of the same name along with its blob id, so a test can put a good
    // file back by serving it again.
    void serve(const std::string& name, std::string bytes, std::optional<std::string> blob = {}) {
        std::lock_guard lock(m_mutex);
        m_files[name] = {std::move(bytes), std::move(blob)};
    }
    void forget(const std::string& name) {
        std::lock_guard lock(m_mutex);
        m_files.erase(name);
    }
    void set_commit_status(int status) { m_commit_status = status; }
    int commit_asks() const { return m_commit_asks; }
    std::string origin() const { return m_server.origin(); }

    static constexpr std::string_view k_commit = "1234567890abcdef1234567890abcdef12345678";

private:
    // Git's own blob id of the bytes.
    static std::string blob_of(const std::string& bytes) {
        // Asks the git program, which must be on the path, instead of hashing here: git hashes a
        // header with the length before the bytes, so the id isn't the plain digest of the
        // content. Its output goes through a file, and the line end is trimmed.
        testing::TempFolder work;
        std::ofstream(work / "file", std::ios::binary) << bytes;
        const std::string command =
            "git hash-object '" + (work / "file").string() + "' > '" + (work / "id").string() + "'";
        if (std::system(command.c_str()) != 0)
            return "git failed";
        return std::string(platform::trim_ascii_space(read_file(work / "id")));
    }

    void handle(testing::ServerConnection& connection) {
        auto request = connection.read_request();
        if (!request)
            return;
        const std::string repository = "/repos/madebyollin/taehv";
        const std::string contents = repository + "/contents/safetensors/";
        const std::string raw = "/madebyollin/taehv/raw/" + std::string(k_commit) + "/safetensors/";
        const std::string ref = "?ref=" + std::string(k_commit);
        // Held until the reply is written, as the handler reads the same map that a test changes
        // through serve and forget.
        std::lock_guard lock(m_mutex);
        if (request->target == repository + "/commits/HEAD") {
            ++m_commit_asks;
            // Copied once, so that the status line and the body agree even if a test sets another
            // status in between.
            const int status = m_commit_status;
            connection.write(testing::http_reply(
                status, status == 200 ? json({{"sha", k_commit}}).dump() : R"({"message":"no"})"));
            return;
        }
        if (request->target.starts_with(contents) && request->target.ends_with(ref)) {
            // Cuts out what lies between the folder and the query:
            // "…/safetensors/taew2_1.safetensors?ref=…" gives "taew2_1.safetensors". The length
            // can't wrap below zero, since the prefix holds no "?" and so can't overlap the
            // suffix.
            const std::string name = request->target.substr(
                contents.size(), request->target.size() - contents.size() - ref.size());
            if (auto found = m_files.find(name); found != m_files.end()) {
                const std::string blob = found->second.blob.value_or(blob_of(found->second.bytes));
                connection.write(testing::http_reply(
                    200, json({{"name", name}, {"sha", blob}, {"size", found->second.bytes.size()}})
                             .dump()));
                return;
            }
        }
        if (request->target.starts_with(raw)) {
            if (auto found = m_files.find(request->target.substr(raw.size()));
                found != m_files.end()) {
                connection.write(testing::http_reply(200, found->second.bytes));
                return;
            }
        }
        // Reached by whatever didn't match above: a forgotten file, another commit or an unknown
        // path.
        connection.write(testing::http_reply(404, R"({"message":"Not Found"})"));
    }

    struct File {
        std::string bytes;
        std::optional<std::string> blob;
    };
    // Guards the map of files; the two counters below are atomic and are read and set without it.
    std::mutex m_mutex;
    std::map<std::string, File> m_files;
    std::atomic<int> m_commit_status{200};
    std::atomic<int> m_commit_asks{0};
    // Declared last, so it is built after the members its handler uses and destroyed before them.
    testing::LoopbackServer m_server{
        [this](testing::ServerConnection& connection) { handle(connection); }};
};

TEST_F(DownloadCommands, VideoDecodersComeFromOneKeptCommitAndAreCheckedByTheirBlobId) {
    if (!talvoria::models::k_video_decoder_commit.empty())
        GTEST_SKIP() << "the build pins the decoders' commit itself";
    DecoderRepository repository;
    // Both addresses lead to the loopback server until the test ends. The raw address carries a
    // closing slash and the API address doesn't.
    testing::ScopedVariable api("TALVORIA_VIDEO_DECODER_API_URL", repository.origin());
    testing::ScopedVariable raw("TALVORIA_VIDEO_DECODER_RAW_URL", repository.origin() + "/");
    const fs::path kept = dirs->own() / "video-decoder-commit";
    // The entry has no digest, so the blob id that the repository lists is what the bytes are
    // checked against.
    auto decoder = [](const std::string& name, std::size_t size) {
        return json::array({{{"name", name},
                             {"url", talvoria::models::video_decoder_folder() + name},
                             {"sizeBytes", size}}});
    };

    // The first download resolves the default branch once and keeps its commit; a later one
    // uses the kept commit without asking again.
    repository.serve("taew2_1.safetensors", file_bytes(30'000));
    repository.serve("taew2_2.safetensors", file_bytes(40'000));
    ASSERT_EQ(start("video-a", decoder("taew2_1.safetensors", 30'000)), nullptr);
    EXPECT_EQ(wait_final("video-a")["state"], "done") << wait_final("video-a");
    EXPECT_EQ(read_file(dirs->own() / "video-a" / "taew2_1.safetensors"), file_bytes(30'000));
    EXPECT_EQ(read_file(kept), std::string(DecoderRepository::k_commit) + "\n");
    ASSERT_EQ(start("video-b", decoder("taew2_2.safetensors", 40'000)), nullptr);
    EXPECT_EQ(wait_final("video-b")["state"], "done") << wait_final("video-b");
    // Two downloads, one question: the second took the commit from the kept file.
    EXPECT_EQ(repository.commit_asks(), 1);

    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string error;
    };
    // The order matters: the last case deletes the kept commit and leaves the server answering
    // 403, which the loop doesn't undo, so a case placed after it would fail for that reason
    // instead of its own.
    const Case cases[] = {
        {"a wrong blob",
         [&] { repository.serve("taew2_2.safetensors", file_bytes(40'000), std::string(40, 'e')); },
         "taew2_2.safetensors is corrupted (checksum mismatch) and was removed; download it "
         "again"},
        {"a file the commit does not have", [&] { repository.forget("taew2_2.safetensors"); },
         "Couldn't find the video decoder taew2_2.safetensors on GitHub (HTTP 404)"},
        {"no commit to be had",
         [&] {
             fs::remove(kept);
             repository.set_commit_status(403);
         },
         "Couldn't find the video decoder taew2_2.safetensors on GitHub (HTTP 403)"},
    };
    int model = 0;
    for (const auto& [name, arrange, error] : cases) {
        SCOPED_TRACE(name);
        // Undoes the previous case's wrong blob or missing file before the next one makes its own
        // change.
        repository.serve("taew2_2.safetensors", file_bytes(40'000));
        arrange();
        // A fresh model for each case, so that wait_final can't pick up the end of an earlier one.
        const std::string id = "video-c" + std::to_string(++model);
        ASSERT_EQ(start(id, decoder("taew2_2.safetensors", 40'000)), nullptr);
        const json end = wait_final(id);
        EXPECT_EQ(end["state"], "failed");
        EXPECT_EQ(end["error"], error);
        EXPECT_FALSE(fs::exists(dirs->own() / id / "taew2_2.safetensors"));
        EXPECT_FALSE(fs::exists(dirs->own() / id / "taew2_2.safetensors.part"));
    }
}

TEST_F(DownloadCommands, ACompleteFileIsSkippedWithoutDownloading) {
    const std::string bytes = file_bytes(5'000);
    json file = hub_file("complete", "complete.gguf", bytes);
    fs::create_directories(dirs->own() / "complete");
    std::ofstream(dirs->own() / "complete" / "complete.gguf", std::ios::binary) << bytes;
    ASSERT_EQ(start("complete", json::array({file})), nullptr);
    EXPECT_EQ(wait_final("complete")["state"], "done");
    // The one event is "done"; together with the empty request list below it shows that the file
    // on disk was accepted as it was.
    EXPECT_EQ(events_of("complete").size(), 1u) << "no downloading, no verifying";
    EXPECT_TRUE(hub.storage_requests("owner/complete/complete.gguf").empty());
}

TEST_F(DownloadCommands, CancellingRemovesTheModelFolder) {
    json file = hub_file("cancel", "cancel.gguf", file_bytes(300'000), {.stall_after = 50'000});
    ASSERT_EQ(call("model_save_info", {{"modelId", "cancel"}, {"info", {{"name", "C"}}}}), nullptr);
    ASSERT_EQ(start("cancel", json::array({file})), nullptr);
    wait_for_bytes("cancel", "cancel.gguf", 50'000);
    EXPECT_EQ(call("model_cancel", {{"modelId", "cancel"}}), nullptr);
    // 50000 bytes had arrived, yet the event reports 0, because the folder and the part file in it
    // are gone. The total stays as listed.
    EXPECT_EQ(wait_final("cancel"), json({{"modelId", "cancel"},
                                          {"state", "cancelled"},
                                          {"receivedBytes", 0},
                                          {"totalBytes", 300'000},
                                          {"error", nullptr}}));
    EXPECT_FALSE(fs::exists(dirs->own() / "cancel"));

    // A paused model's folder goes at once, without an event.
    ASSERT_EQ(start("cancel", json::array({file})), nullptr);
    // The first run's folder was checked to be gone, so these bytes can only come from the second
    // run.
    wait_for_bytes("cancel", "cancel.gguf", 50'000);
    call("model_pause", {{"modelId", "cancel"}});
    // The cancelled run's end was the first final event, so the pause is the second.
    ASSERT_EQ(wait_final("cancel", 2)["state"], "paused");
    const auto events = events_of("cancel").size();
    EXPECT_EQ(call("model_cancel", {{"modelId", "cancel"}}), nullptr);
    EXPECT_FALSE(fs::exists(dirs->own() / "cancel"));
    // Gives an unwanted event time to arrive; without the pause the count could be compared too
    // early.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events_of("cancel").size(), events);
}

TEST_F(DownloadCommands, TheHeaderOfAHubFileIsAtMostTwoMebibytes) {
    const std::string big = file_bytes(3 * 1024 * 1024);
    hub.add_file("owner/header/big.gguf", big);
    // This file is answered whole despite the range, so the limit has to be kept by the reader and
    // not only by the request.
    hub.add_file("owner/header/whole.gguf", big, {.ignore_range = true});
    hub.add_file("owner/header/small.gguf", file_bytes(1000));
    // Hands back the undecoded answer, because a success here is raw bytes and only a failure is
    // JSON.
    auto header = [&](std::string repo, std::string path) {
        return testing::dispatch_call(app, "hf_gguf_header", {{"repo", repo}, {"path", path}});
    };
    for (std::string name : {"big.gguf", "whole.gguf"}) {
        auto answer = header("owner/header", name);
        ASSERT_TRUE(std::holds_alternative<shell::Bytes>(answer)) << testing::answer_json(answer);
        const auto& bytes = std::get<shell::Bytes>(answer);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), big.substr(0, 2 * 1024 * 1024));
    }
    // Both ends of a range are included, so 2 MiB, or 2097152 bytes, end at offset 2097151. A file
    // shorter than that comes back whole, as the small one shows.
    EXPECT_EQ(hub.storage_requests("owner/header/big.gguf")[0].header("range"), "bytes=0-2097151");
    EXPECT_EQ(std::get<shell::Bytes>(header("owner/header", "small.gguf")).size(), 1000u);
    EXPECT_EQ(testing::answer_json(header("owner/header", "missing.gguf")),
              json({{"error", "Hugging Face answered HTTP 404"}}));

    const std::string part128(128, 'a');
    // The cases sit on both sides of the limits. A part of 123 + 5 = 128 characters passes and one
    // of 134 doesn't; three path parts pass and four don't. A leading dot, two dots in a row, a
    // bare extension, and a repository without exactly one slash or with a space are refused.
    for (auto [repo, path, valid] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"owner/name", "m.gguf", true},
             {"owner/name", "a/b/m.gguf", true},
             {"owner/name", part128.substr(0, 123) + ".gguf", true},
             {"owner/name", part128 + "a.gguf", false},
             {"owner/name", "a/b/c/m.gguf", false},
             {"owner/name", ".hidden/m.gguf", false},
             {"owner/name", "a..b/m.gguf", false},
             {"owner/name", "m.bin", false},
             {"owner/name", ".gguf", false},
             {"ownername", "m.gguf", false},
             {"owner/name/x", "m.gguf", false},
             {"owner/na me", "m.gguf", false},
         }) {
        EXPECT_EQ(talvoria::models::hf_file_url(repo, path).has_value(), valid)
            << repo << " " << path;
    }
    EXPECT_EQ(talvoria::models::hf_file_url("owner/name", "a/m.gguf"),
              hub.origin() + "/owner/name/resolve/main/a/m.gguf");
    EXPECT_EQ(testing::answer_json(header("owner", "m.gguf")),
              json({{"error", "invalid model file"}}));
}

}  // namespace
}  // namespace talvoria::commands::downloads
