#pragma once

// The code symbols of a project: the top-level definitions of each source file and the members
// of its classes, interfaces, traits, implementations and modules, taken from tree-sitter's
// syntax trees; the project map that sums them up; and the look-up of a definition by name.
//
// One process-wide index serves every request. A file is parsed again only when its modification
// time or size changed, and a whole result is answered again without a walk for 10 seconds. Every
// operation here blocks: tasks run it on the blocking pool. None of them fails: folders and files
// that can't be read count as files without symbols.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "projects/project_copy.hpp"

// The clock's own header brings in the asynchronous runtime, which command modules keep out.
namespace talvoria::platform {
class Clock;
Clock& system_clock();
}  // namespace talvoria::platform

namespace talvoria::project_symbols {

namespace fs = std::filesystem;

struct Symbol {
    std::string name;
    // "function", "method", "class", "struct", "enum", "trait", "interface", "type" or "const".
    std::string_view kind;
    std::string path;        // relative to the project folder
    std::uint64_t line = 0;  // where the definition starts, from 1
    bool operator==(const Symbol&) const = default;
};
void to_json(platform::Json& out, const Symbol& symbol);

struct MapFile {
    std::string path;
    std::vector<std::string> names;
    std::uint64_t more = 0;
};
void to_json(platform::Json& out, const MapFile& file);

struct ProjectMap {
    std::vector<std::pair<std::string, std::uint64_t>> languages;  // [extension, files]
    std::vector<MapFile> files;
    bool partial = false;
};
void to_json(platform::Json& out, const ProjectMap& map);

struct Found {
    std::vector<Symbol> symbols;
    bool partial = false;
};
void to_json(platform::Json& out, const Found& found);

// Every indexed file by its project-relative path (byte order), with its symbols in line order;
// also files that define nothing. `partial` when the walk stopped at the file limit.
struct Index {
    std::map<std::string, std::vector<Symbol>> files;
    bool partial = false;
};

inline constexpr std::size_t k_indexed_files = 5000;
inline constexpr std::uint64_t k_indexed_file_bytes = 512 * 1024;
inline constexpr std::int64_t k_result_seconds = 10;
inline constexpr std::size_t k_map_files = 40;
inline constexpr std::size_t k_map_names = 12;
inline constexpr std::size_t k_found_symbols = 50;

// The index of a project folder (canonical). `clock` tells the age of a cached result.
Index index(const fs::path& root, const platform::Clock& clock = platform::system_clock());

// The symbols that one file's text defines, in line order.
std::vector<Symbol> definitions(std::string_view path, std::string_view text,
                                project_copy::Grammar grammar);

ProjectMap map_of(const Index& index);

// The symbols named `name` (trimmed, not empty) exactly, then those whose lower-cased name holds
// it lower-cased, at most 50.
std::vector<Symbol> find(const Index& index, std::string_view name);

// The work of the commands, on a blocking thread.
ProjectMap project_map(const fs::path& root, const platform::Clock& clock);
Found project_find_symbol(const fs::path& root, std::string_view name,
                          const platform::Clock& clock);

}  // namespace talvoria::project_symbols
