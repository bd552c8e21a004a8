/*
 * Follows source text on its way to a searchable list of definitions, from the lowest step up. The
 * first tests give file names to language() and short sources to definitions(). The next ones run
 * index() over temporary folders, with a hand-moved clock deciding when a remembered result runs
 * out. map_of() and find() are then tried on indexes that index_of() builds in memory, so their
 * ordering and limits do not depend on parsing. The last tests send commands to a headless app
 * with a stored project and compare the JSON answers.
 */
#include "projects/project_symbols.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/db.hpp"
#include "store/store.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::project_symbols {
namespace {

using project_copy::Grammar;
using shell::Json;
using testing::answer_json;
using testing::dispatch_call;
using testing::TempFolder;
using testing::write_file;

// Holds the parts of a symbol that the tests compare; defined() checks the path separately. The
// defaulted equality lets whole vectors be compared, so a wrong order or an extra entry fails too.
struct Shown {
    std::string name;
    std::string kind;
    std::uint64_t line;
    bool operator==(const Shown&) const = default;
};

// GoogleTest prints values through this operator when a comparison fails, so a mismatch reads like
// "function run @8".
std::ostream& operator<<(std::ostream& out, const Shown& shown) {
    return out << shown.kind << " " << shown.name << " @" << shown.line;
}

// Picks the grammar from the path, then flattens what definitions() returns without reordering it.
// A path with no grammar also gives an empty list, so an empty result alone does not tell the two
// cases apart.
std::vector<Shown> defined(std::string_view path, std::string_view text) {
    std::vector<Shown> shown;
    auto grammar = project_copy::language(path);
    if (!grammar)
        return shown;
    for (const auto& symbol : definitions(path, text, *grammar)) {
        EXPECT_EQ(symbol.path, path);
        shown.push_back({symbol.name, std::string(symbol.kind), symbol.line});
    }
    return shown;
}

TEST(Grammars, AreChosenByTheFileName) {
    struct Case {
        std::string path;
        std::optional<Grammar> grammar;
    };
    // The extension is matched without regard to case, and a backslash separates folders as a
    // slash does. A name without a dot is taken whole: "json" is Json, while "Makefile" has no
    // grammar. Some .json files get none because of their name or folder, such as
    // jsconfig.base.json and .vscode/settings.json.
    const std::vector<Case> cases = {
        {"src/App.JSX", Grammar::JavaScript},
        {"lib/x.mjs", Grammar::JavaScript},
        {"index.d.ts", Grammar::TypeScript},
        {"a\\b\\c.cts", Grammar::TypeScript},
        {"ui/View.tsx", Grammar::Tsx},
        {"main.py", Grammar::Python},
        {"src/lib.rs", Grammar::Rust},
        {"page.htm", Grammar::Html},
        {"style.css", Grammar::Css},
        {"package.json", Grammar::Json},
        {"tsconfig.json", std::nullopt},
        {"packages/a/jsconfig.base.json", std::nullopt},
        {".vscode/settings.json", std::nullopt},
        {"x.jsonc", std::nullopt},
        {"README.md", std::nullopt},
        {"Makefile", std::nullopt},
        {"json", Grammar::Json},
    };
    for (const auto& test : cases)
        EXPECT_EQ(project_copy::language(test.path), test.grammar) << test.path;
}

TEST(Definitions, TakeTopLevelDefinitionsAndMembersOfEachGrammar) {
    EXPECT_EQ(defined("src/handlers.ts",
                      "import { f } from './f';\n"
                      "export const handler = async (event: Event) => {\n"
                      "  const inner = 1;\n"
                      "  function local() {}\n"
                      "};\n"
                      "const LIMIT = 10;\n"
                      "let x = f();\n"
                      "export function run(): void {}\n"
                      "export interface Shape {\n"
                      "  area(): number;\n"
                      "}\n"
                      "type Id = string;\n"
                      "enum Color { Red }\n"
                      "export abstract class Base {\n"
                      "  constructor() {}\n"
                      "  abstract draw(): void;\n"
                      "  move() {}\n"
                      "}\n"),
              (std::vector<Shown>{{"handler", "function", 2},
                                  {"LIMIT", "const", 6},
                                  {"x", "const", 7},
                                  {"run", "function", 8},
                                  {"Shape", "interface", 9},
                                  {"area", "method", 10},
                                  {"Id", "type", 12},
                                  {"Color", "enum", 13},
                                  {"Base", "class", 14},
                                  {"constructor", "method", 15},
                                  {"move", "method", 17}}));

    // Generators and function expressions count as functions, and a getter counts as a method. The
    // const inside the if block is not at top level, so it is absent.
    EXPECT_EQ(defined("app.js",
                      "function* numbers() {}\n"
                      "var make = function () {};\n"
                      "class Store {\n"
                      "  get size() { return 0; }\n"
                      "}\n"
                      "if (true) { const hidden = 2; }\n"),
              (std::vector<Shown>{{"numbers", "function", 1},
                                  {"make", "function", 2},
                                  {"Store", "class", 3},
                                  {"size", "method", 4}}));

    EXPECT_EQ(defined("View.tsx", "export const View = () => <div>{1}</div>;\n"),
              (std::vector<Shown>{{"View", "function", 1}}));

    EXPECT_EQ(defined("tool.py",
                      "import os\n"
                      "class Parser:\n"
                      "    def parse(self):\n"
                      "        def helper():\n"
                      "            pass\n"
                      "    def close(self):\n"
                      "        pass\n"
                      "\n"
                      "@cache\n"
                      "def load():\n"
                      "    pass\n"),
              (std::vector<Shown>{{"Parser", "class", 2},
                                  {"parse", "function", 3},
                                  {"close", "function", 6},
                                  {"load", "function", 10}}));

    // impl and mod blocks give no entry of their own, but the search goes into them and finds new
    // and Circle. The trait is listed without its draw signature, and inner is left out because it
    // sits in a function body.
    EXPECT_EQ(defined("src/lib.rs",
                      "static COUNT: u32 = 0;\n"
                      "const MAX: u32 = 9;\n"
                      "pub struct Point { x: i32 }\n"
                      "impl Point {\n"
                      "    pub fn new() -> Self { fn inner() {} Point { x: 0 } }\n"
                      "}\n"
                      "mod shapes {\n"
                      "    pub struct Circle;\n"
                      "}\n"
                      "trait Draw { fn draw(&self); }\n"
                      "enum Kind { A }\n"
                      "type Alias = u8;\n"),
              (std::vector<Shown>{{"COUNT", "const", 1},
                                  {"MAX", "const", 2},
                                  {"Point", "struct", 3},
                                  {"new", "function", 5},
                                  {"Circle", "struct", 8},
                                  {"Draw", "trait", 10},
                                  {"Kind", "enum", 11},
                                  {"Alias", "type", 12}}));

    // These three paths do have a grammar, so the empty lists come from definitions() itself and
    // not from the early return in defined().
    for (std::string_view path : {"a.json", "a.css", "a.html"})
        EXPECT_EQ(defined(path, "{\"a\": 1} p { color: red } <p>x</p>"), std::vector<Shown>())
            << path;
}

class SymbolIndex : public ::testing::Test {
protected:
    // Resolves symbolic links in the temporary path. fs::canonical throws when the folder does not
    // exist.
    fs::path root() const { return fs::canonical(folder.path()); }

    TempFolder folder;
    // Time stands still until a test calls advance(), so the age of a remembered result is exact
    // and no test has to sleep.
    platform::ManualClock clock;
};

TEST_F(SymbolIndex, AnswersItsResultForTenSecondsThenOnlyReparsesWhatChanged) {
    // Two of these seven files belong in the index. Among the rest, tsconfig.json has no grammar
    // although it ends in .json, node_modules is passed over, and generated/ is excluded by the
    // .gitignore written here.
    write_file(folder / "src" / "a.ts", "export function first() {}\n");
    write_file(folder / "src" / "b.py", "def other():\n    pass\n");
    write_file(folder / "tsconfig.json", "{ // comments\n}");
    write_file(folder / "node_modules" / "x" / "index.js", "function hidden() {}\n");
    write_file(folder / ".gitignore", "generated/\n");
    write_file(folder / "generated" / "g.ts", "function hidden() {}\n");
    write_file(folder / "notes.md", "# notes\n");

    auto first = index(root(), clock);
    EXPECT_FALSE(first.partial);
    std::vector<std::string> paths;
    for (const auto& [path, symbols] : first.files)
        paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"src/a.ts", "src/b.py"}));

    // Both changes happen before the clock moves, so the next call would show them if it looked at
    // the disk.
    write_file(folder / "src" / "a.ts", "export function renamed() {}\nconst added = 1;\n");
    write_file(folder / "src" / "c.rs", "fn new_file() {}\n");
    // At 9999 ms the old result still stands; one more millisecond makes it 10000 and the folder
    // is read again. Changing either step moves the test off this boundary.
    clock.advance(std::chrono::milliseconds(9999));
    EXPECT_EQ(index(root(), clock).files, first.files);

    clock.advance(std::chrono::milliseconds(1));
    auto later = index(root(), clock);
    ASSERT_EQ(later.files.size(), 3U);
    EXPECT_EQ(later.files.at("src/a.ts").front().name, "renamed");
    EXPECT_EQ(later.files.at("src/a.ts").size(), 2U);
    EXPECT_EQ(later.files.at("src/c.rs").front().name, "new_file");
}

TEST_F(SymbolIndex, StopsAtFiveThousandFilesAndPassesOverLargeOnes) {
    // After 0.json is removed below, k_indexed_files - 1 files remain here, and edge.ts fills the
    // last place. An empty JSON object has no definitions but still takes up a place in the index.
    for (std::size_t number = 0; number < k_indexed_files; ++number)
        write_file(folder / "many" / (std::to_string(number) + ".json"), "{}");
    write_file(folder / "big.ts", std::string(k_indexed_file_bytes + 1, ' '));
    // The function text is 15 characters long, so this file is one byte under
    // k_indexed_file_bytes, while big.ts is one byte over it.
    write_file(folder / "edge.ts", std::string(k_indexed_file_bytes - 16, ' ') + "function e() {}");
    fs::remove(folder / "many" / "0.json");

    auto full = index(root(), clock);
    // The limit is reached exactly, and big.ts is passed over without using a place or making the
    // result partial.
    EXPECT_FALSE(full.partial);
    EXPECT_EQ(full.files.size(), k_indexed_files);
    EXPECT_FALSE(full.files.contains("big.ts"));
    EXPECT_EQ(full.files.at("edge.ts").size(), 1U);

    // One file more than the limit. The clock must move the full ten seconds first, or index()
    // would answer the earlier complete result.
    write_file(folder / "many" / "0.json", "{}");
    clock.advance(std::chrono::seconds(10));
    auto partial = index(root(), clock);
    EXPECT_TRUE(partial.partial);
    EXPECT_EQ(partial.files.size(), k_indexed_files);
}

// Builds an index without touching the disk. Each name becomes a function, with lines counted from
// 1 in each file.
Index index_of(const std::vector<std::pair<std::string, std::vector<std::string>>>& files) {
    Index built;
    for (const auto& [path, names] : files) {
        // operator[] creates the entry even when the list of names is empty, so a file without
        // symbols still exists in the index.
        auto& symbols = built.files[path];
        std::uint64_t line = 1;
        for (const auto& name : names)
            symbols.push_back({name, "function", path, line++});
    }
    return built;
}

TEST(ProjectMap, CountsExtensionsAndListsTheRichestFilesFirst) {
    std::vector<std::pair<std::string, std::vector<std::string>>> files;
    // Numbering from 100 keeps every name at three digits, so sorting the paths as text gives the
    // same order as sorting by number.
    for (int number = 0; number < 45; ++number)
        files.push_back({"src/f" + std::to_string(100 + number) + ".ts", {"a", "b"}});
    // Thirteen names are one more than a map entry shows: the entry for z/big.PY must hold n0 to
    // n11 and say that 1 more exists.
    std::vector<std::string> thirteen;
    for (int number = 0; number < 13; ++number)
        thirteen.push_back("n" + std::to_string(number));
    files.push_back({"z/big.PY", thirteen});
    files.push_back({"empty.css", {}});
    files.push_back({"b.py", {"one", "two", "three"}});
    auto built = index_of(files);
    built.partial = true;

    Json map = map_of(built);
    // Files are counted by lower-cased extension, so big.PY joins b.py. empty.css counts here
    // although it has no names to list under "files".
    EXPECT_EQ(map["languages"], Json::parse(R"([["ts", 45], ["py", 2], ["css", 1]])"));
    ASSERT_EQ(map["files"].size(), k_map_files);
    EXPECT_EQ(map["files"][0],
              Json({{"path", "z/big.PY"},
                    {"names", std::vector<std::string>(thirteen.begin(), thirteen.begin() + 12)},
                    {"more", 1}}));
    // Files with more names come first, and equal counts fall back to path order. After 13 and 3
    // names come the files with two, so index 2 is f100 and index 39, 37 places later, is f137.
    EXPECT_EQ(map["files"][1]["path"], "b.py");
    EXPECT_EQ(map["files"][1]["more"], 0);
    EXPECT_EQ(map["files"][2]["path"], "src/f100.ts");
    EXPECT_EQ(map["files"][39]["path"], "src/f137.ts");
    EXPECT_EQ(map["partial"], true);
    // When no file has symbols, "files" must be an empty array and not null.
    EXPECT_EQ(Json(map_of(index_of({{"a.json", {}}, {"b.css", {}}})))["files"], Json::array());
}

TEST(FindSymbol, PutsExactNamesFirstAndStopsAtFifty) {
    // A name matches when it contains the searched text in any letter case. The two exact names
    // come first even though parse_args stands before Parse in a.ts; the others keep the order of
    // file and position.
    auto built = index_of({{"a.ts", {"parse_args", "Parse", "ParseError"}},
                           {"b.ts", {"Parse", "ÉCOLE_parse", "unrelated"}}});
    std::vector<std::string> names;
    for (const auto& symbol : find(built, "Parse"))
        names.push_back(symbol.path + ":" + symbol.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a.ts:Parse", "b.ts:Parse", "a.ts:parse_args",
                                               "a.ts:ParseError", "b.ts:ÉCOLE_parse"}));
    // Ignoring case must work beyond ASCII too: the lower-case é has to match É.
    EXPECT_EQ(find(built, "école").size(), 1U);
    EXPECT_TRUE(find(built, "nothing").empty());

    std::vector<std::string> many;
    for (int number = 0; number < 70; ++number)
        many.push_back("handle" + std::to_string(number));
    // The exact name is stored last, after 70 others. It can come out first only if the ordering
    // is done before the list is cut.
    many.push_back("handle");
    auto found = find(index_of({{"m.ts", many}}), "handle");
    ASSERT_EQ(found.size(), k_found_symbols);
    EXPECT_EQ(found.front().name, "handle");
    // The exact match takes one place and handle0 to handle48 take the other 49, which makes
    // fifty.
    EXPECT_EQ(found.back().name, "handle48");
}

class SymbolCommands : public ::testing::Test {
protected:
    SymbolCommands() {
        app.state().emplace<platform::Runtime>(1, 2);
        auto& db =
            app.state().emplace<store::Db>(store::open(folder / "talvoria.db").value(), clock);
        // The file must be written before the project is added, because fs::canonical throws on a
        // path that does not exist.
        write_file(folder / "code" / "src" / "foo.ts",
                   "export function Foo() {}\nexport class FooBar {}\nconst myfoo = 1;\n");
        id = db.with([&](platform::sqlite::Connection& connection) {
                   return store::add_project(connection, fs::canonical(folder / "code").string(),
                                             "code", 1);
               })->id;
    }

    Json call(std::string name, Json arguments) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    // Members are destroyed in reverse order, so the app and the database in its state go before
    // the clock and the folder they were given.
    TempFolder folder;
    platform::ManualClock clock;
    shell::HeadlessApp app{folder / "app"};
    std::string id;
};

TEST_F(SymbolCommands, MapAndFindAnswerTheProjectsSymbols) {
    const Json name_error = {{"error", "Give the name to look for."}};
    // The name is trimmed before it is checked, so three spaces count as empty. A name of 201
    // characters gets the same answer.
    EXPECT_EQ(call("project_find_symbol", {{"id", id}, {"name", "   "}}), name_error);
    EXPECT_EQ(call("project_find_symbol", {{"id", id}, {"name", std::string(201, 'a')}}),
              name_error);
    EXPECT_EQ(call("project_map", {{"id", "missing"}}),
              Json({{"error", "This project isn't in the list any more."}}));

    // The spaces around Foo are trimmed and do not prevent the exact match. myfoo is found because
    // letter case is ignored.
    EXPECT_EQ(call("project_find_symbol", {{"id", id}, {"name", " Foo "}}), Json::parse(R"({
        "symbols": [
            {"name": "Foo", "kind": "function", "path": "src/foo.ts", "line": 1},
            {"name": "FooBar", "kind": "class", "path": "src/foo.ts", "line": 2},
            {"name": "myfoo", "kind": "const", "path": "src/foo.ts", "line": 3}],
        "partial": false})"));
    EXPECT_EQ(call("project_map", {{"id", id}}), Json::parse(R"({
        "languages": [["ts", 1]],
        "files": [{"path": "src/foo.ts", "names": ["Foo", "FooBar", "myfoo"], "more": 0}],
        "partial": false})"));
}

TEST_F(SymbolCommands, SyntaxNamesMissingAndUnexpectedText) {
    auto problems = [&](std::string path, std::string text) {
        return call("project_syntax", {{"path", path}, {"text", text}});
    };
    // The text is broken, but a .md path has no grammar, so there is nothing to check it against
    // and the answer is an empty array.
    EXPECT_EQ(problems("notes.md", "function ("), Json::array());
    EXPECT_EQ(problems("ok.ts", "export function f(): number { return 1; }\n"), Json::array());
    EXPECT_EQ(problems("a.ts", "function f() {\n  return 1;\n"),
              Json::parse(R"([{"line": 2, "message": "missing \"}\""}])"));
    EXPECT_EQ(problems("a.py", "def f(:\n    pass\n"),
              Json::parse(R"([{"line": 1, "message": "missing \")\""}])"));
    // The unexpected text is shortened for display: the run of four spaces becomes one, and the
    // quote stops after 40 characters, inside the last group of commas.
    auto message =
        problems("b.json", "{\"a\": 1,,,,    ,,,, ,,,,,,,, ,,,,,,,,,, ,,,,,,,,,,,,,,,,,, 2}");
    ASSERT_EQ(message.size(), 1U);
    EXPECT_EQ(message[0]["message"], "unexpected \",,,, ,,,, ,,,,,,,, ,,,,,,,,,, ,,,,,,,,,,\"");

    std::string broken;
    for (int line = 0; line < 30; ++line)
        broken += "let = ;\n";
    auto capped = problems("many.js", broken);
    ASSERT_EQ(capped.size(), project_copy::k_most_syntax_problems);
    // Neighbours may share a line, since one broken statement can give several problems, so the
    // check is for "not before" and not for strictly rising lines.
    for (std::size_t index = 1; index < capped.size(); ++index)
        EXPECT_LE(capped[index - 1]["line"], capped[index]["line"]);
}

}  // namespace
}  // namespace talvoria::project_symbols
