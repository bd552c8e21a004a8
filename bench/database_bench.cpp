// The chat list and memory commands on a full "talvoria.db": each call goes through the
// dispatcher and the real command table, on a real SQLite file in a temporary folder, exactly as
// a call from the page would (JSON arguments in, JSON answer out, one hold of the database lock).
//
//   memory_search over 10,000 memories: three terms, limit 10; p50 in milliseconds is printed.
//   conversations_list over 10,000 chats: the whole list as the page receives it.
//   conversation_save_message: saves per second, each one committed to the file.

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "commands/dispatcher.hpp"
#include "platform/sqlite.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/store.hpp"

namespace talvoria::commands {
namespace {

using shell::Json;

constexpr int k_row_count = 10'000;

// A fresh temporary folder, removed with its database when the benchmark ends.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = std::filesystem::temp_directory_path() / "talvoria-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("could not create a temporary folder");
        m_path = pattern;
    }
    ~BenchFolder() {
        std::error_code ignored;  // a leftover temporary folder is harmless
        std::filesystem::remove_all(m_path, ignored);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The application handle with the database handle in its state, as setup leaves it.
struct Database {
    BenchFolder folder;
    shell::HeadlessApp app{folder.path()};
    store::Db& db =
        app.state().emplace<store::Db>(store::open(folder.path() / "talvoria.db").value());

    // Fills the file in one transaction: the figures are about reading and saving, not about
    // how long the rows took to arrive.
    template <typename Fill>
    void fill(Fill fill_rows) {
        auto access = db.access().value();
        auto& connection = access.connection();
        auto transaction = platform::sqlite::Transaction::begin(connection).value();
        fill_rows(connection);
        if (!transaction.commit().ok())
            throw std::runtime_error("could not fill the benchmark database");
    }

    // Dispatches one call and answers its JSON answer; an error answer stops the benchmark.
    Json call(const char* name, Json arguments) {
        Json answered;
        std::string failure;
        shell::Call call{
            name, std::move(arguments), {}, shell::Responder([&](shell::Answer answer) {
                if (auto* error = std::get_if<shell::ErrorText>(&answer)) {
                    failure = error->text;
                } else {
                    answered = std::move(std::get<Json>(answer));
                }
            })};
        if (!dispatch(app, call))
            throw std::runtime_error(fmt::format("no command {}", name));
        if (!failure.empty())
            throw std::runtime_error(fmt::format("{} failed: {}", name, failure));
        return answered;
    }
};

// Words for memory texts: 2,000 made-up words of three syllables, so that the stemmer keeps them
// apart and a search term matches a few dozen memories, as words of real memories do.
const std::vector<std::string>& vocabulary() {
    static const std::vector<std::string> words = [] {
        const char* consonants[] = {"b", "d", "f", "g", "k", "l", "m", "n", "p", "r", "s", "t"};
        const char* vowels[] = {"a", "e", "i", "o", "u"};
        std::vector<std::string> syllables;
        for (const char* consonant : consonants) {
            for (const char* vowel : vowels)
                syllables.push_back(std::string(consonant) + vowel);
        }
        std::vector<std::string> list;
        std::mt19937 random(11);
        std::uniform_int_distribution<std::size_t> pick(0, syllables.size() - 1);
        while (list.size() < 2000)
            list.push_back(syllables[pick(random)] + syllables[pick(random)] +
                           syllables[pick(random)] + "n");
        return list;
    }();
    return words;
}

std::string memory_text(std::mt19937& random) {
    const auto& words = vocabulary();
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::uniform_int_distribution<int> length(6, 14);
    std::string text = "The user";
    for (int count = length(random); count > 0; --count)
        text += " " + words[pick(random)];
    return text;
}

void BM_MemorySearch(benchmark::State& run) {
    Database database;
    std::mt19937 random(7);
    database.fill([&](platform::sqlite::Connection& connection) {
        for (int index = 0; index < k_row_count; ++index) {
            std::string text = memory_text(random);
            (void)store::add_memory(connection, text, index % 3 ? "model" : "user", std::nullopt,
                                    1'700'000'000'000 + index)
                .value();
        }
    });

    const auto& words = vocabulary();
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::vector<double> milliseconds;
    std::size_t found = 0;
    for (auto _ : run) {
        Json arguments = {
            {"terms", {words[pick(random)], words[pick(random)], words[pick(random)]}},
            {"limit", 10}};
        auto start = std::chrono::steady_clock::now();
        found += database.call("memory_search", std::move(arguments)).size();
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    run.counters["p50_ms"] = milliseconds[milliseconds.size() / 2];
    run.counters["p99_ms"] = milliseconds[milliseconds.size() * 99 / 100];
    run.counters["ids_per_search"] =
        static_cast<double>(found) / static_cast<double>(milliseconds.size());
}
BENCHMARK(BM_MemorySearch)->Unit(benchmark::kMillisecond);

void BM_ConversationsList(benchmark::State& run) {
    Database database;
    database.fill([&](platform::sqlite::Connection& connection) {
        for (int index = 0; index < k_row_count; ++index) {
            // Every fifth chat belongs to a project, so both shapes of a row are written.
            std::optional<std::string> project;
            if (index % 5 == 0)
                project = fmt::format("project-{}", index % 40);
            (void)store::ensure_conversation(
                connection, fmt::format("chat-{:05}", index),
                fmt::format("Questions about the garden, part {}", index), project,
                1'700'000'000'000 + index)
                .value();
        }
    });

    std::size_t listed = 0;
    for (auto _ : run)
        listed += database.call("conversations_list", nullptr).size();
    run.counters["chats"] = static_cast<double>(listed) / static_cast<double>(run.iterations());
}
BENCHMARK(BM_ConversationsList)->Unit(benchmark::kMillisecond);

void BM_ConversationSaveMessage(benchmark::State& run) {
    Database database;
    const std::string answer(600, 'x');
    std::int64_t seq = 0;
    for (auto _ : run) {
        // A few chats in turn, the first save of each creating it, as a busy session does.
        Json arguments = {{"id", fmt::format("chat-{}", seq % 8)},
                          {"title", "Planning the trip"},
                          {"message",
                           {{"seq", seq / 8},
                            {"role", seq % 2 ? "assistant" : "user"},
                            {"display", answer},
                            {"content", answer},
                            {"meta", R"({"model":"local"})"}}},
                          {"projectId", nullptr}};
        database.call("conversation_save_message", std::move(arguments));
        ++seq;
    }
    run.SetItemsProcessed(run.iterations());
}
BENCHMARK(BM_ConversationSaveMessage)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace talvoria::commands
