/*
 * Runs the commands data_search and data_read_document through the dispatch of a headless
 * application and compares their JSON answers with expected ones. The fixture's constructor opens
 * a SQLite store in a temporary folder and fills it through the import functions, so the searches
 * meet passages split and indexed by that code. GoogleTest builds the fixture anew for each test,
 * which lets a test drop tables or delete the database files without touching the others. Tests
 * change the store through the connection behind db, while the commands reach the same data
 * through the application's state.
 */
#include "data/passages_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "data/docs.hpp"
#include "data/query.hpp"
#include "data/store_import.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/dispatch_call.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::data {
namespace {

namespace docs = ::talvoria::data::docs;
namespace store = ::talvoria::data::store;
using platform::Json;
using platform::sqlite::Connection;
using platform::sqlite::Transaction;
using testing::answer_json;
using testing::dispatch_call;
using testing::start_call;
using testing::TempFolder;

// The mark shown where a neighbour's text is cut off: in front of a "before" text and behind an
// "after" text.
constexpr std::string_view k_hit_ellipsis = "\u2026";

// One line of exactly `characters` characters: the opening words, then plain sentences that none
// of the searches look for.
std::string passage_line(std::string_view opening, std::size_t characters) {
    // The loop stops at or past the wanted length, and resize cuts the excess, often in the middle
    // of a word. "Alpha opens the chain" has 21 characters, 27 sentences of 37 characters bring it
    // to 1020, and the cut leaves 1000. The last character then becomes a full stop. The length
    // must be at least 1, because back() needs a character, and no shorter than the opening, or
    // the words searched for could be cut away.
    std::string line(opening);
    while (line.size() < characters)
        line += " Moss grows along the old stone wall.";
    line.resize(characters);
    line.back() = '.';
    return line;
}

// The unit is the word for what the numbers count, "pages" or "slides" here, and comes back as
// "unit" in the hits.
docs::ReadDocument paged_document(std::string unit, std::vector<docs::Unit> units) {
    docs::ReadDocument document;
    document.unit = std::move(unit);
    document.pages = std::move(units);
    return document;
}

// One unit without a number. The missing number is what makes the hits answer a null page,
// although the unit still says "pages".
docs::ReadDocument unpaged_document(std::string text) {
    return paged_document("pages", {{std::nullopt, std::move(text)}});
}

// Texts of the answered hits, sorted, for searches whose hits score alike.
std::vector<std::string> answered_texts(const Json& answer) {
    // An answer that is no array, such as an error object, becomes a list holding its JSON text,
    // so a failed comparison prints the error instead of throwing on a missing "text".
    std::vector<std::string> texts;
    if (!answer.is_array())
        return {answer.dump()};
    for (const Json& hit : answer)
        texts.push_back(hit["text"].get<std::string>());
    std::sort(texts.begin(), texts.end());
    return texts;
}

// A knowledge base of two datasets whose documents are written by the real import, searched and
// read through the application's command table:
//   "Nature": Birds.pdf (four pages), Lanterns.pdf (45 pages of one passage each), Deck.pptx
//     (three slides), Chain.pdf (six long passages over three pages, for the neighbours),
//     Cut.pdf (a strong and a weak hit), Diary.txt (two passages without pages);
//   "Elsewhere": Away.txt.
class PassageCommands : public ::testing::Test {
protected:
    // Failures here throw, because GoogleTest's fatal assertions cannot be used in a constructor;
    // the framework reports the exception as a failure of the test.
    PassageCommands() {
        app.state().emplace<platform::Runtime>(1, 2);
        auto opened = DataDb::open(folder / "data.sqlite");
        if (!opened.ok())
            throw std::runtime_error(opened.error().message);
        // The application's state keeps the database, and db is only a pointer to it. It has to be
        // set before the first import below, which goes through it.
        db = &app.state().manage<DataDb>(std::move(opened).value());

        // This import runs while nature is still 0, so it names its dataset only by "Nature". The
        // id read back afterwards sends the later imports into the same dataset, so the line that
        // sets nature must stay between this import and the next.
        birds = import("Birds.pdf",
                       paged_document("pages", {{1, "The kestrel hovers above the meadow."},
                                                {2, "A grey heron stands in the shallows."},
                                                {3, "The grey sky hung over a silent heron."},
                                                {4, "A blue heron crossed the lake."}}));
        nature = dataset_of(birds);
        // Forty-five matching passages are more than the 20 hits a search answers and the 40
        // passages a read answers, so both caps can be seen.
        std::vector<docs::Unit> lantern_pages;
        for (std::uint32_t page = 1; page <= 45; ++page)
            lantern_pages.push_back({page, fmt::format("Note {}: a lantern by the door.", page)});
        lanterns = import("Lanterns.pdf", paged_document("pages", std::move(lantern_pages)));
        deck = import("Deck.pptx", paged_document("slides", {{1, "Quarterly plan"},
                                                             {2, "Budget for the orchard"},
                                                             {3, "Questions"}}));
        // The line breaks between the texts of a page are where the import is expected to split
        // it, giving passages 1 to 3 on page 1, passage 4 on page 2 and passages 5 and 6 on page
        // 3. The neighbour tests depend on this split.
        chain =
            import("Chain.pdf",
                   paged_document("pages",
                                  {{1, chain_text[0] + "\n" + chain_text[1] + "\n" + chain_text[2]},
                                   {2, chain_text[3]},
                                   {3, chain_text[4] + "\n" + chain_text[5]}}));
        // The ranking favours a word repeated in a short passage over one use in a long passage,
        // which sets these two scores far apart.
        cut = import("Cut.pdf",
                     paged_document("pages", {{1, "Quokka, quokka, quokka, quokka, quokka!"},
                                              {2, passage_line("Once a quokka", 1190)}}));
        // Two lines of 700 characters are meant to become two passages, so that the one with the
        // wombat has a neighbour before it and none after it.
        diary = import("Diary.txt", unpaged_document(passage_line("Monday", 700) + "\n" +
                                                     passage_line("Tuesday wombat", 700)));
        away = import("Away.txt", unpaged_document("The kestrel nests on the far cliff."),
                      "Elsewhere");
        elsewhere = dataset_of(away);
    }

    // Imports into the named dataset and returns the new document's id. It throws on failure, so a
    // broken import stops the fixture instead of leaving an id of 0 behind.
    std::int64_t import(std::string name, const docs::ReadDocument& document,
                        std::string dataset = "Nature") {
        auto imported = db->with([&](Connection& connection) {
            return store::import_document(connection, db->clock(), target(dataset), name, document,
                                          {}, {});
        });
        if (!imported.ok())
            throw std::runtime_error(imported.error().message);
        return imported->document_id;
    }

    // Chooses the dataset by id once Nature's id is known and otherwise leaves the id unset, so
    // that the name decides. "Elsewhere" goes by name even after nature is set.
    store::ImportTarget target(const std::string& dataset) {
        store::ImportTarget into;
        if (nature != 0 && dataset == "Nature")
            into.into = nature;
        into.name = dataset;
        return into;
    }

    std::int64_t dataset_of(std::int64_t document) {
        return db
            ->with([&](Connection& connection) {
                return connection.query_value<std::int64_t>(
                    "SELECT dataset_id FROM x_documents WHERE id = ?1", document);
            })
            .value();
    }

    // The two ways of giving no documents differ in what is sent: the default sends an empty
    // documentIds list, while std::nullopt leaves the argument out.
    Json search(std::vector<std::string> terms, std::vector<std::int64_t> datasets,
                std::optional<std::vector<std::int64_t>> documents = std::vector<std::int64_t>{},
                std::int64_t limit = 5) {
        Json arguments = {{"terms", terms}, {"datasetIds", datasets}, {"limit", limit}};
        if (documents)
            arguments["documentIds"] = *documents;
        return answer_json(dispatch_call(app, "data_search", std::move(arguments)));
    }

    // Passes from and limit on unchanged, so negative and oversized values reach the command
    // itself.
    Json read(std::int64_t document, std::int64_t from, std::int64_t limit) {
        return answer_json(
            dispatch_call(app, "data_read_document",
                          {{"documentId", document}, {"from", from}, {"limit", limit}}));
    }

    // Chain.pdf: one passage per text; the second is four lines, the others one line each.
    const std::vector<std::string> bravo_lines = {
        passage_line("Bravo bravo bravo", 249), passage_line("Second line", 249),
        passage_line("Third line", 249), passage_line("Fourth line", 249)};
    // Built from bravo_lines, which must stay declared above it because members are initialized in
    // the order of declaration. The second text has 4 * 249 + 3 = 999 characters, its three inner
    // line breaks included. Bravo and echo open their passages three times over so that these rank
    // first when searched together with a word used once, which fixes the order of the hits the
    // neighbour test expects.
    const std::vector<std::string> chain_text = {
        passage_line("Alpha opens the chain", 1000),
        bravo_lines[0] + "\n" + bravo_lines[1] + "\n" + bravo_lines[2] + "\n" + bravo_lines[3],
        passage_line("Charlie follows", 1000),
        passage_line("Delta stands alone on its page", 1000),
        passage_line("Echo echo echo", 1000),
        passage_line("Foxtrot closes the chain", 1000)};

    // Declared before app, so it exists when app takes its path and outlives app, whose state
    // holds the open database.
    TempFolder folder;
    shell::HeadlessApp app{folder / "app"};
    DataDb* db = nullptr;
    // Zero means that the dataset is not known yet; target() relies on this during the first
    // import.
    std::int64_t nature = 0;
    std::int64_t elsewhere = 0;
    std::int64_t birds = 0;
    std::int64_t lanterns = 0;
    std::int64_t deck = 0;
    std::int64_t chain = 0;
    std::int64_t cut = 0;
    std::int64_t diary = 0;
    std::int64_t away = 0;
};

TEST_F(PassageCommands, TermsBecomePhrasesOfWordsThatStandTogether) {
    struct Case {
        std::vector<std::string> terms;
        std::vector<std::string> found;  // sorted
    };
    // Only the first 32 terms count. Here "kestrel" is the 32nd, after zq1 to zq31, which match
    // nothing; putting zq0 in front makes it the 33rd, and the search finds nothing.
    std::vector<std::string> thirty_two;
    for (int term = 1; term <= 31; ++term)
        thirty_two.push_back(fmt::format("zq{}", term));
    thirty_two.push_back("kestrel");
    std::vector<std::string> thirty_three = thirty_two;
    thirty_three.insert(thirty_three.begin(), "zq0");

    const std::string kestrel = "The kestrel hovers above the meadow.";
    // One matching term is enough, and terms without a word are passed over. "NEAR(kestrel" is no
    // operator but the words near and kestrel side by side, which no text has, so that pair of
    // terms finds the three heron texts through "heron)" and not the kestrel's.
    for (const auto& [terms, found] : std::vector<Case>{
             {{"kestrel"}, {kestrel}},
             {{"...", "?!", "\"\"", "\u2014"}, {}},
             {{"--", "KESTREL"}, {kestrel}},
             // Words of one term must stand together, in order.
             {{"grey heron"}, {"A grey heron stands in the shallows."}},
             {{"heron grey"}, {}},
             // A quote inside a term splits it into words rather than ending the phrase.
             {{"blue\"heron"}, {"A blue heron crossed the lake."}},
             {{"NEAR(kestrel", "heron)"},
              {"A blue heron crossed the lake.", "A grey heron stands in the shallows.",
               "The grey sky hung over a silent heron."}},
             {thirty_two, {kestrel}},
             {thirty_three, {}},
             // The document's name is searched beside its text.
             {{"deck"}, {"Budget for the orchard", "Quarterly plan", "Questions"}},
         }) {
        SCOPED_TRACE(::testing::PrintToString(terms));
        EXPECT_EQ(answered_texts(search(terms, {nature})), found);
    }
}

TEST_F(PassageCommands, LimitsAndTheDatasetsAndDocumentsSearched) {
    struct Case {
        std::vector<std::int64_t> datasets;
        std::optional<std::vector<std::int64_t>> documents;
        std::int64_t limit;
        std::size_t hits;
    };
    const std::vector<std::int64_t> none;
    // The 45 lantern passages let the limit alone decide the count: 0 and -1 are raised to 1, 7 is
    // kept and 50 is lowered to 20. With neither datasets nor documents the answer is empty rather
    // than a search of everything.
    for (const auto& [datasets, documents, limit, hits] : std::vector<Case>{
             {{nature}, none, 0, 1},
             {{nature}, none, -1, 1},
             {{nature}, none, 7, 7},
             {{nature}, none, 50, 20},
             {{nature}, std::nullopt, 50, 20},
             {{elsewhere}, none, 50, 0},
             {none, std::vector<std::int64_t>{lanterns}, 50, 20},
             {none, std::vector<std::int64_t>{birds}, 50, 0},
             {none, none, 50, 0},
         }) {
        SCOPED_TRACE(fmt::format("datasets {} documents {} limit {}", fmt::join(datasets, ","),
                                 documents ? fmt::format("{}", fmt::join(*documents, ",")) : "-",
                                 limit));
        auto answer = search({"lantern"}, datasets, documents, limit);
        ASSERT_TRUE(answer.is_array()) << answer;
        EXPECT_EQ(answer.size(), hits);
        for (const Json& hit : answer)
            EXPECT_EQ(hit["documentId"], lanterns);
    }

    const std::string here = "The kestrel hovers above the meadow.";
    const std::string there = "The kestrel nests on the far cliff.";
    // Datasets and documents add up instead of narrowing each other: Nature together with Away.txt
    // finds the kestrels of both. Ids that do not exist, 998 and 999, are passed over without an
    // error.
    EXPECT_EQ(answered_texts(search({"kestrel"}, {}, std::vector<std::int64_t>{away})),
              std::vector<std::string>{there});
    EXPECT_EQ(answered_texts(search({"kestrel"}, {nature}, std::vector<std::int64_t>{away})),
              (std::vector<std::string>{here, there}));
    EXPECT_EQ(answered_texts(search({"kestrel"}, {elsewhere, 999}, std::vector<std::int64_t>{998})),
              std::vector<std::string>{there});
    EXPECT_EQ(search({"kestrel"}, {}, std::vector<std::int64_t>{}), Json::array());
}

TEST_F(PassageCommands, AHitFarWeakerThanTheBestIsLeftOutWithinTheLimit) {
    // The weak passage does match, and scores under a quarter of the strong one.
    auto reader = ::talvoria::data::query::open_read_only(db->path()).value();
    // FTS5's bm25 gives better matches lower, negative values, so the ascending order puts the
    // best row first and the minus sign turns the scores positive. The weights count the first
    // indexed column fully and the second by half.
    auto scores = reader.query_all(
        "SELECT -bm25(x_passages_fts, 1.0, 0.5) FROM x_passages_fts WHERE x_passages_fts MATCH "
        "'\"quokka\"' ORDER BY bm25(x_passages_fts, 1.0, 0.5)",
        [](platform::sqlite::Statement& row) { return row.get<double>(0); });
    // Checks the premise before the command is tried. Unless the second passage matches and scores
    // under a quarter of the first, its absence from the answer would say nothing about the
    // cutoff.
    ASSERT_TRUE(scores.ok());
    ASSERT_EQ(scores->size(), 2u);
    ASSERT_LT(scores->at(1), scores->at(0) / 4);

    // The empty braces make an empty optional, so documentIds is not sent at all. With room for
    // five hits, the single one comes from the score cutoff and not from the limit.
    auto answer = search({"quokka"}, {nature}, {}, 5);
    ASSERT_EQ(answer.size(), 1u) << answer;
    EXPECT_EQ(answer[0]["text"], "Quokka, quokka, quokka, quokka, quokka!");
    // Left out as a hit, the weak passage still serves as the text after the strong one.
    EXPECT_EQ(
        answer[0]["after"],
        fmt::format("(page 2) {}{}", store::after_excerpt(passage_line("Once a quokka", 1190)),
                    k_hit_ellipsis));
}

TEST_F(PassageCommands, TheFirstHitsShowTheirNeighbours) {
    const auto& text = chain_text;
    // The prefix names the neighbour's page and is empty when the neighbour shares the hit's page.
    // The ellipsis stands at the far end, where the neighbour's own text was cut.
    auto before = [](std::string_view prefix, const std::string& neighbour) {
        return fmt::format("{}{}{}", prefix, k_hit_ellipsis, store::before_excerpt(neighbour));
    };
    auto after = [](std::string_view prefix, const std::string& neighbour) {
        return fmt::format("{}{}{}", prefix, store::after_excerpt(neighbour), k_hit_ellipsis);
    };
    auto hit = [&](std::int64_t page, const std::string& passage) {
        return Json{{"documentId", chain},
                    {"document", "Chain.pdf"},
                    {"page", page},
                    {"unit", "pages"},
                    {"text", passage}};
    };
    // A missing neighbour leaves its key out altogether instead of setting it to null, and the
    // comparison of the dumped answers depends on that.
    auto shown_with = [](Json found, std::optional<std::string> shown_before,
                         std::optional<std::string> shown_after) {
        if (shown_before)
            found["before"] = *shown_before;
        if (shown_after)
            found["after"] = *shown_after;
        return found;
    };
    struct Case {
        std::vector<std::string> terms;
        Json answer;
    };
    for (const auto& [terms, answer] : std::vector<Case>{
             // The first passage has nothing before it; the one after is on the same page.
             {{"alpha"},
              Json::array({shown_with(hit(1, text[0]), std::nullopt, after("", text[1]))})},
             // The last passage has nothing after it; the one before is on another page.
             {{"foxtrot"},
              Json::array({shown_with(hit(3, text[5]), before("", text[4]), std::nullopt)})},
             {{"delta"},
              Json::array({shown_with(hit(2, text[3]), before("(page 1) ", text[2]),
                                      after("(page 3) ", text[4]))})},
             // Hit 2 comes right after hit 1: neither repeats the other.
             {{"bravo", "charlie"},
              Json::array(
                  {shown_with(hit(1, text[1]), before("", text[0]), std::nullopt),
                   shown_with(hit(1, text[2]), std::nullopt, after("(page 2) ", text[3]))})},
             // Hit 1 comes right after hit 2: hit 1 still shows hit 2's text before it.
             {{"delta", "echo"},
              Json::array(
                  {shown_with(hit(3, text[4]), before("(page 2) ", text[3]), after("", text[5])),
                   shown_with(hit(2, text[3]), before("(page 1) ", text[2]), std::nullopt)})},
         }) {
        SCOPED_TRACE(::testing::PrintToString(terms));
        EXPECT_EQ(search(terms, {nature}).dump(), answer.dump());
    }

    // A neighbour of four lines starts after the first line break among its last 400
    // characters, and ends before white space within its first 700.
    auto charlie = search({"charlie"}, {nature});
    // The neighbour has 999 characters, so its last 400 start at offset 599. Its line breaks stand
    // at 249, 499 and 749; the first one from there is at 749, and the excerpt is the fourth line
    // alone.
    EXPECT_EQ(charlie[0]["before"], fmt::format("{}{}", k_hit_ellipsis, bravo_lines[3]));
    auto alpha = search({"alpha"}, {nature});
    // The first two lines with their breaks fill 500 characters, so a cut within 700 falls inside
    // the third line. Taking off the ellipsis by its size in bytes, the rest must be followed by a
    // space in the passage, which proves that no word was split.
    const std::string shown = alpha[0]["after"];
    EXPECT_TRUE(shown.starts_with(bravo_lines[0] + "\n" + bravo_lines[1] + "\n"));
    EXPECT_TRUE(text[1].starts_with(shown.substr(0, shown.size() - k_hit_ellipsis.size()) + " "));
    // One long line: the last 400 characters from the first sentence that starts among them.
    auto bravo = search({"bravo"}, {nature});
    // The search starts at offset 600 of 1000. The filler's full stops stand at 57, 94 and so on
    // in steps of 37, so the first one found is at 612, and skipping it and its space starts the
    // excerpt at 614.
    const std::size_t sentence = text[0].find(". ", text[0].size() - 400) + 2;
    EXPECT_EQ(bravo[0]["before"], fmt::format("{}{}", k_hit_ellipsis, text[0].substr(sentence)));
    EXPECT_TRUE(text[0].substr(sentence).starts_with("Moss grows"));
}

TEST_F(PassageCommands, OnlyTheFirstThreeHitsShowNeighbours) {
    // Four hits none of which is next to another, each with neighbours to show.
    auto answer = search({"alpha", "charlie", "echo", "wombat"}, {nature});
    ASSERT_EQ(answer.size(), 4u) << answer;
    for (std::size_t index = 0; index < 3; ++index)
        EXPECT_TRUE(answer[index].contains("before") || answer[index].contains("after")) << index;
    // Whichever passage ranks fourth has a neighbour in its document, so the missing keys come
    // from its rank alone.
    EXPECT_FALSE(answer[3].contains("before"));
    EXPECT_FALSE(answer[3].contains("after"));
}

TEST_F(PassageCommands, NeighboursWithoutPagesAndOnSlides) {
    auto wombat = search({"wombat"}, {nature});
    ASSERT_EQ(wombat.size(), 1u) << wombat;
    // Without page numbers the hit's page is null, and the text before it carries no "(page N)"
    // prefix.
    EXPECT_EQ(wombat[0]["page"], nullptr);
    EXPECT_EQ(wombat[0]["before"], fmt::format("{}{}", k_hit_ellipsis,
                                               store::before_excerpt(passage_line("Monday", 700))));
    EXPECT_FALSE(wombat[0].contains("after"));

    // The prefix says "page" even where the unit is slides, and the ellipsis is added even to a
    // neighbour short enough to be shown whole.
    auto orchard = search({"orchard"}, {nature});
    EXPECT_EQ(orchard.dump(), Json::array({{{"documentId", deck},
                                            {"document", "Deck.pptx"},
                                            {"page", 2},
                                            {"unit", "slides"},
                                            {"text", "Budget for the orchard"},
                                            {"before", "(page 1) \u2026Quarterly plan"},
                                            {"after", "(page 3) Questions\u2026"}}})
                                  .dump());
}

TEST_F(PassageCommands, ADocumentIsReadInOrderAPageAtATime) {
    auto note = [&](std::int64_t page) {
        return Json{{"documentId", lanterns},
                    {"document", "Lanterns.pdf"},
                    {"page", page},
                    {"unit", "pages"},
                    {"text", fmt::format("Note {}: a lantern by the door.", page)}};
    };
    // Expects the notes of the given pages in that order. The total counts the document's
    // passages, not those returned, so it stays 45 even for an empty part.
    auto part = [&](std::vector<std::int64_t> pages, std::int64_t total) {
        Json passages = Json::array();
        for (std::int64_t page : pages)
            passages.push_back(note(page));
        return Json{{"passages", passages}, {"total", total}}.dump();
    };
    // The start counts passages from 0: with 43 skipped, pages 44 and 45 remain although ten were
    // asked for. A negative start reads from the beginning, a limit of 0 still gives one passage,
    // and a start past the end gives none. An unknown document is no error but an empty part with
    // a total of 0.
    EXPECT_EQ(read(lanterns, 0, 3).dump(), part({1, 2, 3}, 45));
    EXPECT_EQ(read(lanterns, 43, 10).dump(), part({44, 45}, 45));
    EXPECT_EQ(read(lanterns, 45, 10).dump(), part({}, 45));
    EXPECT_EQ(read(lanterns, 1000, 10).dump(), part({}, 45));
    EXPECT_EQ(read(lanterns, -5, 2).dump(), part({1, 2}, 45));
    EXPECT_EQ(read(lanterns, 10, 0).dump(), part({11}, 45));
    EXPECT_EQ(read(999, 0, 10).dump(), part({}, 0));

    // A limit of 100 is lowered to 40, so the last passage returned is page 40.
    auto most = read(lanterns, 0, 100);
    ASSERT_EQ(most["passages"].size(), 40u);
    EXPECT_EQ(most["passages"][39], note(40));

    // Positions run through passages and not pages: starting at 1 gives the second and third
    // texts, both on page 1. The total of 6 also confirms that the import made one passage of each
    // text.
    auto chained = read(chain, 1, 2);
    EXPECT_EQ(chained["passages"][0]["text"], chain_text[1]);
    EXPECT_EQ(chained["passages"][1]["text"], chain_text[2]);
    EXPECT_EQ(chained["total"], 6);
}

TEST_F(PassageCommands, APictureIsFoundOnlyOnceDescribed) {
    // The picture has a name but no passages yet. As names are found only through the passages
    // that carry them, even "owl" finds nothing before the description is set.
    auto picture = db->with([&](Connection& connection) {
                         return store::import_image(connection, db->clock(), target("Nature"),
                                                    "Barn owl.jpg", "0123456789abcdef01234567.jpg");
                     })
                       .value()
                       .document_id;
    EXPECT_EQ(read(picture, 0, 10), (Json{{"passages", Json::array()}, {"total", 0}}));
    EXPECT_EQ(search({"owl"}, {nature}), Json::array());

    ASSERT_TRUE(db->with([&](Connection& connection) {
                      return store::set_document_text(connection, db->clock(), picture,
                                                      "A pale bird on a fence post at dusk.");
                  }).ok());
    // The description becomes a single passage with neither page nor unit. Being alone in its
    // document, it shows no neighbours, so the same object serves for the read and for the
    // searches.
    const Json described = {{"documentId", picture},
                            {"document", "Barn owl.jpg"},
                            {"page", nullptr},
                            {"unit", nullptr},
                            {"text", "A pale bird on a fence post at dusk."}};
    EXPECT_EQ(read(picture, 0, 10).dump(),
              (Json{{"passages", Json::array({described})}, {"total", 1}}).dump());
    // Found by its text and by its name.
    EXPECT_EQ(search({"fence post"}, {nature}).dump(), Json::array({described}).dump());
    EXPECT_EQ(search({"owl"}, {nature}).dump(), Json::array({described}).dump());
}

TEST_F(PassageCommands, FailuresAreSentencesForThePage) {
    // Both sets of arguments would succeed on the untouched store, so the errors below come from
    // the damage done to the database.
    const Json search_arguments = {{"terms", {"kestrel"}}, {"datasetIds", {nature}}, {"limit", 5}};
    const Json read_arguments = {{"documentId", birds}, {"from", 0}, {"limit", 5}};
    auto failure = [&](const std::string& command, const Json& arguments) {
        return answer_json(dispatch_call(app, command, arguments));
    };

    // Drops the tables while the file stays valid, so opening it still works and the queries
    // themselves fail.
    ASSERT_TRUE(db->with([](Connection& connection) {
                      return connection.execute_batch(
                          "DROP TABLE x_passages; DROP TABLE x_passages_fts;");
                  }).ok());
    EXPECT_EQ(failure("data_search", search_arguments),
              (Json{{"error", "data storage error: no such table: x_passages_fts"}}));
    EXPECT_EQ(failure("data_read_document", read_arguments),
              (Json{{"error", "data storage error: no such table: x_passages"}}));
    // Without a usable term the database is not read at all.
    EXPECT_EQ(failure("data_search", {{"terms", {"?"}}, {"datasetIds", {nature}}, {"limit", 5}}),
              Json::array());

    // Takes away the database and its write-ahead log files while db still holds its connection.
    // The commands now fail at opening, which shows that they open the file for each call instead
    // of reusing db's connection.
    for (const char* file : {"data.sqlite", "data.sqlite-wal", "data.sqlite-shm"})
        std::filesystem::remove(folder / file);
    const Json unopened = {{"error", "Couldn't open the data: unable to open database file"}};
    EXPECT_EQ(failure("data_search", search_arguments), unopened);
    EXPECT_EQ(failure("data_read_document", read_arguments), unopened);
}

TEST_F(PassageCommands, SearchesAndReadsDoNotWaitForAnImportInProgress) {
    // The first latch tells the test that the import has written its rows, and the second holds
    // the import back before its commit. Between the two, the transaction stays open.
    std::latch written(1);
    std::latch release(1);
    std::thread importing([&] {
        auto imported = db->with([&](Connection& connection) -> Result<std::int64_t> {
            auto transaction = TRY(Transaction::begin(connection));
            auto document =
                store::import_document(connection, db->clock(), target("Nature"), "Late.txt",
                                       unpaged_document("The kestrel came back late."), {}, {});
            // Must come after the import and before the commit: the commands then run while the
            // new rows are written but not yet committed.
            written.count_down();
            release.wait();
            TRY(transaction.commit());
            if (!document.ok())
                return std::move(document).error();
            return document->document_id;
        });
        EXPECT_TRUE(imported.ok());
    });
    written.wait();

    // The import holds the write connection's lock until released: both commands answer
    // without it, from what was committed before.
    auto searching = start_call(app, "data_search",
                                {{"terms", {"kestrel"}}, {"datasetIds", {nature}}, {"limit", 5}});
    auto reading =
        start_call(app, "data_read_document", {{"documentId", birds}, {"from", 0}, {"limit", 2}});
    // The result is only stored here, because an assertion that returned now would destroy a
    // thread still joinable, which ends the whole program. The time limit turns a command stuck on
    // the lock into a failure instead of a hang, and release and join come before the check.
    const bool answered =
        searching.wait_for(std::chrono::seconds(30)) == std::future_status::ready &&
        reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.count_down();
    importing.join();
    ASSERT_TRUE(answered) << "a command waited for the import's lock";
    // Late.txt was already written when the search began but not committed, so its kestrel must be
    // absent here.
    EXPECT_EQ(answered_texts(answer_json(searching.get())),
              std::vector<std::string>{"The kestrel hovers above the meadow."});
    EXPECT_EQ(answer_json(reading.get())["total"], 4);

    // The join guarantees that the commit is over, so a new search finds the late passage as well.
    EXPECT_EQ(answered_texts(search({"kestrel"}, {nature})),
              (std::vector<std::string>{"The kestrel came back late.",
                                        "The kestrel hovers above the meadow."}));
}

}  // namespace
}  // namespace talvoria::commands::data
