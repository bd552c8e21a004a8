/*
 * Picks a tree-sitter grammar from a file's name and lists the syntax problems of a text, and,
 * apart from that, builds throw-away copies of a project with a change set already applied.
 * TestCopy::make registers the copy in the set behind live_copies, copies the project tree and
 * then applies the changes one after another. The TestCopy object owns its folder, and destroying
 * it removes the folder and then the registration. A sweep clears copies that no object owns any
 * more and consults the same set, so registration has to come before the folder and removal before
 * deregistration.
 */
#include "projects/project_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/beneath.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/guarded.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"
#include "projects/projects.hpp"
#include "shell/app_handle.hpp"

extern "C" {
// The generated grammars define these functions in C. The declarations have to stay inside the
// extern "C" block, or the linker would look for C++ names and find nothing.
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_html(void);
const TSLanguage* tree_sitter_css(void);
const TSLanguage* tree_sitter_json(void);
}

namespace talvoria::project_copy {

namespace {

using Parser = platform::Owned<TSParser, ts_parser_delete>;

// The languages are static data of the grammars, so the caller frees nothing.
const TSLanguage* grammar_language(Grammar grammar) {
    switch (grammar) {
        case Grammar::JavaScript:
            return tree_sitter_javascript();
        case Grammar::TypeScript:
            return tree_sitter_typescript();
        case Grammar::Tsx:
            return tree_sitter_tsx();
        case Grammar::Python:
            return tree_sitter_python();
        case Grammar::Rust:
            return tree_sitter_rust();
        case Grammar::Html:
            return tree_sitter_html();
        case Grammar::Css:
            return tree_sitter_css();
        case Grammar::Json:
            return tree_sitter_json();
    }
    return nullptr;
}

struct GrammarByExtension {
    std::string_view extension;
    Grammar grammar;
};

// Extensions are written without the dot and in lower case, because language() compares them
// exactly with a lower-cased name. The size has to match the number of rows: a spare element would
// have an empty extension and would match a file name that ends in a dot.
constexpr std::array<GrammarByExtension, 14> k_grammars = {{
    {"js", Grammar::JavaScript},
    {"mjs", Grammar::JavaScript},
    {"cjs", Grammar::JavaScript},
    {"jsx", Grammar::JavaScript},
    {"ts", Grammar::TypeScript},
    {"mts", Grammar::TypeScript},
    {"cts", Grammar::TypeScript},
    {"tsx", Grammar::Tsx},
    {"py", Grammar::Python},
    {"rs", Grammar::Rust},
    {"html", Grammar::Html},
    {"htm", Grammar::Html},
    {"css", Grammar::Css},
    {"json", Grammar::Json},
}};

// Counted in characters after white space is collapsed, not in bytes, so a cut never splits a
// UTF-8 sequence.
constexpr std::size_t k_problem_text_characters = 40;

// ---- test copies ------------------------------------------------------------------------------

// Folders that a copy never holds: caches and editor state anywhere, build output at the top.
constexpr std::array<std::string_view, 7> k_left_out_everywhere = {
    ".git", ".idea", ".cache", ".turbo", ".gradle", "__pycache__", ".parcel-cache"};
// Compared only with entries directly in the project folder: "build" is left out, while
// "src/build" is copied, since deeper down such a name may well be source.
constexpr std::array<std::string_view, 6> k_left_out_at_top = {"dist",   "build", "out",
                                                               "target", ".next", "coverage"};
// Dependency folders, which the copy shares with the project through a link.
constexpr std::array<std::string_view, 3> k_linked_everywhere = {"node_modules", ".venv", "venv"};
// Linked only directly in the project folder; "lib/vendor" is copied like other folders.
// TestCopy::target refuses the same names as first piece of a path, so the two have to stay in
// step.
constexpr std::array<std::string_view, 2> k_linked_at_top = {"vendor", "Pods"};

// The comparison is exact and case-sensitive: "Build" isn't "build".
template <std::size_t size>
bool named_in(const std::array<std::string_view, size>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The copies that runs of this process are using, which no sweep may take away from them.
platform::Guarded<std::set<fs::path>, platform::AfterFailure::GoOn>& live_copies() {
    static platform::Guarded<std::set<fs::path>, platform::AfterFailure::GoOn> copies;
    return copies;
}

// Unknown means that lstat failed, for whatever reason; Other covers sockets, pipes and devices.
enum class EntryType { Folder, File, Link, Other, Unknown };

// Uses lstat, so a link is reported as a link whatever it points to. Code that removes things
// relies on this to avoid descending through a link.
EntryType own_type(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return EntryType::Unknown;
    if (S_ISDIR(info.st_mode))
        return EntryType::Folder;
    if (S_ISREG(info.st_mode))
        return EntryType::File;
    if (S_ISLNK(info.st_mode))
        return EntryType::Link;
    return EntryType::Other;
}

// The type in the listing saves a system call for each entry. Some file systems don't fill it in
// and report DT_UNKNOWN, and then the entry is looked at by its path.
EntryType listed_type(const fs::path& folder, const dirent& item) {
    switch (item.d_type) {
        case DT_DIR:
            return EntryType::Folder;
        case DT_REG:
            return EntryType::File;
        case DT_LNK:
            return EntryType::Link;
        case DT_UNKNOWN:
            return own_type(folder / item.d_name);
        default:
            return EntryType::Other;
    }
}

struct ListedEntry {
    std::string name;
    EntryType type;
};

// The entries of an opened folder at `path`, in the order the system lists them.
std::vector<ListedEntry> read_entries(DIR* handle, const fs::path& path) {
    std::vector<ListedEntry> entries;
    while (const dirent* item = ::readdir(handle)) {
        std::string_view name = item->d_name;
        // Without this, the recursive callers would walk into the folder itself and its parent.
        if (name == "." || name == "..")
            continue;
        entries.push_back({std::string(name), listed_type(path, *item)});
    }
    return entries;
}

// The entries of the folder open as `folder` in the order the system lists them, or the system's
// error number. `path` is the folder's path, for entries whose type the listing leaves open.
Result<std::vector<ListedEntry>, platform::SystemError> listed_at(int folder,
                                                                  const fs::path& path) {
    // The listing gets a descriptor of its own, which closing it closes.
    int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing < 0)
        return platform::SystemError{errno};
    // The duplicate shares its read position with `folder`, so a second listing of the same
    // descriptor would start where the first one ended. copy_tree lists each descriptor once.
    platform::Owned<DIR, ::closedir> handle(::fdopendir(listing));
    if (!handle) {
        // fdopendir takes the descriptor over only when it succeeds, so here it still has to be
        // closed. The error number is saved first because close may change errno.
        int error = errno;
        ::close(listing);
        return platform::SystemError{error};
    }
    return read_entries(handle.get(), path);
}

// The folder's entries in the order the system lists them, or the system's error number.
Result<std::vector<ListedEntry>, platform::SystemError> listed(const fs::path& folder) {
    platform::Owned<DIR, ::closedir> handle(::opendir(folder.c_str()));
    if (!handle)
        return platform::SystemError{errno};
    return read_entries(handle.get(), folder);
}

// Removes a folder with everything in it, never following a link: a link is removed itself.
// Answers the first failure's system error number, after trying everything else.
int remove_tree(const fs::path& folder) {
    auto entries = listed(folder);
    if (!entries.ok())
        return entries.error().number;
    // Later failures are often only consequences: when a file can't be unlinked (EACCES), the
    // rmdir of its folder fails too (ENOTEMPTY), and the caller should hear of the first.
    int first_failure = 0;
    auto note = [&first_failure](int failed) {
        if (first_failure == 0)
            first_failure = failed;
    };
    for (const auto& entry : *entries) {
        auto path = folder / entry.name;
        // Only a real folder is descended into. An entry of unknown type goes to unlink below,
        // which doesn't remove folders on Linux.
        if (entry.type == EntryType::Folder) {
            note(remove_tree(path));
        } else if (entry.type == EntryType::Link) {
            // A link to a folder is removed like a file on Linux; the folder call is kept for
            // systems whose links to folders are folders of their own.
            if (::rmdir(path.c_str()) != 0 && ::unlink(path.c_str()) != 0)
                note(errno);
        } else if (::unlink(path.c_str()) != 0) {
            note(errno);
        }
    }
    if (::rmdir(folder.c_str()) != 0)
        note(errno);
    return first_failure;
}

// One instance is passed by reference through the whole recursion, so the limits apply to the copy
// as a whole and not to each folder.
struct CopyCounters {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Tells copy_tree whether the names that count only at the top apply; the recursion passes Below
// from the first subfolder on.
enum class Level { Top, Below };

std::string system_text(int number) {
    return platform::describe_errno(number);
}

// Copies the content and permission bits of the file `name` of the project folder open as
// `folder` into a new file. The file is opened from that folder without following a link, so a
// folder swapped for a link since the listing brings nothing from outside into the copy; a link
// found in the file's place stays out of the copy, as links do.
Status copy_regular_file(int folder, const std::string& name, const fs::path& target) {
    // O_NONBLOCK matters when a pipe has taken the file's place since the listing: opening it for
    // reading would otherwise wait for a writer.
    auto input = platform::open_beneath(folder, name, O_RDONLY | O_NONBLOCK);
    if (!input.ok() && platform::is_refused_link(input.error()))
        return {};
    if (!input.ok())
        return Error(system_text(input.error().number));
    struct stat info {};
    if (::fstat(input->get(), &info) != 0)
        return Error(system_text(errno));
    // The type is checked on the opened descriptor, so what is checked is exactly what is read.
    // Anything but a regular file is skipped without an error.
    if (!S_ISREG(info.st_mode))
        return {};
    // O_EXCL makes the open fail rather than write into something already there. The file starts
    // as 0600, so nobody else can open it before its final permission bits are set.
    platform::FileDescriptor output(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!output.valid())
        return Error(system_text(errno));
    auto copied = platform::copy_contents(input->get(), output.get());
    if (!copied.ok())
        return Error(system_text(copied.error().number));
    // fchmod isn't subject to the umask, so the bits arrive as they were; 07777 also keeps
    // set-user-ID, set-group-ID and sticky. The result of close is checked because some file
    // systems report a failed write only then.
    if (::fchmod(output.get(), info.st_mode & 07777) != 0 || output.close() != 0)
        return Error(system_text(errno));
    return {};
}

// Copies the project folder open as `source_folder` (at `source`) into `target`.
Status copy_tree(int source_folder, const fs::path& source, const fs::path& target, Level level,
                 CopyCounters& counters) {
    // The entries come from the open descriptor; `source` serves for messages, for the targets of
    // links and for entries whose type the listing leaves open.
    auto entries = listed_at(source_folder, source);
    if (!entries.ok()) {
        return fail("{} couldn't be read: {}", projects::shown(source),
                    system_text(entries.error().number));
    }
    for (const auto& entry : *entries) {
        auto from = source / entry.name;
        auto to = target / entry.name;
        if (entry.type == EntryType::Folder) {
            if (named_in(k_left_out_everywhere, entry.name))
                continue;
            if (level == Level::Top && named_in(k_left_out_at_top, entry.name))
                continue;
            if (named_in(k_linked_everywhere, entry.name) ||
                (level == Level::Top && named_in(k_linked_at_top, entry.name))) {
                // The link holds the path in the project, so whatever is written through it
                // changes the project itself. TestCopy::target therefore refuses paths inside
                // these folders. A dependency folder that is itself a link in the project isn't of
                // type Folder and stays out of the copy.
                if (::symlink(from.c_str(), to.c_str()) != 0) {
                    return fail("{} couldn't be linked into the test copy: {}",
                                projects::shown(from), system_text(errno));
                }
                continue;
            }
            // Opened from the parent's descriptor and not by its path, so the walk stays in the
            // tree that was opened even when a folder above is renamed meanwhile.
            auto below = platform::open_beneath(source_folder, entry.name, O_RDONLY | O_DIRECTORY);
            if (!below.ok()) {
                return fail("{} couldn't be read: {}", projects::shown(from),
                            system_text(below.error().number));
            }
            if (::mkdir(to.c_str(), 0777) != 0)
                return fail("The test copy couldn't be made: {}", system_text(errno));
            // The first failure ends the whole copy. What was written so far stays here, and the
            // TestCopy object in make removes it.
            TRY(copy_tree(below->get(), from, to, Level::Below, counters));
            continue;
        }
        if (entry.type != EntryType::File)
            continue;  // links, sockets, devices and pipes stay out of a copy
        // A failed fstatat counts as size 0, so the file is still attempted and copy_regular_file
        // decides what to report.
        struct stat info {};
        std::uint64_t size =
            ::fstatat(source_folder, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0
                ? static_cast<std::uint64_t>(info.st_size)
                : 0;
        // A file over the limit is left out silently and adds to neither total, so one huge file
        // doesn't make the project too big.
        if (size > k_copied_file_limit)
            continue;
        // Counted before the file is copied, so the copy stops before it writes the file that goes
        // over. A total equal to its limit still passes.
        counters.files += 1;
        counters.bytes += size;
        if (counters.files > k_copy_file_count_limit || counters.bytes > k_copy_byte_limit) {
            return Error(
                "This project is too big for a test copy (over 50,000 files or 1 GB besides "
                "dependency and build folders). Turn off \"Check changes in a test copy\" in its "
                "settings.");
        }
        if (auto copied = copy_regular_file(source_folder, entry.name, to); !copied.ok())
            return fail("{} couldn't be copied: {}", projects::shown(from), copied.error().message);
    }
    return {};
}

// Folders that exist already are no error: create_directories then returns false but leaves the
// error code clear, and only the code is looked at.
Status create_with_parents(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return Error(error.message());
    return {};
}

// Six random bytes give twelve hexadecimal digits after the prefix. sweep_folder recognizes copies
// by "copy-", so the prefix has to be the same in both places.
std::string copy_name() {
    auto bytes = platform::random_bytes(6);
    return "copy-" + platform::hex_encode(bytes);
}

}  // namespace

// ---- grammars and parsing ---------------------------------------------------------------------

std::optional<Grammar> language(std::string_view path) {
    // Works on a normalized name: "Web\App.TSX" becomes "web/app.tsx", then "app.tsx", then "tsx",
    // which gives Grammar::Tsx.
    std::string normal(path);
    std::replace(normal.begin(), normal.end(), '\\', '/');
    normal = platform::ascii_lower(normal);
    std::string_view file_name = normal;
    if (auto slash = file_name.rfind('/'); slash != std::string_view::npos)
        file_name.remove_prefix(slash + 1);
    // These configuration files commonly hold comments and trailing commas, which plain JSON
    // doesn't allow, so a check would report problems that aren't any. Only the start of the name
    // counts: "tsconfig.base.json" is skipped, and so is "tsconfig-paths.ts".
    if (file_name.starts_with("tsconfig") || file_name.starts_with("jsconfig") ||
        normal.find(".vscode/") != std::string::npos || file_name.ends_with(".jsonc"))
        return std::nullopt;
    // Without a dot the whole name serves as the extension: "makefile" matches nothing, but a file
    // called just "json" is taken as JSON.
    std::string_view extension = file_name;
    if (auto dot = file_name.rfind('.'); dot != std::string_view::npos)
        extension = file_name.substr(dot + 1);
    for (const auto& entry : k_grammars) {
        if (entry.extension == extension)
            return entry.grammar;
    }
    return std::nullopt;
}

// Null means that no parse took place. A syntax error doesn't give null: tree-sitter recovers and
// marks the place in the tree. The tree keeps byte offsets and not the text, so the caller has to
// keep `text` for node_text.
Tree parse(std::string_view text, Grammar grammar) {
    Parser parser(ts_parser_new());
    if (!parser || !ts_parser_set_language(parser.get(), grammar_language(grammar)))
        return nullptr;
    return Tree(ts_parser_parse_string(parser.get(), nullptr, text.data(),
                                       static_cast<std::uint32_t>(text.size())));
}

// The result is a view into `text` and must not outlive it. Nothing is returned when the node's
// offsets don't fit the text, as with a node from a tree of another text, or when they would cut a
// character: in "é", two bytes long, offset 1 is refused.
std::optional<std::string_view> node_text(TSNode node, std::string_view text) {
    std::uint32_t start = ts_node_start_byte(node);
    std::uint32_t end = ts_node_end_byte(node);
    if (start > end || end > text.size())
        return std::nullopt;
    // Inside a character, the walk sees a stray continuation byte, which is no character.
    auto on_boundary = [&](std::uint32_t offset) {
        // The end of the text is a valid boundary but has no character to look at, so it is tested
        // first.
        return offset == text.size() ||
               platform::character_at(text, offset).code_point != platform::k_not_a_character;
    };
    if (!on_boundary(start) || !on_boundary(end))
        return std::nullopt;
    return text.substr(start, end - start);
}

// ---- syntax checks ----------------------------------------------------------------------------

void to_json(platform::Json& out, const SyntaxProblem& problem) {
    out = platform::Json::object();
    out["line"] = problem.line;
    out["message"] = problem.message;
}

// An empty answer means either that nothing was found or that the text couldn't be checked, for
// lack of a grammar or a tree; the caller can't tell these apart.
std::vector<SyntaxProblem> project_syntax(std::string_view path, std::string_view text) {
    std::vector<SyntaxProblem> problems;
    auto grammar = language(path);
    if (!grammar)
        return problems;
    auto tree = parse(text, *grammar);
    if (!tree)
        return problems;
    // An explicit stack takes the place of recursion, so deeply nested source can't exhaust the
    // call stack.
    std::vector<TSNode> stack{ts_tree_root_node(tree.get())};
    while (!stack.empty() && problems.size() < k_most_syntax_problems) {
        TSNode node = stack.back();
        stack.pop_back();
        std::uint64_t line = ts_node_start_point(node).row + 1;
        // The parser inserts a missing node of zero width where a token would have completed the
        // syntax; its type is the token's name, for example ")".
        if (ts_node_is_missing(node)) {
            problems.push_back({line, fmt::format("missing \"{}\"", ts_node_type(node))});
            continue;
        }
        // The children of an ERROR node aren't visited, so one broken stretch gives one problem,
        // however many errors are nested in it.
        if (std::strcmp(ts_node_type(node), "ERROR") == 0) {
            auto source = node_text(node, text).value_or(std::string_view());
            auto shown = platform::collapse_white_space(source);
            shown = std::string(platform::first_characters(shown, k_problem_text_characters));
            problems.push_back({line, shown.empty() ? std::string("unexpected end")
                                                    : fmt::format("unexpected \"{}\"", shown)});
            continue;
        }
        // True only for a node with an error somewhere below it, so intact subtrees are skipped
        // and the walk costs little on a mostly correct file.
        if (!ts_node_has_error(node))
            continue;
        // Children are pushed last first, so the first is popped next and the walk follows the
        // text: of three, 2, 1 and 0 are pushed and 0 comes off first. That order also decides
        // which problems are kept when the limit cuts the walk short. The unsigned index stops at
        // 1 and never wraps.
        for (std::uint32_t index = ts_node_child_count(node); index > 0; --index)
            stack.push_back(ts_node_child(node, index - 1));
    }
    // Stable, so that problems on one line stay in the order the walk met them.
    std::stable_sort(problems.begin(), problems.end(),
                     [](const SyntaxProblem& left, const SyntaxProblem& right) {
                         return left.line < right.line;
                     });
    return problems;
}

// ---- test copies ------------------------------------------------------------------------------

fs::path copies_dir(const shell::AppHandle& app) {
    // The sweeps look only here, so a copy made under another folder isn't found by them.
    return app.paths().app_data / "test-copies";
}

Result<TestCopy> TestCopy::make(const fs::path& root, const fs::path& copies,
                                const std::vector<project_changes::Change>& changes) {
    if (auto made = create_with_parents(copies); !made.ok())
        return fail("The test copy couldn't be made: {}", made.error().message);
    std::error_code error;
    // Live copies are compared by path text, so make and sweep_folder both build on the canonical
    // folder; otherwise a link on the way would make one copy look like two different paths.
    auto canonical_copies = fs::canonical(copies, error);
    if (error)
        return fail("The test copy couldn't be made: {}", error.message());
    // The copy counts as in use before its folder exists, so that a sweep running meanwhile
    // spares it; from here on a failing step removes it again.
    auto folder = canonical_copies / copy_name();
    TestCopy copy(projects::shown(folder), folder);
    if (::mkdir(folder.c_str(), 0777) != 0)
        return fail("The test copy couldn't be made: {}", system_text(errno));
    CopyCounters counters;
    // The project folder is held open for reading its entries.
    auto held_root = platform::open_folder_without_links(root);
    if (!held_root.ok()) {
        return fail("{} couldn't be read: {}", projects::shown(root),
                    system_text(held_root.error().number));
    }
    auto opened_root = platform::open_beneath(held_root->get(), {}, O_RDONLY | O_DIRECTORY);
    if (!opened_root.ok()) {
        return fail("{} couldn't be read: {}", projects::shown(root),
                    system_text(opened_root.error().number));
    }
    // The tree has to be complete before the changes, which move, replace and delete what was
    // copied.
    TRY(copy_tree(opened_root->get(), root, folder, Level::Top, counters));
    // The changes run in the given order, so a later one sees the effect of an earlier one. When
    // one fails, the return destroys `copy` and with it the folder.
    for (const auto& change : changes)
        TRY(copy.write(change));
    // Returned by move, which leaves the local object with an empty folder, so its destructor
    // removes nothing.
    return copy;
}

TestCopy::TestCopy(std::string shown, fs::path folder)
    : m_shown(std::move(shown)), m_folder(std::move(folder)) {
    // Reads the member because the parameter of the constructor has already been moved from.
    live_copies().with([&](std::set<fs::path>& copies) { copies.insert(m_folder); });
}

// An empty m_folder marks an object that owns nothing. The exchange guarantees that state, which a
// plain move of a path doesn't promise. The live set is keyed by path, so it needs no update.
TestCopy::TestCopy(TestCopy&& other) noexcept
    : m_shown(std::move(other.m_shown)), m_folder(std::exchange(other.m_folder, fs::path())) {}

TestCopy& TestCopy::operator=(TestCopy&& other) noexcept {
    // Without this test, assigning an object to itself would remove its own folder.
    if (this != &other) {
        release();
        m_shown = std::move(other.m_shown);
        m_folder = std::exchange(other.m_folder, fs::path());
    }
    return *this;
}

TestCopy::~TestCopy() {
    release();
}

void TestCopy::release() {
    if (m_folder.empty())
        return;
    // The folder goes while it still counts as live, so no sweep of this process works on it at
    // the same time. Once deregistered, anything that couldn't be removed is open to a later
    // sweep.
    remove_copy(m_folder);
    live_copies().with([&](std::set<fs::path>& copies) { copies.erase(m_folder); });
    m_folder.clear();
}

// Maps a project-relative path to its place in the copy. Both kinds of slash separate names, and
// empty and "." pieces are dropped, so "./vendor//x" is recognized as "vendor", "x".
Result<fs::path> TestCopy::target(std::string_view path) const {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The bound includes path.size(), so a path that is empty or ends in a slash takes one more
    // round with an empty piece, which is dropped.
    while (start <= path.size()) {
        auto end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = path.size();
        auto piece = path.substr(start, end - start);
        if (!piece.empty() && piece != ".")
            pieces.push_back(piece);
        start = end + 1;
    }
    bool shared = std::any_of(pieces.begin(), pieces.end(), [](std::string_view piece) {
        return named_in(k_linked_everywhere, piece);
    });
    // Decided by name alone, whether or not the folder exists: "a/node_modules/x" and "vendor/x"
    // are refused, "lib/vendor/x" is allowed. The folder itself is refused as well, so a change
    // can't delete or replace the link.
    if (shared || (!pieces.empty() && named_in(k_linked_at_top, pieces.front()))) {
        return fail("{} is inside a dependency folder, which a test copy shares with the project.",
                    path);
    }
    return project_changes::resolve_target(m_folder, path);
}

// The `expected` versions aren't compared here, so a change acts on whatever the copy holds at
// that moment.
Status TestCopy::write(const project_changes::Change& change) const {
    using namespace project_changes;
    if (const auto* writing = std::get_if<Write>(&change.what)) {
        auto to = TRY(target(writing->path));
        TRY(create_with_parents(to.parent_path()));
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(writing->text.data()),
                               writing->text.size());
        auto written = platform::write_file(to, bytes, platform::ExistingFile::Replace, 0666);
        if (!written.ok()) {
            return fail("{} couldn't be written in the test copy: {}", writing->path,
                        written.error().message);
        }
        return {};
    }
    if (const auto* folder = std::get_if<Folder>(&change.what)) {
        auto to = TRY(target(folder->path));
        return create_with_parents(to);
    }
    if (const auto* move = std::get_if<Move>(&change.what)) {
        auto from = TRY(target(move->from));
        auto to = TRY(target(move->to));
        TRY(create_with_parents(to.parent_path()));
        // rename doesn't make missing folders, hence the step before it, and it replaces a file
        // that is already at the new place.
        if (::rename(from.c_str(), to.c_str()) != 0) {
            return fail("{} couldn't be moved in the test copy: {}", move->from,
                        system_text(errno));
        }
        return {};
    }
    // Delete is the one alternative left at this point. Another alternative added to the variant
    // needs its own branch above, or std::get throws here.
    const auto& deleting = std::get<Delete>(change.what);
    auto to = TRY(target(deleting.path));
    // Deletes outright and not into the Trash, since only the copy is affected. A path that lstat
    // can't find counts as already deleted.
    switch (own_type(to)) {
        case EntryType::Unknown:
            return {};
        case EntryType::Folder:
            // A dependency folder inside is a link into the project: it goes as a link.
            if (int failed = remove_tree(to); failed != 0)
                return Error(system_text(failed));
            return {};
        default:
            if (::unlink(to.c_str()) != 0)
                return Error(system_text(errno));
            return {};
    }
}

void remove_copy(const fs::path& folder) {
    // Nothing is reported: a copy that can't be removed is left to the next sweep.
    remove_tree(folder);
}

namespace {

void sweep_folder(const fs::path& copies, const std::optional<std::string>& project_id) {
    auto entries = listed(copies);
    if (!entries.ok())
        return;
    // Taken after the listing, and that order matters: a copy is registered before its folder
    // exists, so a listed folder still in use is already in this set. Read the other way round, a
    // copy made in between would be listed but not spared. The set is copied so that the lock
    // isn't held during the removals.
    auto spared = live_copies().with([](std::set<fs::path>& live) { return live; });
    std::error_code error;
    auto canonical_copies = fs::canonical(copies, error);
    for (const auto& entry : *entries) {
        auto name = platform::utf8_lossy(entry.name);
        // With the project id "p1", the folder "target-p1" goes too; without an id, the "target-"
        // folders stay. The lossy name serves only for this comparison, and the paths below use
        // the name as listed.
        bool wanted = name.starts_with("copy-") || (project_id && name == "target-" + *project_id);
        if (!wanted)
            continue;
        if (!error && spared.contains(canonical_copies / entry.name))
            continue;
        // A plain file is no copy: listing it fails, and it stays.
        remove_copy(copies / entry.name);
    }
}

}  // namespace

void sweep(const shell::AppHandle& app, const std::optional<std::string>& project_id) {
    sweep_folder(copies_dir(app), project_id);
}

void sweep_in_background(const shell::AppHandle& app, std::optional<std::string> project_id) {
    // The thread may outlive the caller, so it owns all it uses: the path is worked out before it
    // starts, and `app` isn't captured.
    platform::start_thread([copies = copies_dir(app), project_id = std::move(project_id)] {
        sweep_folder(copies, project_id);
    }).detach();
}

}  // namespace talvoria::project_copy
