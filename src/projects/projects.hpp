#pragma once

// Project folders: registering a folder as a project, the rules that turn a path the assistant or
// the user typed into a checked path inside the project, and the four ways of looking at the
// project's files (listing, reading, searching, the project guide).
//
// A project-relative path has "/" between its names (a typed backslash counts as "/"); it is never
// absolute and never holds ":" or "..". The empty path and "." mean the project folder itself.
// Every error is a finished sentence for the user.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "store/store.hpp"

namespace talvoria::shell {
class AppHandle;
}
namespace talvoria::store {
class Db;
}

namespace talvoria::projects {

namespace fs = std::filesystem;

// ---- folders and path rules -------------------------------------------------------------------

// Canonicalises and checks the folder and registers it; a folder that is a project already keeps
// its id and gets a fresh opened time.
Result<store::Project> add_folder(shell::AppHandle& app, store::Db& db, const fs::path& folder);

// Why the canonical folder may not be a project ("a whole drive", "your whole home folder", "a
// system folder", "the app's own data folder"), or nothing when it may.
std::optional<std::string> refused_root(shell::AppHandle& app, const fs::path& folder);

// The project's folder, canonical and checked to be a folder still.
Result<fs::path> root_of(store::Db& db, std::string_view id);

// The checked names of a project-relative path, possibly none.
Result<std::vector<std::string>> parts(std::string_view text);

// The canonical path of an existing file or folder inside the project. Git's own folders are
// refused at any depth, also when a link inside the project leads into one.
Result<fs::path> resolve(const fs::path& root, std::string_view text);

// The answer for a path that leads out of the project, through a link or a folder swapped for one.
Error leads_outside(std::string_view path);

// The project folder held open. Paths that were checked by name are used through it, opened one
// folder below the other and never through a link: another program that swaps a folder of the
// project for a link between the check and the use meets a refusal instead of carrying the read
// or the write out of the project.
class OpenRoot {
public:
    // The canonical root (as root_of gives it); a link on its way is refused too.
    static Result<OpenRoot> open(const fs::path& root);

    const fs::path& path() const { return m_path; }
    int descriptor() const { return m_descriptor.get(); }

    // Opens `path` (absolute and inside the root, as resolve gives it) with the open flags
    // `flags`. A link at any step below the root fails with ELOOP.
    Result<platform::FileDescriptor, platform::SystemError> open(const fs::path& path, int flags,
                                                                 unsigned mode = 0) const;

    // The folder that holds `path`, opened (for the calls that take a folder and a name, which
    // never follow a link in the name itself), and the name of `path` in it.
    struct Parent {
        platform::FileDescriptor folder;
        std::string name;
    };
    Result<Parent, platform::SystemError> parent_of(const fs::path& path) const;

    // Whether something is at `path` (its own metadata: a link counts as itself).
    bool has(const fs::path& path) const;

private:
    OpenRoot(fs::path path, platform::FileDescriptor descriptor)
        : m_path(std::move(path)), m_descriptor(std::move(descriptor)) {}

    fs::path m_path;
    platform::FileDescriptor m_descriptor;
};

// The path below the root with "/" between its names; the root itself gives the empty text.
std::string relative(const fs::path& root, const fs::path& path);

// Whether `below` is `folder` or lies inside it. Names are compared exactly, as Linux file
// systems tell them apart by letter case.
bool inside(const fs::path& folder, const fs::path& below);

// The path as text for the user and for the store.
std::string shown(const fs::path& path);

// The folders of installed or built files, which are shown but never walked into.
bool is_heavy(std::string_view name);

// One entry of a folder walk, as the walk's filter sees it.
struct WalkedEntry {
    const fs::path& path;
    std::size_t depth;  // 1 for the entries directly inside the walk's start
    bool folder;        // its own type: a link to a folder is no folder
};

// False when a walk must neither yield nor enter the entry: anything inside a heavy folder, and
// git's own folders.
bool not_walked(const WalkedEntry& entry);

// Whether a file name (the last component only) may hold passwords or keys.
bool is_secret(std::string_view name);

// ---- project records --------------------------------------------------------------------------

// Writes the values given; a refused value writes nothing at all.
Result<store::Project> project_update(store::Db& db, const std::string& id,
                                      std::optional<std::string> name,
                                      std::optional<std::string> instructions,
                                      std::optional<std::vector<std::string>> checks,
                                      std::optional<bool> verify);
// Marks the project as opened now, so that the list shows it first; an unknown id changes nothing.
Status project_touch(store::Db& db, const std::string& id);
// Shows the project folder, or a file or folder inside it, in the file manager.
Status project_reveal(shell::AppHandle& app, store::Db& db, const std::string& id,
                      const std::optional<std::string>& path);
// Takes the project off the list. The folder itself is not touched.
Status project_remove(shell::AppHandle& app, store::Db& db, const std::string& id);

// ---- listing, reading, search and the guide ---------------------------------------------------

inline constexpr std::size_t k_listing_limit = 2000;
inline constexpr std::uint64_t k_read_limit = 1024 * 1024;
inline constexpr std::uint64_t k_search_file_limit = 1024 * 1024;
inline constexpr std::size_t k_text_test_bytes = 8192;
inline constexpr std::size_t k_matches_per_file = 20;
inline constexpr std::size_t k_matches_per_search = 200;
inline constexpr std::size_t k_match_characters = 240;
inline constexpr std::int64_t k_compiled_expression_limit = 1024 * 1024;
inline constexpr std::size_t k_guide_bytes = 8192;

struct Entry {
    std::string path;
    bool dir = false;
    std::optional<std::uint64_t> size;
    bool skipped = false;
};

struct Listing {
    std::vector<Entry> entries;
    bool truncated = false;
};

struct FileText {
    std::string path;
    std::string text;
    std::uint64_t bytes = 0;
    std::string hash;
    bool bom = false;
};

struct Match {
    std::string path;
    std::uint64_t line = 0;
    std::string text;
};

struct Found {
    std::vector<Match> matches;
    bool truncated = false;
};

void to_json(platform::Json& out, const Entry& entry);
void to_json(platform::Json& out, const Listing& listing);
void to_json(platform::Json& out, const FileText& file);
void to_json(platform::Json& out, const Match& match);
void to_json(platform::Json& out, const Found& found);

// The entries below `folder` (canonical, inside the root), depth first, each folder's entries in
// the byte order of their names; `depth` limits how far down (none: the whole tree).
Listing list(const fs::path& root, const fs::path& folder, std::optional<std::size_t> depth);

// One text file of the project, read whole.
Result<FileText> read_text(const fs::path& root, std::string_view path, bool allow_secret);

// The bytes as text without a leading byte-order mark, or nothing when they are not UTF-8 text.
std::optional<std::string> as_text(std::string_view bytes);

// The lines that match the query in `target` (a folder or a file, canonical, inside the root).
// Letter case is ignored unless the query holds an uppercase letter.
Result<Found> search(const fs::path& root, const fs::path& target, std::string_view query,
                     bool regex);

// The instruction file that coding assistants read, as (its name, its text cut to 8192 bytes),
// or nothing when the project has none that reads as text.
std::optional<std::pair<std::string, std::string>> guide(const fs::path& root);

}  // namespace talvoria::projects
