#include "local/runtime.hpp"

#include <signal.h>

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "support/engine_stand_in.hpp"
#include "support/files.hpp"
#include "support/process_table.hpp"
#include "support/run_task.hpp"
#include "support/scoped_variable.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = talvoria::platform::Json;
using testing::eventually;
using testing::process_ends;
using testing::run_task;
using testing::ScopedVariable;

constexpr std::uint64_t k_gib = 1024ull * 1024 * 1024;
// So much memory that the small models here get no memory arguments, which keeps the expected
// command lines the same on every computer.
constexpr std::uint64_t k_plenty = 64 * k_gib;

// Gives the lines without their line breaks, including a last one that has none. A file that can't
// be opened gives an empty list, so a missing log shows up as a failed comparison.
std::vector<std::string> read_lines(const fs::path& file) {
    std::ifstream input(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(input, line);)
        lines.push_back(line);
    return lines;
}

// ---- helpers ------------------------------------------------------------------------------------

TEST(EngineHelpers, ExitReasons) {
    struct Case {
        platform::ExitStatus status;
        std::string reason;
    };
    // A signal decides before the exit code does. SIGKILL is explained as a lack of memory, since
    // that is how the system ends a process when memory runs out; other signals are given by
    // number, and SIGABRT is 6. Code -1 without a signal means that no code is known.
    const std::vector<Case> cases = {
        {{.code = 1, .signal = 0}, "exit code 1"},
        {{.code = 0, .signal = SIGKILL},
         "the system stopped it, most likely because the computer ran out of memory: close other "
         "apps, or pick a smaller model or context size"},
        {{.code = 0, .signal = SIGABRT}, "signal 6"},
        {{.code = -1, .signal = 0}, "no exit code"},
    };
    for (const auto& [status, reason] : cases)
        EXPECT_EQ(exit_reason(status), reason);
}

TEST(EngineHelpers, FailureSentences) {
    struct Case {
        std::vector<std::string> lines;
        std::string sentence;
    };
    // Without a known cause, the sentence quotes the lines that speak of an error, the newest
    // first and three at most: of the errors zero to three, zero is dropped. A line that matches a
    // known cause replaces the whole sentence with advice, and the exit code is then left out.
    const std::vector<Case> cases = {
        {{}, "The model server exited (exit code 1)."},
        {{"loading", "all fine"}, "The model server exited (exit code 1)."},
        {{"A: error one", "quiet", "B: failed two", "C: cannot three", "D: quiet too"},
         "The model server exited (exit code 1). C: cannot three | B: failed two | A: error one"},
        {{"old: error zero", "A: error one", "B: error two", "C: error three"},
         "The model server exited (exit code 1). C: error three | B: error two | A: error one"},
        {{"ggml_cuda_init: found 1 CUDA device",
          "CUDA error: out of memory in ggml_backend_cuda_buffer"},
         "There isn't enough memory for this model. Close other apps, or pick a smaller model or a "
         "smaller context size."},
        {{"llama_model_load: error loading model: unknown model architecture: 'qwen9'"},
         "The engine doesn't support this model yet. Pick another model."},
        {{"gguf_init: failed to read magic"},
         "The model file is damaged or incomplete. Delete the model and download it again."},
        {{"CUDA error: no kernel image is available for execution on the device"},
         "This NVIDIA graphics card isn't supported by the engine in use. Please send us a report "
         "(Report a problem) so we can fix it."},
        // A hint is only looked for in error lines.
        {{"note: unknown model architecture is fine here"},
         "The model server exited (exit code 1)."},
    };
    for (const auto& [lines, sentence] : cases) {
        // Each case needs a tail of its own, or the lines of the case before would be quoted
        // again.
        LogTail tail;
        for (const auto& line : lines)
            tail.push(line);
        EXPECT_EQ(describe_failure(tail, "The model server", "exited (exit code 1)"), sentence);
    }

    LogTail driver;
    driver.push("CUDA driver version is insufficient for CUDA runtime version: error");
    std::string old_driver = describe_failure(driver, "The model server", "exited (exit code 1)");
    // Only the start and the end are compared, so the advice in between may be worded differently.
    EXPECT_TRUE(
        old_driver.starts_with("The NVIDIA graphics driver is too old for this engine. "
                               "Update it"));
    EXPECT_TRUE(old_driver.ends_with("and try again."));
}

TEST(EngineHelpers, NamesTheModelOnlyForMlxServers) {
    const json body = {{"model", "x"}, {"messages", json::array()}};
    struct Case {
        std::optional<ServedModel> served;
        json expected;
    };
    // With no served model the body stays as it came. Unnamed takes the model field out, and Named
    // overwrites the caller's x with the path of the served model.
    const std::vector<Case> cases = {
        {std::nullopt, body},
        {ServedModel{"/models/m", ServedModel::InRequests::Unnamed}, {{"messages", json::array()}}},
        {ServedModel{"/models/m", ServedModel::InRequests::Named},
         {{"model", "/models/m"}, {"messages", json::array()}}},
    };
    for (const auto& [served, expected] : cases) {
        // name_model changes the body in place, so each case works on a copy.
        json changed = body;
        name_model(changed, served);
        EXPECT_EQ(changed, expected);
    }
    // An array has no model field to set, so it has to come back unchanged even for a named model.
    json not_an_object = json::array();
    name_model(not_an_object, ServedModel{"/models/m", ServedModel::InRequests::Named});
    EXPECT_EQ(not_an_object, json::array());
}

TEST(EngineHelpers, PortsKeysAndLogNames) {
    auto port = free_port();
    ASSERT_TRUE(port.ok()) << port.error().message;
    EXPECT_GT(*port, 0);
    std::string key = random_key();
    // 48 hexadecimal digits hold 24 bytes. Two keys that are equal by chance are so unlikely that
    // the comparison below can be relied on.
    EXPECT_EQ(key.size(), 48u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(key, random_key());
    // The .old goes in before the extension, so the previous log still ends in .log.
    EXPECT_EQ(old_log_path("/logs/chat-m-server.log"), fs::path("/logs/chat-m-server.old.log"));
}

TEST(EngineHelpers, FindsTheEngineProgramByNameAndDepth) {
    testing::TempFolder folder;
    fs::create_directories(folder / "a" / "llama-server");  // a folder of that name is no hit
    fs::create_directories(folder / "b" / "build" / "bin");
    std::ofstream(folder / "b" / "build" / "bin" / "llama-server") << "";
    // The program lies three folders down, in b, build and bin. A depth of 4 reaches it; a depth
    // of 2 doesn't, and the search then gives nothing although the file exists.
    EXPECT_EQ(find_file(folder.path(), "llama-server", 4),
              folder / "b" / "build" / "bin" / "llama-server");
    EXPECT_EQ(find_file(folder.path(), "llama-server", 2), std::nullopt);
}

// ---- arguments ----------------------------------------------------------------------------------

TEST(ServerArguments, ContextIsClampedAndRolesChecked) {
    // A context size outside the range is moved to the nearer limit, 512 or 131072, and not
    // refused.
    EXPECT_EQ(clamp_context(100), 512u);
    EXPECT_EQ(clamp_context(8192), 8192u);
    EXPECT_EQ(clamp_context(1'000'000), 131072u);
    for (std::string role : {"autocomplete", "chat-qwen3-4b.Q4_K_M"})
        EXPECT_TRUE(valid_role(role)) << role;
    // The role becomes part of the log's file name, as in chat-m-server.log. After "chat-" there
    // has to be a name that doesn't begin with a dot and holds no space, and the prefix has to be
    // in lower case.
    for (std::string role : {"Chat-m", "chat-", "chat-.m", "chat-with space", "completion", ""})
        EXPECT_FALSE(valid_role(role)) << role;
}

TEST(ServerArguments, MemoryRules) {
    struct Case {
        std::string backend;
        std::uint64_t size, installed;
        std::vector<std::string> args;
    };
    // These are added on either backend when the installed memory is below the model's size plus
    // 14 GiB. The --no-repack below is for cpu alone, when the memory is below twice the size plus
    // 6 GiB: metal with 6 of 16 GiB meets that sum too, 16 being less than 18, but doesn't get it.
    const std::vector<std::string> checkpoints = {"--ctx-checkpoints", "4", "--cache-ram", "0"};
    auto both = checkpoints;
    both.push_back("--no-repack");
    // Both comparisons are strict, so a 4 GiB model on exactly 18 GiB adds nothing. In the last
    // case a wrapped sum would come out just below 14 GiB, and the largest possible model would be
    // taken for one that fits easily.
    const std::vector<Case> cases = {
        {"metal", 4 * k_gib, 16 * k_gib, checkpoints},  // 16 < 4 + 14
        {"metal", 4 * k_gib, 32 * k_gib, {}},
        {"cpu", 6 * k_gib, 16 * k_gib, both},  // 16 < 2 × 6 + 6
        {"metal", 6 * k_gib, 16 * k_gib, checkpoints},
        {"cpu", 4 * k_gib, 18 * k_gib, {}},         // 18 is not below 4 + 14, nor below 2 × 4 + 6
        {"cpu", UINT64_MAX, UINT64_MAX - 1, both},  // sums saturate instead of wrapping
    };
    for (const auto& [backend, size, installed, args] : cases)
        EXPECT_EQ(memory_args(backend, size, installed), args) << backend << " " << size;
}

TEST(ServerArguments, RunsTheThreadsThisProgramMayUseUnlessTheUserSetThem) {
    EXPECT_EQ(thread_args(std::nullopt, 2), (std::vector<std::string>{"-t", "2"}));
    // A value set by the user gives an empty list and not "-t 1": the function adds only its own
    // count and doesn't pass the user's on.
    EXPECT_EQ(thread_args("1", 2), std::vector<std::string>{});
}

TEST(ServerArguments, GroupsInTheirOrder) {
    StartServer chat{.role = "chat-m", .model_id = "m", .backend = "cpu", .context_size = 4096};
    // 64 GiB is not below 1 + 14, so no memory arguments follow. The thread count isn't part of
    // this list either.
    EXPECT_EQ(llama_args(chat, "/models/m/m.gguf", 4242, 4096, std::nullopt, k_gib, k_plenty),
              (std::vector<std::string>{"-m", "/models/m/m.gguf", "--host", "127.0.0.1", "--port",
                                        "4242", "-c", "4096", "--alias", "m", "--no-webui",
                                        "--no-slots", "-np", "1", "--cache-reuse", "256"}));

    // The request names just the file of the image add-on; the full path is handed over separately
    // and is the one in the command. With 4 GiB on 16 GiB the checkpoint arguments are added, as
    // 16 is below 18, but not --no-repack, as 16 is not below 14.
    StartServer completion{.role = "autocomplete",
                           .model_id = "m",
                           .backend = "cpu",
                           .context_size = 4096,
                           .mmproj = "mmproj.gguf",
                           .speculate = true};
    EXPECT_EQ(
        llama_args(completion, "/models/m/m.gguf", 4242, 4096,
                   fs::path("/models/m.vision/mmproj.gguf"), 4 * k_gib, 16 * k_gib),
        (std::vector<std::string>{
            "-m", "/models/m/m.gguf", "--host", "127.0.0.1", "--port", "4242", "-c", "4096",
            "--alias", "m", "--no-webui", "--no-slots", "-np", "1",
            // vision, then completion: the later batch sizes are the ones the engine keeps
            "--mmproj", "/models/m.vision/mmproj.gguf", "-b", "2048", "-ub", "2048",
            "--image-max-tokens", "560", "-ub", "1024", "-b", "1024", "--spec-type", "ngram-mod",
            "--cache-reuse", "256", "--ctx-checkpoints", "4", "--cache-ram", "0"}));
}

// ---- output capture -----------------------------------------------------------------------------

class Capture : public ::testing::Test {
protected:
    // Runs a shell script whose output is captured into `log`, and waits until both streams end.
    std::shared_ptr<LogTail> capture(const std::string& script) {
        auto child = platform::spawn(platform::Command{.argv = {"/bin/sh", "-c", script}},
                                     platform::ProcessGroup::New);
        // ASSERT_TRUE can't be used here, since it returns without a value and this function has
        // to return one.
        EXPECT_TRUE(child.ok());
        // The output is read in the background. Only once drained() is true are the tail and the
        // log complete, so a test that skipped the wait could see half of them.
        auto tail = capture_output(tasks, *child, log);
        EXPECT_TRUE(eventually([&] { return tail->drained(); }));
        return tail;
    }

    testing::TempFolder folder;
    // The logs folder doesn't exist yet; capturing has to create it.
    fs::path log = folder / "logs" / "chat-m-server.log";
    // Declared last and so destroyed first, while the folder with the log is still there.
    platform::Runtime tasks{2, 2};
};

TEST_F(Capture, KeepsTheLast40LinesAndLogsAll) {
    // Two streams with 100 lines each make 200 in the log. Both feed the same tail, whose limit of
    // 40 holds for them together and not for each.
    auto tail = capture("for i in $(seq 1 100); do echo \"out $i\"; echo \"err $i\" >&2; done");
    auto lines = tail->lines();
    ASSERT_EQ(lines.size(), 40u);
    auto logged = read_lines(log);
    EXPECT_EQ(logged.size(), 200u);
    // Each stream keeps its own order; the two interleave as they arrive.
    EXPECT_TRUE(std::find(logged.begin(), logged.end(), "out 1") <
                std::find(logged.begin(), logged.end(), "out 100"));
    // Which stream delivers its last line later isn't fixed, so either may come at the end.
    EXPECT_TRUE(lines.back() == "out 100" || lines.back() == "err 100");
}

TEST_F(Capture, CleansLinesAndKeepsThePreviousLog) {
    capture("printf 'first\\n'");
    // The color codes and the carriage return are taken out, and the text after the last line
    // break still counts as a line when the stream ends.
    capture("printf '\\033[31mred\\033[0m\\r\\nno newline at the end' >&2");
    EXPECT_EQ(read_lines(old_log_path(log)), std::vector<std::string>{"first"});
    EXPECT_EQ(read_lines(log), (std::vector<std::string>{"red", "no newline at the end"}));
    // Each capture moves the log before it to the old name, over the one already there. After this
    // third run "first" is gone, and the two lines of the second run are the old log.
    capture("echo third");
    EXPECT_EQ(read_lines(old_log_path(log)),
              (std::vector<std::string>{"red", "no newline at the end"}));
    EXPECT_EQ(read_lines(log), std::vector<std::string>{"third"});
}

// ---- starting servers with the stand-in engine --------------------------------------------------

class Servers : public ::testing::Test {
protected:
    // Only the cpu backend has an engine after this. A test asks for metal to see what is said
    // when the engine is missing.
    void SetUp() override { testing::install_stand_in_engine(*runtime); }

    // The installed engine lies in the data folder and not in the object, so a test can put in a
    // Runtime with other timing and needn't install again.
    std::shared_ptr<Runtime> make_runtime(Timing timing) {
        return Runtime::create(tasks, data, timing).value();
    }

    // A model file of `megabytes` MiB in the own models folder.
    void add_model(const std::string& id, const std::string& file, std::size_t megabytes = 1) {
        testing::write_model_file(dirs, id, file, megabytes * 1024 * 1024);
    }

    // The role comes from the model's name: two starts of one model compete for the same role,
    // while different models run side by side.
    StartServer chat(const std::string& model, std::uint32_t context = 4096) {
        return {
            .role = "chat-" + model, .model_id = model, .backend = "cpu", .context_size = context};
    }

    // Blocks until the server is ready or has failed. The progress callback appends under the
    // lock, as starts may run on several threads at once. The fixed k_plenty takes the place of
    // the computer's real memory.
    Result<ServerInfo> start(StartServer request, std::string file) {
        auto starting = start_server(
            *runtime, dirs, std::move(request), std::move(file),
            [this](const LoadProgress& progress) {
                std::lock_guard lock(mutex);
                events.push_back(progress);
            },
            k_plenty);
        return run_task(tasks, std::move(starting));
    }

    // The lambda holds copies, because the parameters are gone once this function returns. The
    // future has to be kept: one from std::async waits in its destructor, so dropping it would
    // make the start block after all.
    std::future<Result<ServerInfo>> start_later(StartServer request, std::string file) {
        return std::async(std::launch::async,
                          [this, request, file] { return start(request, file); });
    }

    // The starts recorded so far; a line still being written is not one yet.
    std::vector<json> recorded() {
        std::vector<json> starts;
        // The file appears with the first engine's record, so a missing one means no starts yet.
        const std::string text = fs::exists(record) ? testing::read_file(record) : std::string();
        // Each step takes the text up to the next line break and stops when there is none. With
        // one whole line and half of a second, one start is returned; the next call reads the file
        // from the beginning and finds both.
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1)
            starts.push_back(json::parse(text.substr(start, end - start)));
        return starts;
    }

    std::vector<ServerInfo> list() { return run_task(tasks, runtime->list()); }

    testing::TempFolder folder;
    fs::path data = folder / "data";
    fs::path record = folder / "record.jsonl";
    // Engines inherit this from the test process, so it has to be set before the first one starts.
    // As it is declared before the tasks and the Runtime, it also stays in force until they are
    // gone.
    ScopedVariable record_variable{"TALVORIA_STAND_IN_RECORD", record.string()};
    platform::Runtime tasks{2, 4};
    // The short poll keeps the tests quick, while the long deadline is not meant to be reached.
    // Ten tries 20 ms apart give stopped() about 200 ms to see that a server has ended, so a
    // signal needn't take effect at once.
    std::shared_ptr<Runtime> runtime = make_runtime({.poll = 20ms,
                                                     .probe_timeout = 2s,
                                                     .ready_deadline = 60s,
                                                     .stopped_interval = 20ms,
                                                     .stopped_tries = 10});
    models::ModelDirs dirs{data / "models", {}};
    std::mutex mutex;
    std::vector<LoadProgress> events;
};

TEST_F(Servers, StartsListsAndStopsAServer) {
    // Four pieces with pauses: the load takes long enough to be watched.
    ScopedVariable chunk{"TALVORIA_STAND_IN_CHUNK_BYTES", "1048576"};
    // Four pieces with 150 ms each make about 600 ms of loading, against a poll every 20 ms.
    ScopedVariable step{"TALVORIA_STAND_IN_STEP_MS", "150"};
    add_model("tiny", "tiny.gguf", 4);
    // The context of 100 is below the minimum, so 512 has to appear both in the answer and behind
    // -c.
    auto started = start(chat("tiny", 100), "tiny.gguf");
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_EQ(json(*started), json({{"role", "chat-tiny"},
                                    {"modelId", "tiny"},
                                    {"port", started->port},
                                    {"contextSize", 512},
                                    {"vision", false},
                                    {"onCpu", false}}));

    auto starts = recorded();
    ASSERT_EQ(starts.size(), 1u);
    // The port is chosen anew at each start. Comparing it with the answer proves that callers are
    // told the one the engine was really given.
    EXPECT_EQ(starts[0]["args"],
              json({"-m", (dirs.own() / "tiny" / "tiny.gguf").string(), "--host", "127.0.0.1",
                    "--port", std::to_string(started->port), "-c", "512", "--alias", "tiny",
                    "--no-webui", "--no-slots", "-np", "1", "--cache-reuse", "256"}));
    // The key reaches the engine through its environment; the complete list of arguments above
    // shows that it isn't on the command line.
    std::string key = starts[0]["env"]["LLAMA_API_KEY"];
    EXPECT_EQ(key.size(), 48u);

    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(events.empty());
        const std::uint64_t size = 4 * 1024 * 1024;
        // How many events arrive depends on timing, so the loop checks just what has to hold for
        // each of them: the role, the full 4 MiB as total, and no more loaded than that.
        for (const auto& event : events) {
            EXPECT_EQ(event.role, "chat-tiny");
            EXPECT_EQ(event.total_bytes, size);
            EXPECT_LE(event.loaded_bytes, size);
        }
        EXPECT_GT(events.back().loaded_bytes, 0u);
    }

    auto listed = list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(json(listed[0]), json(*started));

    pid_t pid = starts[0]["pid"];
    run_task(tasks, runtime->stop("chat-tiny"));
    EXPECT_TRUE(list().empty());
    // Leaving the list isn't enough, the process has to end too.
    EXPECT_TRUE(process_ends(pid));
    run_task(tasks, runtime->stop("chat-tiny"));  // nothing left to stop
}

TEST_F(Servers, ReportsWhatTheLogSaysOfAServerOnCpu) {
    // Other tests use the cpu backend as well and still see onCpu as false: the flag follows this
    // line in the engine's output, not the backend that was asked for.
    ScopedVariable log{"TALVORIA_STAND_IN_LOG",
                       "load_tensors: tensor overrides to CPU: 12 of 30 layers"};
    add_model("tiny", "tiny.gguf");
    auto started = start(chat("tiny"), "tiny.gguf");
    ASSERT_TRUE(started.ok()) << started.error().message;
    EXPECT_TRUE(started->on_cpu);
}

TEST_F(Servers, RefusesWhatItCannotStart) {
    add_model("tiny", "tiny.gguf");
    struct Case {
        StartServer request;
        std::string file;
        std::string error;
    };
    // Each variant changes one field of a request that would otherwise start, so the error can
    // only come from that field.
    auto with_backend = chat("tiny");
    with_backend.backend = "rocm";
    auto vision = chat("tiny");
    vision.mmproj = "mmproj.gguf";
    auto mlx = chat("tiny");
    mlx.mlx = mlx::Kind::Text;
    auto metal = chat("tiny");
    metal.backend = "metal";
    // The first three are refused for the form of the request, before anything is looked for. The
    // others are well formed but lack a file or an engine, and the sentence names what is missing.
    const std::vector<Case> cases = {
        {{.role = "Chat-tiny", .model_id = "tiny", .backend = "cpu"},
         "tiny.gguf",
         "invalid server request"},
        {{.role = "chat-..", .model_id = "tiny", .backend = "cpu"},
         "tiny.gguf",
         "invalid server request"},
        {with_backend, "tiny.gguf", "invalid server request"},
        {chat("tiny"), "other.gguf", "The model file wasn't found; download it first"},
        {metal, "tiny.gguf", "The llama.cpp engine isn't installed yet"},
        {vision, "tiny.gguf", "The model's image add-on wasn't found; download it first"},
        {mlx, "tiny.gguf", "The MLX engine isn't installed yet"},
    };
    for (const auto& [request, file, error] : cases) {
        auto started = start(request, file);
        ASSERT_FALSE(started.ok()) << request.role;
        EXPECT_EQ(started.error().message, error);
    }
    EXPECT_TRUE(recorded().empty()) << "no engine was started";
}

TEST_F(Servers, ExplainsAServerThatEndsWhileLoading) {
    add_model("tiny", "tiny.gguf");
    struct Case {
        std::string log;
        std::string exit;
        std::string error;
    };
    // The last line and the exit together make the sentence. The first log has a known cause,
    // which replaces everything else. The second has no error in it, so only the exit is
    // explained. The third matches no known cause, so its error line is quoted after the exit
    // code.
    const std::vector<Case> cases = {
        {"llama_model_load: error loading model: unknown model architecture: 'qwen9'", "code:1",
         "The engine doesn't support this model yet. Pick another model."},
        {"llama_model_load: loading", "signal:9",
         "The model server exited (the system stopped it, most likely because the computer ran "
         "out of memory: close other apps, or pick a smaller model or context size)."},
        {"main: failed to bind", "code:3",
         "The model server exited (exit code 3). main: failed to bind"},
    };
    for (const auto& [log, exit, error] : cases) {
        ScopedVariable log_variable{"TALVORIA_STAND_IN_LOG", log};
        ScopedVariable exit_variable{"TALVORIA_STAND_IN_EXIT", exit};
        auto started = start(chat("tiny"), "tiny.gguf");
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().message, error);
    }
    // A server that ended while loading must not stay in the list as if it could be used.
    EXPECT_TRUE(list().empty());
}

TEST_F(Servers, GivesUpAtTheDeadline) {
    // The deadline leaves the stand-in time to start and record itself even on a busy machine
    // under the sanitizers; it never becomes ready, as each of its steps takes ten seconds.
    runtime = make_runtime({.poll = 20ms, .probe_timeout = 1s, .ready_deadline = 3s});
    ScopedVariable step{"TALVORIA_STAND_IN_STEP_MS", "10000"};
    add_model("tiny", "tiny.gguf");
    auto started = start(chat("tiny"), "tiny.gguf");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "The model server did not become ready in time.");
    auto starts = recorded();
    ASSERT_EQ(starts.size(), 1u);
    // Giving up has to end the process as well, or it would go on loading with no entry in the
    // list through which it could be stopped.
    EXPECT_TRUE(process_ends(starts[0]["pid"]));
    EXPECT_TRUE(list().empty());
}

TEST_F(Servers, ANewerStartOfTheRoleWins) {
    // The first file loads slowly; the second at once.
    ScopedVariable chunk{"TALVORIA_STAND_IN_CHUNK_BYTES", "1048576"};
    ScopedVariable step{"TALVORIA_STAND_IN_STEP_MS", "2000"};
    // Eight pieces at two seconds each take about 16 seconds, far longer than the second start
    // needs. The empty file has no piece to wait for.
    add_model("m", "slow.gguf", 8);
    add_model("m", "fast.gguf", 0);
    auto first = start_later(chat("m"), "slow.gguf");
    // The second start may only begin once the engine of the first is running, which its line in
    // the record shows. Otherwise chance would decide which of the two is the newer.
    ASSERT_TRUE(eventually([&] { return recorded().size() == 1; }));
    auto second = start(chat("m"), "fast.gguf");
    ASSERT_TRUE(second.ok()) << second.error().message;

    auto overtaken = first.get();
    ASSERT_FALSE(overtaken.ok());
    EXPECT_EQ(overtaken.error().message, "Another model was loaded instead.");
    // The overtaken engine is the first in the record. It has to end although its own start had
    // not finished.
    EXPECT_TRUE(process_ends(recorded()[0]["pid"]));

    auto listed = list();
    ASSERT_EQ(listed.size(), 1u);
    // Both starts have the same role and model, so the port tells which of them is listed.
    EXPECT_EQ(listed[0].port, second->port);
    // The starts of a role are numbered from 1. The two above took 1 and 2, so this one gets 3. A
    // role that was never started has no latest number, so even 1 doesn't match.
    EXPECT_EQ(runtime->begin_start("chat-m"), 3u);
    EXPECT_FALSE(runtime->is_latest_start("chat-never", 1));
}

TEST_F(Servers, NoticesAServerThatStopped) {
    add_model("tiny", "tiny.gguf");
    ASSERT_TRUE(start(chat("tiny"), "tiny.gguf").ok());
    EXPECT_EQ(run_task(tasks, runtime->stopped("chat-tiny")), std::nullopt) << "still running";
    // No server for the role gives nothing as well, so an empty answer doesn't prove that one is
    // running.
    EXPECT_EQ(run_task(tasks, runtime->stopped("chat-other")), std::nullopt);

    pid_t pid = recorded()[0]["pid"];
    ::kill(pid, SIGKILL);
    // The sentence joins the reason for the exit with what to do next. The signal comes from
    // outside the Runtime, which finds out only by looking at the process.
    EXPECT_EQ(run_task(tasks, runtime->stopped("chat-tiny")),
              "The model server stopped while answering (the system stopped it, most likely "
              "because the computer ran out of memory: close other apps, or pick a smaller model "
              "or context size). Load the model again to continue.");
    // Once its end has been reported, the server is off the list, and the role is free for another
    // start.
    EXPECT_TRUE(list().empty());
}

TEST_F(Servers, StopsEveryServerAndForgetsLogs) {
    add_model("a", "a.gguf");
    add_model("b", "b.gguf");
    ASSERT_TRUE(start(chat("a"), "a.gguf").ok());
    ASSERT_TRUE(start(chat("b"), "b.gguf").ok());
    ASSERT_TRUE(start(chat("b"), "b.gguf").ok());  // replaces the first b
    // Three starts but two roles: the second b took the place of the first.
    EXPECT_EQ(list().size(), 2u);
    EXPECT_TRUE(fs::exists(runtime->logs() / "chat-b-server.old.log"));

    run_task(tasks, runtime->stop_all());
    EXPECT_TRUE(list().empty());
    // The record also holds the b that was replaced, so this checks all three processes, not just
    // the two that were listed.
    for (const auto& start : recorded())
        EXPECT_TRUE(process_ends(start["pid"]));

    // Both the current and the previous log of the role go, and the logs of other roles stay.
    runtime->forget_logs("chat-b");
    EXPECT_FALSE(fs::exists(runtime->logs() / "chat-b-server.log"));
    EXPECT_FALSE(fs::exists(runtime->logs() / "chat-b-server.old.log"));
    EXPECT_TRUE(fs::exists(runtime->logs() / "chat-a-server.log"));
}

TEST_F(Servers, KillsOnlyEnginesLeftInsideTheRuntimeFolder) {
    // The same engine in the runtime folder, in a sibling whose name begins like it, in a folder
    // that differs only by letter case, and outside the data folder.
    const std::vector<fs::path> places = {
        runtime->root() / "b12000" / "cpu" / "llama-server",
        data / "runtime-old" / "llama-server",
        data / "Runtime" / "llama-server",
        folder / "elsewhere" / "llama-server",
    };
    // These engines are started directly and not through start_server, so the Runtime has no entry
    // for them, just as for servers left over from an earlier run.
    std::vector<platform::Process> engines;
    for (const auto& place : places) {
        fs::create_directories(place.parent_path());
        fs::copy_file(TALVORIA_STAND_IN_ENGINE, place);
        auto engine = platform::spawn(platform::Command{.argv = {place.string()},
                                                        .output = platform::Stdio::Null,
                                                        .errors = platform::Stdio::Null},
                                      platform::ProcessGroup::New);
        ASSERT_TRUE(engine.ok()) << engine.error().message;
        engines.push_back(std::move(engine).value());
    }
    // The sweep reads the program's path, which the kernel knows once the program runs.
    ASSERT_TRUE(eventually([&] { return recorded().size() == places.size(); }));

    // Only the first place lies inside the runtime folder, and it counts although its build isn't
    // the current one. The path of runtime-old begins with the same text, so comparing plain text
    // without the folder's end would hit it too.
    EXPECT_EQ(runtime->kill_orphans(), 1u);
    EXPECT_TRUE(process_ends(engines[0].id()));
    // An empty try_wait() means that the process hasn't ended, so the other three have to be still
    // running after the sweep.
    for (std::size_t index = 1; index < engines.size(); ++index)
        EXPECT_FALSE(engines[index].try_wait()) << places[index];
}

}  // namespace
}  // namespace talvoria::runtime
