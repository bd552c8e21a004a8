#pragma once

// A project's change sets: the changes that the user accepted, checked against the disk and
// written under a checkpoint that keeps what they replaced, and the undo of such a checkpoint.
// Also the file primitives that the rest of the project modules share: the version tag of a
// file, the resolution of a path that is about to be written, the atomic write, the Trash, and
// the state of one project path. Everything here blocks: tasks run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace talvoria::shell {
class AppHandle;
}
namespace talvoria::projects {
class OpenRoot;
}

namespace talvoria::project_changes {

namespace fs = std::filesystem;

// The version tag of a file: the SHA-256 of its bytes as 64 lower-case hexadecimal characters.
std::string hash_bytes(std::span<const std::uint8_t> bytes);
std::string hash_bytes(std::string_view bytes);

// Where a project-relative path is written: the canonical path when something is there already,
// otherwise the canonical folder that exists nearest to it joined with the names below that
// folder. The project folder itself and git's own files are never targets.
Result<fs::path> resolve_target(const fs::path& root, std::string_view path);

// Opens a path of the project (absolute, inside the root) through the held-open root. A link is
// followed only when it leads to a place inside the project, which is then opened without links
// in turn; a link met anywhere else fails with ELOOP.
Result<platform::FileDescriptor, platform::SystemError> open_followed(
    const projects::OpenRoot& root, const fs::path& path, int flags);

// The version of what is at the path: "folder" for a folder (links followed), the `hash_bytes`
// of a file's content, or nothing when nothing is there or the file can't be read.
std::optional<std::string> current(const projects::OpenRoot& root, const fs::path& path);

// The whole content of a file; an error is the system's sentence alone ("Permission denied").
Result<std::string> read_bytes(const fs::path& path);

// The `hash_bytes` of the file's content.
Result<std::string> hash_file(const fs::path& path);

// What is at one project path.
struct Stat {
    bool dir = false;
    std::uint64_t size = 0;
    // Only for a regular file of at most 2 MiB.
    std::optional<std::string> hash;
};
void to_json(platform::Json& out, const Stat& stat);

inline constexpr std::uint64_t k_stat_hash_limit = 2 * 1024 * 1024;

// The state of the path, or nothing when nothing is there.
Result<std::optional<Stat>> stat(const fs::path& root, std::string_view path);

// ---- change sets ------------------------------------------------------------------------------

// Writes the whole file at `path` with `text`. Without `expected` nothing may be there yet.
struct Write {
    std::string path;
    std::string text;
    std::optional<std::string> expected;
};

// Makes the folder `path` with its missing parents.
struct Folder {
    std::string path;
};

// Moves the file `from` (whose version is `expected`) to `to`.
struct Move {
    std::string from;
    std::string to;
    std::string expected;
};

// Moves `path` to the Trash. Without `expected` it must be a folder.
struct Delete {
    std::string path;
    std::optional<std::string> expected;
};

// One change that the user accepted, as the page sends it: an object whose "kind" names the
// variant. "expected" is the version the assistant last saw (`current`).
struct Change {
    std::variant<Write, Folder, Move, Delete> what;
};
Result<Change> read_record(const platform::Json& value, std::type_identity<Change>);

// A change that can't be applied, or a step that can't be undone without force.
struct Conflict {
    std::string path;
    std::string reason;
    bool operator==(const Conflict&) const = default;
};
void to_json(platform::Json& out, const Conflict& conflict);

// The answer of an apply: the checkpoint only when the changes were written.
struct Applied {
    std::optional<std::string> checkpoint;
    std::vector<Conflict> conflicts;
};
void to_json(platform::Json& out, const Applied& applied);

// The answer of an undo.
struct Undone {
    bool done = false;
    std::vector<Conflict> conflicts;
    std::vector<std::string> notes;
};
void to_json(platform::Json& out, const Undone& undone);

// One thing that applying did, as a checkpoint's manifest keeps it.
struct Step {
    std::string path;                   // relative to the project folder, "/" between names
    std::optional<std::string> before;  // the blob with the file's earlier content
    std::optional<std::string> after;   // the version the step left at `path`
    bool created_dir = false;
    bool trashed_dir = false;
    // The permission bits of the file the `before` blob was taken from, so that a file brought
    // back keeps them (a deleted script stays executable).
    std::optional<std::uint32_t> mode;
    // For a link renamed from another place: where undo puts it back.
    std::optional<std::string> moved_from;
    bool operator==(const Step&) const = default;
};
void to_json(platform::Json& out, const Step& step);
Result<Step> read_record(const platform::Json& value, std::type_identity<Step>);

// A checkpoint's "manifest.json".
struct Manifest {
    std::vector<Step> steps;
    bool undone = false;
};
void to_json(platform::Json& out, const Manifest& manifest);
Result<Manifest> read_record(const platform::Json& value, std::type_identity<Manifest>);

inline constexpr std::size_t k_most_changes = 200;
inline constexpr std::size_t k_most_text_bytes = 2 * 1024 * 1024;
inline constexpr std::size_t k_kept_checkpoints = 30;

// Folders that received renamed files and still wait to be flushed to disk: a change set flushes
// each one once, after all its writes, instead of once a file.
class UnflushedFolders {
public:
    void add(const fs::path& folder);
    // Flushes every folder added; the error names the folder that failed.
    Status flush();

private:
    std::vector<fs::path> m_folders;
};

// Replaces `target` with `bytes` in one rename, keeping the permission bits of a file that was
// there, after making the missing folders above it. Answers the folders it made, outermost first.
// With `unflushed`, the folder's flush is left to it.
// The folders are made, and the file written, through the held-open root.
Result<std::vector<fs::path>> write_atomic(const projects::OpenRoot& root, const fs::path& target,
                                           std::string_view bytes,
                                           UnflushedFolders* unflushed = nullptr);

// Moves a file, a folder or a link itself to the user's Trash, taken from its folder as opened
// through the held-open root.
Status trash(const projects::OpenRoot& root, const fs::path& path);

// Takes `steps` back, last first, with the earlier contents kept in `blobs`. Answers the notes
// for the user about what was left in place.
Result<std::vector<std::string>> restore(const fs::path& root, const std::vector<Step>& steps,
                                         const fs::path& blobs);

// Checks every change against the disk and, when none conflicts, performs them all under a new
// checkpoint in `checkpoints` (the project's checkpoint folder). A failure half-way takes back
// what was done.
Result<Applied> apply(const fs::path& root, const fs::path& checkpoints,
                      const std::vector<Change>& changes);

// Takes a checkpoint back. With conflicts, only when forced.
Result<Undone> undo(const fs::path& root, const fs::path& checkpoint, bool force);

// The checkpoint folder of one project, in the application data folder. Checkpoints stay there
// after the project is removed from the list.
class Checkpoints {
public:
    explicit Checkpoints(fs::path folder) : m_folder(std::move(folder)) {}
    static Result<Checkpoints> for_project(const shell::AppHandle& app, std::string_view id);

    const fs::path& folder() const { return m_folder; }
    // The folder of one checkpoint, which may not exist.
    Result<fs::path> dir(std::string_view checkpoint) const;
    // Removes all but the newest checkpoints; a folder that can't be removed stays.
    void prune() const;

private:
    fs::path m_folder;
};

// The work of the commands, on a blocking thread: apply then prune, whatever apply answered.
Result<Applied> project_apply(const fs::path& root, const Checkpoints& checkpoints,
                              const std::vector<Change>& changes);
Result<Undone> project_undo(const fs::path& root, const fs::path& checkpoint, bool force);

// One lock per project, held by the change commands from their check to their last write, so
// that two change sets of one project can't interleave.
class ChangeLocks {
public:
    platform::AsyncMutex& of(const std::string& project_id);

private:
    platform::Guarded<std::map<std::string, std::unique_ptr<platform::AsyncMutex>>,
                      platform::AfterFailure::GoOn>
        m_locks;
};

}  // namespace talvoria::project_changes

namespace talvoria::platform {
// A change set read from the page must not name a member twice: the parsed value would keep one.
template <>
inline constexpr bool refuses_repeated_members<project_changes::Change> = true;
}  // namespace talvoria::platform
