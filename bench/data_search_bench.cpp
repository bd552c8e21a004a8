// Full-text search and document paging over a generated knowledge base: 2,000 documents of 50
// passages of about 1,100 characters each, in 20 datasets, written through the real document
// import. The words come from a vocabulary of 30,000 made-up words drawn with a Zipf-like
// frequency (the word of rank r about as often as 1/r), so that a few words are in almost every
// passage and most are rare. The corpus is built once; TALVORIA_BENCH_SEARCH_DOCUMENTS sets
// another number of documents for a quick look.
//
//   DataSearch/Import: the corpus's import time, in seconds (import_s), one document per call.
//   DataSearch/Ordinary: `data_search` through the dispatcher over all 20 datasets, with three
//     words of middling frequency (ranks 200 to 3,000), beside the bare search statement run by
//     Debian's sqlite3 shell on the same file (its figure includes its own start). Counters give
//     p50 and p99 of both in milliseconds. Target: the command within 1.3x of the shell.
//   DataSearch/Common: the same with three of the ten most frequent words, each in most passages.
//   DataSearch/ReadDocument: `data_read_document` of 40 passages. Target: under 5 ms.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "data/data_db.hpp"
#include "data/docs.hpp"
#include "data/store_import.hpp"
#include "data/store_passages.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "shell_command.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::data::store {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_search_vocabulary = 30'000;
constexpr std::size_t k_search_datasets = 20;
constexpr std::size_t k_passages_per_document = 50;
constexpr std::size_t k_passage_target_characters = 1'100;
constexpr std::size_t k_default_documents = 2'000;

std::size_t corpus_documents() {
    if (const char* set = std::getenv("TALVORIA_BENCH_SEARCH_DOCUMENTS")) {
        const long documents = std::atol(set);
        if (documents >= static_cast<long>(k_search_datasets))
            return static_cast<std::size_t>(documents);
    }
    return k_default_documents;
}

// Made-up words of two to four syllables, all different, in rank order.
std::vector<std::string> vocabulary() {
    static constexpr std::string_view k_onsets[] = {"b", "d", "f", "g", "k", "l", "m",  "n",
                                                    "p", "r", "s", "t", "v", "z", "br", "tr"};
    static constexpr std::string_view k_vowels[] = {"a", "e", "i", "o", "u", "ai", "ou"};
    std::vector<std::string> words;
    std::mt19937 random(7);
    std::unordered_set<std::string> seen;
    while (words.size() < k_search_vocabulary) {
        std::string word;
        const int syllables = 2 + static_cast<int>(random() % 3);
        for (int syllable = 0; syllable < syllables; ++syllable) {
            word += k_onsets[random() % std::size(k_onsets)];
            word += k_vowels[random() % std::size(k_vowels)];
        }
        if (seen.insert(word).second)
            words.push_back(std::move(word));
    }
    return words;
}

struct Corpus {
    fs::path file;
    std::vector<std::string> words;  // by rank, the most frequent first
    std::vector<std::int64_t> datasets;
    std::vector<std::int64_t> documents;
    double import_seconds = 0;
};

const Corpus& corpus() {
    static const testing::TempFolder folder;
    static const Corpus built = [] {
        Corpus made;
        made.file = folder.path() / "data.sqlite";
        made.words = vocabulary();
        std::vector<double> cumulative;
        double sum = 0;
        for (std::size_t rank = 1; rank <= made.words.size(); ++rank) {
            sum += 1.0 / static_cast<double>(rank);
            cumulative.push_back(sum);
        }
        std::mt19937_64 random(11);
        std::uniform_real_distribution<double> draw(0, sum);
        auto next_word = [&]() -> const std::string& {
            auto at = std::lower_bound(cumulative.begin(), cumulative.end(), draw(random));
            return made.words[static_cast<std::size_t>(at - cumulative.begin())];
        };

        auto db = DataDb::open(made.file);
        if (!db.ok())
            throw std::runtime_error(db.error().message);
        const std::size_t documents = corpus_documents();
        Clock::duration importing{};
        for (std::size_t index = 0; index < documents; ++index) {
            // One line per passage: longer than half a passage, so no two lines share one.
            docs::ReadDocument document;
            document.unit = "pages";
            std::string text;
            for (std::size_t passage = 0; passage < k_passages_per_document; ++passage) {
                std::string line;
                while (line.size() < k_passage_target_characters) {
                    if (!line.empty())
                        line += ' ';
                    line += next_word();
                }
                text += line;
                text += '\n';
            }
            document.pages.push_back({static_cast<std::uint32_t>(index % 30 + 1), text});
            ImportTarget target;
            const std::size_t dataset = index % k_search_datasets;
            if (dataset < made.datasets.size())
                target.into = made.datasets[dataset];
            target.name = fmt::format("Dataset {}", dataset + 1);
            const auto start = Clock::now();
            auto imported = (*db)->with([&](Connection& connection) {
                return import_document(connection, (*db)->clock(), target,
                                       fmt::format("Document {}.pdf", index + 1), document, {}, {});
            });
            importing += Clock::now() - start;
            if (!imported.ok())
                throw std::runtime_error(imported.error().message);
            if (dataset == made.datasets.size())
                made.datasets.push_back(imported->dataset_id);
            made.documents.push_back(imported->document_id);
        }
        auto checkpoint = (*db)->with([](Connection& connection) {
            return connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
        });
        if (!checkpoint.ok())
            throw std::runtime_error(checkpoint.error().message);
        made.import_seconds = std::chrono::duration<double>(importing).count();
        return made;
    }();
    return built;
}

struct Figures {
    std::vector<double> millis;
    void add(Clock::time_point start) {
        millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    double at(double share) {
        std::sort(millis.begin(), millis.end());
        return millis.empty() ? 0 : millis[static_cast<std::size_t>(share * (millis.size() - 1))];
    }
};

// The headless application with the corpus's knowledge base, its commands called through the
// dispatcher until they answer.
class SearchApp {
public:
    SearchApp() : m_app(m_folder.path()) {
        m_app.state().emplace<platform::Runtime>(2, 4);
        auto db = DataDb::open(corpus().file);
        if (!db.ok())
            throw std::runtime_error(db.error().message);
        m_app.state().manage<DataDb>(std::move(db).value());
    }

    // The answer's JSON; nothing when the command failed.
    std::optional<Json> call(std::string name, Json arguments) {
        std::atomic<int> answered = 0;
        std::optional<Json> result;
        shell::Call call{
            std::move(name), std::move(arguments), {}, shell::Responder([&](shell::Answer answer) {
                if (auto* json = std::get_if<shell::Json>(&answer))
                    result = std::move(*json);
                answered.store(1);
                answered.notify_one();
            })};
        commands::dispatch(m_app, call);
        answered.wait(0);
        return result;
    }

private:
    testing::TempFolder m_folder;
    shell::HeadlessApp m_app;
};

// The command's statement with the terms and ids written in, for the shell.
std::string bare_statement(const std::vector<std::string>& terms,
                           const std::vector<std::int64_t>& datasets) {
    return fmt::format(
        "SELECT p.position, p.document_id, d.name, p.page, d.unit, p.text, "
        "bm25(x_passages_fts, 1.0, 0.5) FROM x_passages_fts f "
        "JOIN x_passages p ON p.id = f.rowid JOIN x_documents d ON d.id = p.document_id "
        "WHERE x_passages_fts MATCH '{}' AND (d.dataset_id IN ({}) OR d.id IN ()) "
        "ORDER BY bm25(x_passages_fts, 1.0, 0.5) LIMIT 20;\n",
        match_expression(terms), fmt::join(datasets, ","));
}

void run_search(benchmark::State& state, std::size_t lowest_rank, std::size_t highest_rank) {
    const Corpus& built = corpus();
    SearchApp app;
    const testing::TempFolder scratch;
    const fs::path script = scratch / "search.sql";
    const std::string shell =
        fmt::format("sqlite3 -readonly '{}' < '{}'", built.file.string(), script.string());
    std::mt19937 random(3);
    std::uniform_int_distribution<std::size_t> rank(lowest_rank, highest_rank);
    Figures command;
    Figures bare;
    std::size_t hits = 0;
    for (auto _ : state) {
        std::vector<std::string> terms;
        for (int term = 0; term < 3; ++term)
            terms.push_back(built.words[rank(random)]);
        testing::write_file(script, bare_statement(terms, built.datasets));

        auto start = Clock::now();
        auto answer = app.call("data_search", {{"terms", terms},
                                               {"datasetIds", built.datasets},
                                               {"documentIds", Json::array()},
                                               {"limit", 20}});
        command.add(start);
        start = Clock::now();
        auto written = bench::output_size(shell);
        bare.add(start);
        if (!answer || !written) {
            state.SkipWithError("a search failed (is the sqlite3 package installed?)");
            return;
        }
        hits += answer->size();
    }
    state.counters["command_p50_ms"] = command.at(0.5);
    state.counters["command_p99_ms"] = command.at(0.99);
    state.counters["sqlite3_p50_ms"] = bare.at(0.5);
    state.counters["sqlite3_p99_ms"] = bare.at(0.99);
    state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}

void BM_DataSearch_Import(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(corpus().file);
    state.counters["import_s"] = corpus().import_seconds;
    state.counters["passages"] =
        static_cast<double>(corpus().documents.size() * k_passages_per_document);
}

void BM_DataSearch_Ordinary(benchmark::State& state) {
    run_search(state, 200, 3'000);
}

void BM_DataSearch_Common(benchmark::State& state) {
    run_search(state, 0, 9);
}

void BM_DataSearch_ReadDocument(benchmark::State& state) {
    const Corpus& built = corpus();
    SearchApp app;
    std::mt19937 random(5);
    std::uniform_int_distribution<std::size_t> document(0, built.documents.size() - 1);
    Figures reads;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto answer = app.call(
            "data_read_document",
            {{"documentId", built.documents[document(random)]}, {"from", 5}, {"limit", 40}});
        reads.add(start);
        if (!answer || (*answer)["passages"].size() != 40) {
            state.SkipWithError("a read failed");
            return;
        }
    }
    state.counters["p50_ms"] = reads.at(0.5);
    state.counters["p99_ms"] = reads.at(0.99);
}

BENCHMARK(BM_DataSearch_Import)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_DataSearch_Ordinary)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DataSearch_Common)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DataSearch_ReadDocument)
    ->Iterations(500)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace talvoria::data::store
