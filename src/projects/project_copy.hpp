#pragma once

// Test copies of a project and syntax checks of texts that are not on disk yet.
//
// A test copy is a temporary copy of a project folder, made in the application's "test-copies"
// folder, into which changes that the user has not applied yet are written, so that the project's
// checks and pages can be tried with them while the project itself stays untouched. Dependency
// folders are linked into the copy rather than copied, build output is left out.
//
// The grammar table here picks a tree-sitter grammar from a file name; the code symbols use it
// too. Everything in this module blocks: tasks run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "platform/deleter.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "projects/project_changes.hpp"

namespace talvoria::shell {
class AppHandle;
}

namespace talvoria::project_copy {

namespace fs = std::filesystem;

// ---- grammars and parsing ---------------------------------------------------------------------

enum class Grammar { JavaScript, TypeScript, Tsx, Python, Rust, Html, Css, Json };

// The grammar of a file by its name (a project-relative or an absolute path), or none. Files that
// hold JSON with comments (editor and compiler settings) have none, as the JSON grammar would
// find errors in every comment.
std::optional<Grammar> language(std::string_view path);

using Tree = platform::Owned<TSTree, ts_tree_delete>;

// The syntax tree of `text`, or null when the runtime refuses the grammar or gives no tree.
Tree parse(std::string_view text, Grammar grammar);

// The source text of a node, or nothing when its byte range is not a piece of `text` that starts
// and ends on character boundaries.
std::optional<std::string_view> node_text(TSNode node, std::string_view text);

// ---- syntax checks ----------------------------------------------------------------------------

struct SyntaxProblem {
    std::uint64_t line = 0;  // from 1
    std::string message;
};
void to_json(platform::Json& out, const SyntaxProblem& problem);

inline constexpr std::size_t k_most_syntax_problems = 10;

// The syntax problems of `text` in the language of `path`, at most 10, by line. A path without a
// grammar, or a text the parser gives no tree for, has none.
std::vector<SyntaxProblem> project_syntax(std::string_view path, std::string_view text);

// ---- test copies ------------------------------------------------------------------------------

inline constexpr std::uint64_t k_copied_file_limit = 100 * 1024 * 1024;
inline constexpr std::uint64_t k_copy_file_count_limit = 50'000;
inline constexpr std::uint64_t k_copy_byte_limit = 1024 * 1024 * 1024;

// The folder that holds the test copies and the staged runs' shared build folders.
fs::path copies_dir(const shell::AppHandle& app);

// One test copy. Releasing it removes its folder.
class TestCopy {
public:
    // Copies the project folder `root` (canonical) into a new folder in `copies` and writes
    // `changes` into the copy. A failure leaves no copy behind.
    static Result<TestCopy> make(const fs::path& root, const fs::path& copies,
                                 const std::vector<project_changes::Change>& changes);

    TestCopy(TestCopy&& other) noexcept;
    TestCopy& operator=(TestCopy&& other) noexcept;
    TestCopy(const TestCopy&) = delete;
    TestCopy& operator=(const TestCopy&) = delete;
    ~TestCopy();

    // The copy's folder for the user and as a working folder.
    const std::string& shown() const { return m_shown; }
    // The copy's canonical folder.
    const fs::path& folder() const { return m_folder; }

    // Where a staged project-relative path lies in the copy: never inside a dependency folder,
    // which the copy shares with the project.
    Result<fs::path> target(std::string_view path) const;
    // Performs one staged change in the copy. The version it expects is not checked: the copy was
    // just made from the project.
    Status write(const project_changes::Change& change) const;

private:
    TestCopy(std::string shown, fs::path folder);
    void release();

    std::string m_shown;
    fs::path m_folder;
};

// Removes the folder and everything in it without following links, so that a dependency folder
// linked into a copy is never emptied. Failures are ignored.
void remove_copy(const fs::path& folder);

// Removes what runs left in the copies folder: every test copy that no run of this process is
// using, and, with a project id, that project's build folder. Reports nothing.
void sweep(const shell::AppHandle& app, const std::optional<std::string>& project_id);

// Runs `sweep` on a thread of its own and does not wait for it.
void sweep_in_background(const shell::AppHandle& app, std::optional<std::string> project_id);

}  // namespace talvoria::project_copy
