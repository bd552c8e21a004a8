/*
 * Finds the definitions in a project's source files by parsing them with tree-sitter, and answers
 * two questions from them: what the project looks like, and where a name is defined. Both go
 * through the index, which walks the folder, takes the symbols of unchanged files from a cache,
 * parses the rest and keeps the finished result for a short while. The map and the search then
 * only read that index. The two caches are shared by the whole process and keyed by project root;
 * walking and parsing happen outside their guards. An index that hit the file cap is marked
 * partial, and the mark is passed on to both answers.
 */
#include "projects/project_symbols.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "platform/guarded.hpp"
#include "platform/text.hpp"
#include "projects/projects.hpp"
#include "projects/walker.hpp"

namespace talvoria::project_symbols {

namespace {

struct SymbolByNode {
    std::string_view node_kind;
    std::string_view symbol_kind;
};

// Node names of the tree-sitter grammars on the left, the kind shown to the reader on the right;
// several names share a kind because each language has its own, such as Rust's "function_item" and
// Python's "function_definition". The array size must follow the number of rows: a missing row
// would leave an empty entry at the end.
constexpr std::array<SymbolByNode, 18> k_symbol_nodes = {{
    {"function_item", "function"},
    {"function_definition", "function"},
    {"function_declaration", "function"},
    {"generator_function_declaration", "function"},
    {"method_definition", "method"},
    {"method_signature", "method"},
    {"class_definition", "class"},
    {"class_declaration", "class"},
    {"abstract_class_declaration", "class"},
    {"struct_item", "struct"},
    {"enum_item", "enum"},
    {"enum_declaration", "enum"},
    {"trait_item", "trait"},
    {"interface_declaration", "interface"},
    {"type_item", "type"},
    {"type_alias_declaration", "type"},
    {"const_item", "const"},
    {"static_item", "const"},
}};

// The nodes whose children may hold definitions; every other node's inside (function bodies,
// statements) is never looked at, so local definitions are no symbols.
constexpr std::array<std::string_view, 19> k_entered_nodes = {"module",
                                                              "program",
                                                              "source_file",
                                                              "export_statement",
                                                              "lexical_declaration",
                                                              "variable_declaration",
                                                              "decorated_definition",
                                                              "class_definition",
                                                              "class_declaration",
                                                              "abstract_class_declaration",
                                                              "class_body",
                                                              "interface_declaration",
                                                              "interface_body",
                                                              "object_type",
                                                              "internal_module",
                                                              "mod_item",
                                                              "impl_item",
                                                              "trait_item",
                                                              "declaration_list"};

template <std::size_t size>
bool listed_in(const std::array<std::string_view, size>& kinds, std::string_view kind) {
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// None means the node itself is no symbol; its children may still be looked at. The view returned
// points at static text and stays valid.
std::optional<std::string_view> symbol_kind(std::string_view node_kind) {
    for (const auto& entry : k_symbol_nodes) {
        if (entry.node_kind == node_kind)
            return entry.symbol_kind;
    }
    return std::nullopt;
}

// What a file looked like when it was parsed, so that an unchanged file is not parsed again.
struct Parsed {
    std::vector<Symbol> symbols;
    // The modification time and the size must both match before the symbols are used again.
    std::optional<std::int64_t> modified_ns;
    std::uint64_t size = 0;
};

struct Built {
    // Taken from the steady clock, so a change of the system time doesn't make a result older or
    // younger.
    platform::SteadyTime when;
    Index index;
};

// Both caches live as long as the process and are used on after a failure inside them: at worst
// a file is parsed once more.
using ResultCache = platform::Guarded<std::map<fs::path, Built>, platform::AfterFailure::GoOn>;
using FileCache = platform::Guarded<std::map<fs::path, std::map<std::string, Parsed>>,
                                    platform::AfterFailure::GoOn>;

// Made on first use, which C++ guarantees happens once even when several threads arrive together.
ResultCache& result_cache() {
    static ResultCache cache;
    return cache;
}

// Project root first, then the file's path relative to it. Files without any symbols have entries
// too, so they aren't parsed again either.
FileCache& file_cache() {
    static FileCache cache;
    return cache;
}

// A file the walk chose, with the time and size it had at that moment. The relative path is the
// key in the index and the cache and appears in the symbols; the absolute one is only for opening
// the file.
struct Collected {
    std::string path;
    fs::path absolute;
    std::optional<std::int64_t> modified_ns;
    std::uint64_t size = 0;
    project_copy::Grammar grammar = project_copy::Grammar::JavaScript;
};

// The file is opened through the held-open project folder, so that a folder swapped for a link
// since the walk leads nowhere outside.
std::vector<Symbol> symbols_of_file(const projects::OpenRoot& root, const Collected& file) {
    // Without O_NONBLOCK, opening a named pipe that has taken the file's place would wait until
    // something writes to it.
    auto input = root.open(file.absolute, O_RDONLY | O_NONBLOCK);
    if (!input.ok())
        return {};
    struct stat info {};
    // Asked of the open descriptor rather than the path, so the answer is about the very file that
    // is read next.
    if (::fstat(input->get(), &info) != 0 || !S_ISREG(info.st_mode))
        return {};
    // The limit is given again here because the file may have grown since the walk measured it.
    auto text = platform::read_whole_file(input->get(), k_indexed_file_bytes);
    if (!text.ok())
        return {};
    // One piece that isn't a character is enough to leave out the whole file. Like the other
    // failures here it gives an empty list, so a single odd file doesn't fail the index.
    for (platform::Character character : platform::characters(*text)) {
        if (character.code_point == platform::k_not_a_character)
            return {};
    }
    return definitions(file.path, *text, file.grammar);
}

// Plain ASCII, the usual case for names, skips the conversion to UTF-16 and back. The root locale
// keeps the result the same for every user: under Turkish rules "I" would become a dotless i and
// no longer match "i".
std::string unicode_lower(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(),
                             [](char byte) { return static_cast<unsigned char>(byte) < 0x80; });
    if (ascii)
        return platform::ascii_lower(text);
    std::string lower;
    icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);
    return lower;
}

// A node waiting to be visited, with the kinds of the two nodes above it, which is as far up as
// the rules in definitions look. The node points into the parse tree and is valid only while that
// tree lives.
struct WalkedNode {
    TSNode node;
    std::string_view parent_kind;
    std::string_view grandparent_kind;
};

}  // namespace

void to_json(platform::Json& out, const Symbol& symbol) {
    out = platform::Json::object();
    out["name"] = symbol.name;
    out["kind"] = symbol.kind;
    out["path"] = symbol.path;
    out["line"] = symbol.line;
}

void to_json(platform::Json& out, const MapFile& file) {
    out = platform::Json::object();
    out["path"] = file.path;
    out["names"] = file.names;
    out["more"] = file.more;
}

void to_json(platform::Json& out, const ProjectMap& map) {
    out = platform::Json::object();
    auto languages = platform::Json::array();
    // Pairs in an array, such as ["rs", 12], keep the order by count that map_of gave them.
    for (const auto& [extension, count] : map.languages)
        languages.push_back(platform::Json::array({extension, count}));
    out["languages"] = std::move(languages);
    out["files"] = map.files;
    out["partial"] = map.partial;
}

void to_json(platform::Json& out, const Found& found) {
    out = platform::Json::object();
    out["symbols"] = found.symbols;
    out["partial"] = found.partial;
}

// Walks the tree depth first with a stack of its own, so deep nesting doesn't use up the call
// stack. A text that gives no tree gives no symbols.
std::vector<Symbol> definitions(std::string_view path, std::string_view text,
                                project_copy::Grammar grammar) {
    std::vector<Symbol> symbols;
    auto tree = project_copy::parse(text, grammar);
    if (!tree)
        return symbols;
    std::vector<WalkedNode> stack{{ts_tree_root_node(tree.get()), {}, {}}};
    while (!stack.empty()) {
        WalkedNode walked = stack.back();
        stack.pop_back();
        std::string_view kind = ts_node_type(walked.node);

        std::optional<std::string_view> found_kind = symbol_kind(kind);
        // A variable counts only at the top level, where the declaration lies between it and the
        // program or export. In "export const f = () => 1" the grandparent is the export statement
        // and the value an arrow function, so f is a "function"; "const n = 3" stays a "const",
        // and so does a variable declared with let or var.
        if (kind == "variable_declarator" && (walked.grandparent_kind == "program" ||
                                              walked.grandparent_kind == "export_statement")) {
            found_kind = "const";
            TSNode value = ts_node_child_by_field_name(walked.node, "value", 5);
            if (!ts_node_is_null(value)) {
                std::string_view value_kind = ts_node_type(value);
                // The search for a part of the name covers the different function nodes, such as
                // "function_expression" and "generator_function".
                if (value_kind.find("function") != std::string_view::npos ||
                    value_kind == "arrow_function")
                    found_kind = "function";
            }
        }
        if (found_kind) {
            // The last argument is the length of the field name, which tree-sitter takes without a
            // terminator.
            TSNode name = ts_node_child_by_field_name(walked.node, "name", 4);
            std::optional<std::string_view> name_text;
            if (!ts_node_is_null(name))
                name_text = project_copy::node_text(name, text);
            if (name_text) {
                symbols.push_back({std::string(*name_text), *found_kind, std::string(path),
                                   ts_node_start_point(walked.node).row + 1ULL});
            }
        }

        // Python uses "block" for the body of a class and of a function alike. Only the class body
        // is entered, so methods are found and functions inside functions are not.
        bool entered = listed_in(k_entered_nodes, kind) ||
                       (kind == "block" && walked.parent_kind == "class_definition");
        if (!entered)
            continue;
        // Pushed from last to first so that the first child is popped first: of three children, 2,
        // 1 and 0 go on and 0 comes off. Counting down to 1 and subtracting inside keeps the
        // unsigned index from wrapping, also when there are no children.
        for (std::uint32_t index = ts_node_child_count(walked.node); index > 0; --index)
            stack.push_back({ts_node_child(walked.node, index - 1), kind, walked.parent_kind});
    }
    // Stable, so that several definitions on one line, as in "const a = 1, b = 2", keep their
    // order in the text. The map relies on this order when it shows only the first names of a
    // file.
    std::stable_sort(symbols.begin(), symbols.end(), [](const Symbol& left, const Symbol& right) {
        return left.line < right.line;
    });
    return symbols;
}

// Answers from the result cache while the entry is young enough, and otherwise builds anew. No
// guard is held during the build, so two calls at the same time may both do the work; the later
// one replaces the stored result.
Index index(const fs::path& root, const platform::Clock& clock) {
    auto cached = result_cache().with([&](std::map<fs::path, Built>& results) {
        std::optional<Index> answer;
        auto found = results.find(root);
        if (found != results.end()) {
            auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() -
                                                                            found->second.when);
            // Until this age is reached the stored index is returned as it is, and changes to the
            // files in the meantime don't show.
            if (elapsed.count() < k_result_seconds)
                answer = found->second.index;
        }
        return answer;
    });
    if (cached)
        return std::move(*cached);

    // The walk: ignore files honoured, links never followed, heavy folders never entered.
    Index built;
    std::vector<Collected> collected;
    walker::Settings settings;
    // Only folders are tested, so a file that happens to have the name of a heavy folder is still
    // indexed.
    settings.filter = [](const walker::Entry& entry) {
        return !(entry.kind == walker::Kind::Folder &&
                 projects::is_heavy(entry.path.filename().native()));
    };
    walker::walk(root, settings, [&](const walker::Entry& entry) {
        if (entry.kind != walker::Kind::File)
            return walker::Next::Go;
        auto path = projects::relative(root, entry.path);
        auto grammar = project_copy::language(path);
        if (!grammar)
            return walker::Next::Go;
        // Reached only when one more file in a known language turns up past the cap: a project
        // with exactly that many is complete, not partial. Files in other languages don't count.
        if (collected.size() >= k_indexed_files) {
            built.partial = true;
            return walker::Next::Stop;
        }
        // Files over the size limit, or gone since they were listed, are passed over without
        // marking the index partial.
        struct stat info {};
        if (::lstat(entry.path.c_str(), &info) != 0 ||
            static_cast<std::uint64_t>(info.st_size) > k_indexed_file_bytes)
            return walker::Next::Go;
        // Widened to 64 bits before the multiplication. 2 seconds and 5 nanoseconds give
        // 2'000'000'005, so two saves within one second can still be told apart.
        std::int64_t modified =
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
        collected.push_back({std::move(path), entry.path, modified,
                             static_cast<std::uint64_t>(info.st_size), *grammar});
        return walker::Next::Go;
    });

    // Points into the collected list, which must not grow or move from here on.
    std::vector<const Collected*> to_parse;
    file_cache().with([&](std::map<fs::path, std::map<std::string, Parsed>>& files) {
        auto table = files.find(root);
        for (const auto& file : collected) {
            if (table != files.end()) {
                auto entry = table->second.find(file.path);
                if (entry != table->second.end() && entry->second.modified_ns == file.modified_ns &&
                    entry->second.size == file.size) {
                    built.files.emplace(file.path, entry->second.symbols);
                    continue;
                }
            }
            to_parse.push_back(&file);
        }
    });

    // Results are matched to the files by position. If the project folder can't be opened, each
    // file gets an empty list, so that the two lists stay equally long.
    std::vector<std::vector<Symbol>> parsed;
    parsed.reserve(to_parse.size());
    auto opened_root = projects::OpenRoot::open(root);
    for (const Collected* file : to_parse) {
        parsed.push_back(opened_root.ok() ? symbols_of_file(*opened_root, *file)
                                          : std::vector<Symbol>());
    }

    file_cache().with([&](std::map<fs::path, std::map<std::string, Parsed>>& files) {
        auto& table = files[root];
        for (std::size_t position = 0; position < to_parse.size(); ++position) {
            const Collected& file = *to_parse[position];
            // Copied into the index first, since the next statement moves the same symbols into
            // the cache; the other way round the index would get an empty list. The time and size
            // stored are those from the walk, before the read: a file saved in between differs
            // from them at the next build and is parsed again.
            built.files.insert_or_assign(file.path, parsed[position]);
            table.insert_or_assign(
                file.path, Parsed{std::move(parsed[position]), file.modified_ns, file.size});
        }
        // Forgets files that this walk didn't deliver, such as deleted or renamed ones, so the
        // cache doesn't grow with names that are gone.
        std::erase_if(table, [&](const auto& entry) { return !built.files.contains(entry.first); });
    });

    result_cache().with([&](std::map<fs::path, Built>& results) {
        // The age counts from the end of the build, so a slow walk doesn't use up the time its
        // result is kept.
        results.insert_or_assign(root, Built{clock.steady_now(), built});
    });
    return built;
}

ProjectMap map_of(const Index& index) {
    ProjectMap map;
    map.partial = index.partial;
    std::map<std::string, std::uint64_t> counts;
    for (const auto& [path, symbols] : index.files) {
        auto dot = path.rfind('.');
        // "src/App.TSX" counts under "tsx". A path without a dot counts under the whole path in
        // lower case.
        counts[platform::ascii_lower(dot == std::string::npos ? path : path.substr(dot + 1))] += 1;
    }
    map.languages.assign(counts.begin(), counts.end());
    // The counts come out of a map sorted by extension, and the stable sort leaves extensions with
    // equal counts in that order.
    std::stable_sort(
        map.languages.begin(), map.languages.end(),
        [](const auto& left, const auto& right) { return left.second > right.second; });

    // Pointers into the index, so that sorting moves no symbol lists.
    std::vector<const std::pair<const std::string, std::vector<Symbol>>*> defining;
    for (const auto& file : index.files) {
        if (!file.second.empty())
            defining.push_back(&file);
    }
    // The index is in path order already, so a stable sort keeps equal counts in path order.
    std::stable_sort(defining.begin(), defining.end(), [](const auto* left, const auto* right) {
        return left->second.size() > right->second.size();
    });
    for (std::size_t position = 0; position < defining.size() && position < k_map_files;
         ++position) {
        const auto& [path, symbols] = *defining[position];
        MapFile file{path, {}, 0};
        for (std::size_t count = 0; count < symbols.size() && count < k_map_names; ++count)
            file.names.push_back(symbols[count].name);
        // Compared first because the sizes are unsigned and a shorter list would wrap to a huge
        // number. A file with three names more than the map shows gets 3.
        file.more = symbols.size() > k_map_names ? symbols.size() - k_map_names : 0;
        map.files.push_back(std::move(file));
    }
    return map;
}

// Exact matches come first, then names that contain the text in any letter case. For "run" that is
// each "run", then names like "Run", "run_with" and "prune", in path order and then line order.
// The cap holds for both passes together, so many exact matches can leave no room for the others.
std::vector<Symbol> find(const Index& index, std::string_view name) {
    std::vector<Symbol> found;
    for (const auto& [path, symbols] : index.files) {
        for (const auto& symbol : symbols) {
            if (found.size() == k_found_symbols)
                return found;
            if (symbol.name == name)
                found.push_back(symbol);
        }
    }
    auto lower_name = unicode_lower(name);
    for (const auto& [path, symbols] : index.files) {
        for (const auto& symbol : symbols) {
            if (found.size() == k_found_symbols)
                return found;
            // The exact matches are already in the list from the first pass and would appear
            // twice. An empty search text is contained in every name.
            if (symbol.name != name &&
                unicode_lower(symbol.name).find(lower_name) != std::string::npos)
                found.push_back(symbol);
        }
    }
    return found;
}

ProjectMap project_map(const fs::path& root, const platform::Clock& clock) {
    return map_of(index(root, clock));
}

// The partial mark says that the index doesn't cover all files; it says nothing about the list of
// matches having reached its own cap.
Found project_find_symbol(const fs::path& root, std::string_view name,
                          const platform::Clock& clock) {
    auto built = index(root, clock);
    return Found{find(built, name), built.partial};
}

}  // namespace talvoria::project_symbols
