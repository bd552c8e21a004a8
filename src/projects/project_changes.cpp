#include "projects/project_changes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "projects/projects.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::project_changes {

std::string hash_bytes(std::span<const std::uint8_t> bytes) {
    return platform::sha256_hex(bytes);
}

std::string hash_bytes(std::string_view bytes) {
    return platform::sha256_hex(bytes);
}

Result<fs::path> resolve_target(const fs::path& root, std::string_view path) {
    auto names = TRY(projects::parts(path));
    if (names.empty())
        return Error("Give a path inside the project, not the project folder itself.");
    for (const auto& name : names) {
        if (platform::equal_ignoring_ascii_case(name, ".git"))
            return Error("Git's own files (.git) aren't changed.");
    }
    fs::path target = root;
    for (const auto& name : names)
        target /= name;

    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0)
        return projects::resolve(root, path);

    // Nothing is there yet: the nearest folder that exists decides whether the path stays
    // inside the project, so that a link on the way cannot carry a new file out of it.
    std::vector<fs::path> missing{target.filename()};
    fs::path ancestor = target.parent_path();
    while (::stat(ancestor.c_str(), &info) != 0) {
        if (ancestor == ancestor.parent_path())
            return Error("The project folder is gone.");
        missing.push_back(ancestor.filename());
        ancestor = ancestor.parent_path();
    }
    std::error_code error;
    auto canonical = fs::canonical(ancestor, error);
    if (error)
        return Error(error.message());
    if (!projects::inside(root, canonical)) {
        std::string shown_path;
        for (const auto& name : names)
            shown_path += (shown_path.empty() ? "" : "/") + name;
        return fail("\"{}\" leads outside the project folder.", shown_path);
    }
    for (auto name = missing.rbegin(); name != missing.rend(); ++name)
        canonical /= *name;
    return canonical;
}

Result<std::string> read_bytes(const fs::path& path) {
    return platform::read_whole_file(path);
}

std::optional<std::string> current(const fs::path& path) {
    std::error_code error;
    auto status = fs::status(path, error);
    if (error || !fs::exists(status))
        return std::nullopt;
    if (fs::is_directory(status))
        return "folder";
    auto digest = platform::sha256_of_file(path);
    if (!digest.ok())
        return std::nullopt;
    return std::move(*digest);
}

Result<std::string> hash_file(const fs::path& path) {
    auto digest = platform::sha256_of_file(path);
    if (!digest.ok())
        return fail("\"{}\" can't be read: {}", path.string(), digest.error().message);
    return digest;
}

void to_json(platform::Json& out, const Stat& stat) {
    out = platform::Json{{"dir", stat.dir}, {"size", stat.size}};
    if (stat.hash)
        out["hash"] = *stat.hash;
}

Result<std::optional<Stat>> stat(const fs::path& root, std::string_view path) {
    auto target = TRY(resolve_target(root, path));
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0)
        return std::optional<Stat>();
    Stat result;
    result.dir = S_ISDIR(info.st_mode);
    result.size = static_cast<std::uint64_t>(info.st_size);
    if (S_ISREG(info.st_mode) && result.size <= k_stat_hash_limit)
        result.hash = TRY(hash_file(target));
    return std::optional<Stat>(std::move(result));
}

// ---- records ------------------------------------------------------------------------------------

Result<Change> read_record(const platform::Json& value, std::type_identity<Change>) {
    const auto fields = TRY(platform::JsonFields::of(value, "Change"));
    const auto kind = TRY(fields.required<std::string>("kind"));
    if (kind == "write") {
        return Change{Write{TRY(fields.required<std::string>("path")),
                            TRY(fields.required<std::string>("text")),
                            TRY(fields.optional<std::string>("expected"))}};
    }
    if (kind == "folder")
        return Change{Folder{TRY(fields.required<std::string>("path"))}};
    if (kind == "move") {
        return Change{Move{TRY(fields.required<std::string>("from")),
                           TRY(fields.required<std::string>("to")),
                           TRY(fields.required<std::string>("expected"))}};
    }
    if (kind == "delete") {
        return Change{Delete{TRY(fields.required<std::string>("path")),
                             TRY(fields.optional<std::string>("expected"))}};
    }
    return fail("unknown variant `{}`, expected one of `write`, `folder`, `move`, `delete`", kind);
}

void to_json(platform::Json& out, const Conflict& conflict) {
    out = platform::Json{{"path", conflict.path}, {"reason", conflict.reason}};
}

void to_json(platform::Json& out, const Applied& applied) {
    out = platform::Json::object();
    if (applied.checkpoint)
        out["checkpoint"] = *applied.checkpoint;
    out["conflicts"] = applied.conflicts;
}

void to_json(platform::Json& out, const Undone& undone) {
    out = platform::Json{
        {"done", undone.done}, {"conflicts", undone.conflicts}, {"notes", undone.notes}};
}

void to_json(platform::Json& out, const Step& step) {
    out = platform::Json{{"path", step.path}};
    if (step.before)
        out["before"] = *step.before;
    if (step.after)
        out["after"] = *step.after;
    if (step.created_dir)
        out["createdDir"] = true;
    if (step.trashed_dir)
        out["trashedDir"] = true;
    if (step.mode)
        out["mode"] = *step.mode;
    if (step.moved_from)
        out["movedFrom"] = *step.moved_from;
}

Result<Step> read_record(const platform::Json& value, std::type_identity<Step>) {
    const auto fields = TRY(platform::JsonFields::of(value, "Step"));
    Step step;
    step.path = TRY(fields.required<std::string>("path"));
    step.before = TRY(fields.optional<std::string>("before"));
    step.after = TRY(fields.optional<std::string>("after"));
    TRY(fields.defaulted("createdDir", step.created_dir));
    TRY(fields.defaulted("trashedDir", step.trashed_dir));
    step.mode = TRY(fields.optional<std::uint32_t>("mode"));
    step.moved_from = TRY(fields.optional<std::string>("movedFrom"));
    return step;
}

void to_json(platform::Json& out, const Manifest& manifest) {
    out = platform::Json{{"steps", manifest.steps}, {"undone", manifest.undone}};
}

Result<Manifest> read_record(const platform::Json& value, std::type_identity<Manifest>) {
    const auto fields = TRY(platform::JsonFields::of(value, "Manifest"));
    Manifest manifest;
    manifest.steps = TRY(fields.required<std::vector<Step>>("steps"));
    TRY(fields.defaulted("undone", manifest.undone));
    return manifest;
}

// ---- file primitives ----------------------------------------------------------------------------

namespace {

bool exists_following_links(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

bool names_a_link(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool is_folder_followed(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folders from `folder` upwards that are missing, up to the first that exists, outermost
// first.
std::vector<fs::path> missing_folders(const fs::path& folder) {
    std::vector<fs::path> missing;
    for (fs::path path = folder; !exists_following_links(path); path = path.parent_path()) {
        missing.push_back(path);
        if (path == path.parent_path())
            break;
    }
    std::reverse(missing.begin(), missing.end());
    return missing;
}

// Takes back folders a failed write made, innermost first; one that gained other files stays.
void remove_empty_folders(const std::vector<fs::path>& outermost_first) {
    for (auto folder = outermost_first.rbegin(); folder != outermost_first.rend(); ++folder)
        ::rmdir(folder->c_str());
}

std::string random_hex8() {
    return platform::hex_encode(platform::random_bytes(4));
}

}  // namespace

void UnflushedFolders::add(const fs::path& folder) {
    if (std::find(m_folders.begin(), m_folders.end(), folder) == m_folders.end())
        m_folders.push_back(folder);
}

Status UnflushedFolders::flush() {
    for (const auto& folder : std::exchange(m_folders, {})) {
        auto flushed = platform::flush_folder(folder);
        if (!flushed.ok()) {
            return fail("\"{}\" couldn't be written: {}", projects::shown(folder),
                        platform::describe_errno(flushed.error().number));
        }
    }
    return ok();
}

Result<std::vector<fs::path>> write_atomic(const fs::path& target, std::string_view bytes,
                                           UnflushedFolders* unflushed) {
    fs::path parent = target.parent_path();
    if (parent.empty() || !target.has_filename())
        return Error("No folder to write in.");
    auto created = missing_folders(parent);
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) {
        remove_empty_folders(created);
        return fail("The folder couldn't be created: {}", error.message());
    }
    auto temporary_name = fmt::format(
        ".{}.{}.talvoria-tmp", platform::utf8_lossy(target.filename().string()), random_hex8());
    // Linux has no error for a file that another program holds locked: a rename replaces a file
    // whoever has it open, so every failure here is a plain write failure (EIO included).
    auto written = platform::write_file_atomic_as(
        target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        temporary_name, unflushed ? platform::FolderFlush::Later : platform::FolderFlush::Now);
    if (!written.ok()) {
        remove_empty_folders(created);
        return fail("\"{}\" couldn't be written: {}", projects::shown(target),
                    platform::describe_errno(written.error().number));
    }
    if (unflushed)
        unflushed->add(parent);
    return created;
}

Status trash(const fs::path& path) {
    auto moved = platform::move_to_trash(path);
    if (!moved.ok()) {
        return fail("\"{}\" couldn't be moved to the Trash: {}", projects::shown(path),
                    moved.error().message);
    }
    return ok();
}

namespace {

// Puts a blob back at `path` under a second name of its contents, renamed into place: no copy and
// no flush of the contents, which are on disk already. Nothing is changed when it can't (the blob
// on another file system, or the folder gone); the caller then writes the bytes.
bool restore_by_link(const fs::path& blob, const fs::path& path, UnflushedFolders& unflushed) {
    auto temporary = path.parent_path() /
                     fmt::format(".{}.{}.talvoria-tmp",
                                 platform::utf8_lossy(path.filename().string()), random_hex8());
    if (::link(blob.c_str(), temporary.c_str()) != 0)
        return false;
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    unflushed.add(path.parent_path());
    return true;
}

}  // namespace

Result<std::vector<std::string>> restore(const fs::path& root, const std::vector<Step>& steps,
                                         const fs::path& blobs) {
    std::vector<std::string> notes;
    UnflushedFolders unflushed;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        fs::path path = root / step->path;
        if (step->trashed_dir) {
            notes.push_back(fmt::format("Restore the folder {} from the {}.", step->path, "Trash"));
        } else if (step->created_dir) {
            struct stat info {};
            if (::rmdir(path.c_str()) != 0 && ::lstat(path.c_str(), &info) == 0) {
                notes.push_back(
                    fmt::format("The folder {} was kept: it has other files in it.", step->path));
            }
        } else if (step->moved_from && names_a_link(path) &&
                   !names_a_link(root / *step->moved_from) &&
                   !exists_following_links(root / *step->moved_from)) {
            fs::path back = root / *step->moved_from;
            if (::rename(path.c_str(), back.c_str()) != 0) {
                return fail("\"{}\" couldn't be written: {}", projects::shown(back),
                            platform::describe_errno(errno));
            }
        } else if (!step->before) {
            // Also a renamed link whose old place was taken since: it goes to the Trash rather
            // than replace what is there now.
            if (exists_following_links(path) || names_a_link(path))
                TRY(trash(path));
        } else {
            if (!restore_by_link(blobs / *step->before, path, unflushed)) {
                auto bytes = read_bytes(blobs / *step->before);
                if (!bytes.ok())
                    return fail("The checkpoint is damaged: {}", bytes.error().message);
                TRY(write_atomic(path, *bytes, &unflushed));
            }
            if (step->mode && ::chmod(path.c_str(), static_cast<mode_t>(*step->mode)) != 0) {
                return fail("\"{}\" couldn't be written: {}", projects::shown(path),
                            platform::describe_errno(errno));
            }
        }
    }
    TRY(unflushed.flush());
    return notes;
}

// ---- apply --------------------------------------------------------------------------------------

namespace {

// Where a delete or a move takes its item from. A link is the link itself, never what it points
// to: deleting a link to a folder must not carry the real folder off to the Trash.
Result<fs::path> resolve_item(const fs::path& root, std::string_view path) {
    auto names = TRY(projects::parts(path));
    fs::path joined = root;
    for (const auto& name : names)
        joined /= name;
    if (names.empty() || !names_a_link(joined))
        return resolve_target(root, path);
    for (const auto& name : names) {
        if (platform::equal_ignoring_ascii_case(name, ".git"))
            return Error("Git's own files (.git) aren't changed.");
    }
    if (names.size() == 1)
        return root / names.back();
    std::string parent;
    for (std::size_t index = 0; index + 1 < names.size(); ++index)
        parent += (parent.empty() ? "" : "/") + names[index];
    auto folder = TRY(resolve_target(root, parent));
    return folder / names.back();
}

struct ApplyConflicts {
    const fs::path& root;
    std::vector<Conflict> found;

    void add(const std::string& path, const char* reason) { found.push_back({path, reason}); }

    Status operator()(const Write& change) {
        if (change.text.size() > k_most_text_bytes) {
            add(change.path, "it is over 2 MB");
            return ok();
        }
        auto version = current(TRY(resolve_target(root, change.path)));
        if (!change.expected && version)
            add(change.path, "a file with this name was created meanwhile");
        else if (change.expected && !version)
            add(change.path, "it was deleted meanwhile");
        else if (change.expected && *version != *change.expected)
            add(change.path, "it changed since the AI read it");
        return ok();
    }

    Status operator()(const Folder& change) {
        auto target = TRY(resolve_target(root, change.path));
        if (exists_following_links(target) && !is_folder_followed(target))
            add(change.path, "a file has this name");
        return ok();
    }

    Status operator()(const Move& change) {
        auto version = current(TRY(resolve_item(root, change.from)));
        if (!version)
            add(change.from, "it was deleted meanwhile");
        else if (*version != change.expected)
            add(change.from, "it changed since the AI read it");
        if (exists_following_links(TRY(resolve_target(root, change.to))))
            add(change.to, "something with this name is already there");
        return ok();
    }

    Status operator()(const Delete& change) {
        auto version = current(TRY(resolve_item(root, change.path)));
        if (!version)
            add(change.path, "it was deleted meanwhile");
        else if (!change.expected && *version != "folder")
            add(change.path, "it is a file now, not a folder");
        else if (change.expected && *version != *change.expected)
            add(change.path, "it changed since the AI read it");
        return ok();
    }
};

struct ApplySteps {
    const fs::path& root;
    const fs::path& blobs;
    std::vector<Step> steps;
    UnflushedFolders unflushed;

    Step step_at(const fs::path& path) {
        Step step;
        step.path = projects::relative(root, path);
        return step;
    }

    struct Blob {
        std::optional<std::string> name;
        std::optional<std::uint32_t> mode;
    };

    // What becomes of a file after its blob is saved.
    enum class Afterwards {
        // It is replaced by a rename or removed: nobody writes to its contents any more, so the
        // blob may share them instead of copying.
        Unreachable,
        // It goes to the Trash, where it can be opened and edited: the blob is a copy.
        Trashed,
    };

    // Keeps the regular file at `path` (links followed) as the next blob.
    Result<Blob> save_blob(const fs::path& path, Afterwards afterwards) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            return Blob{};
        auto name = std::to_string(steps.size());
        auto mode = static_cast<std::uint32_t>(info.st_mode & 07777);
        // A second name for the same contents costs no copy and no flush. Where the checkpoints
        // lie on another file system, or this one has no such names, the blob is a copy.
        if (afterwards == Afterwards::Unreachable &&
            ::linkat(AT_FDCWD, path.c_str(), AT_FDCWD, (blobs / name).c_str(), AT_SYMLINK_FOLLOW) ==
                0) {
            unflushed.add(blobs);
            return Blob{std::move(name), mode};
        }
        auto copied = platform::copy_file_atomic(path, blobs / name);
        if (!copied.ok())
            return fail("The checkpoint couldn't be saved: {}", copied.error().message);
        return Blob{std::move(name), mode};
    }

    void created(const std::vector<fs::path>& folders) {
        for (const auto& folder : folders) {
            auto step = step_at(folder);
            step.created_dir = true;
            steps.push_back(std::move(step));
        }
    }

    Status operator()(const Write& change) {
        auto target = TRY(resolve_target(root, change.path));
        auto before = TRY(save_blob(target, Afterwards::Unreachable));
        created(TRY(write_atomic(target, change.text, &unflushed)));
        auto step = step_at(target);
        step.before = std::move(before.name);
        step.mode = before.mode;
        step.after = hash_bytes(change.text);
        steps.push_back(std::move(step));
        return ok();
    }

    Status operator()(const Folder& change) {
        auto target = TRY(resolve_target(root, change.path));
        if (is_folder_followed(target))
            return ok();
        auto missing = missing_folders(target);
        std::error_code error;
        fs::create_directories(target, error);
        if (error)
            return fail("\"{}\" couldn't be created: {}", change.path, error.message());
        created(missing);
        return ok();
    }

    Status operator()(const Move& change) {
        auto from = TRY(resolve_item(root, change.from));
        auto to = TRY(resolve_target(root, change.to));
        if (names_a_link(from))
            return move_link(change, from, to);
        auto bytes = read_bytes(from);
        if (!bytes.ok())
            return fail("\"{}\" can't be read: {}", change.from, bytes.error().message);
        auto before = TRY(save_blob(from, Afterwards::Unreachable));
        created(TRY(write_atomic(to, *bytes, &unflushed)));
        auto arrived = step_at(to);
        arrived.after = hash_bytes(*bytes);
        steps.push_back(std::move(arrived));
        // The moved file keeps its permission bits, as a rename would.
        if (before.mode && ::chmod(to.c_str(), static_cast<mode_t>(*before.mode)) != 0) {
            return fail("\"{}\" couldn't be written: {}", projects::shown(to),
                        platform::describe_errno(errno));
        }
        if (::unlink(from.c_str()) != 0) {
            return fail("\"{}\" couldn't be removed after copying: {}", change.from,
                        platform::describe_errno(errno));
        }
        auto left = step_at(from);
        left.before = std::move(before.name);
        left.mode = before.mode;
        steps.push_back(std::move(left));
        return ok();
    }

    // A link is renamed, so that it stays a link, and undo renames it back.
    Status move_link(const Move& change, const fs::path& from, const fs::path& to) {
        auto missing = missing_folders(to.parent_path());
        std::error_code error;
        fs::create_directories(to.parent_path(), error);
        if (error)
            return fail("\"{}\" couldn't be created: {}", change.to, error.message());
        created(missing);
        if (::rename(from.c_str(), to.c_str()) != 0) {
            return fail("\"{}\" couldn't be written: {}", projects::shown(to),
                        platform::describe_errno(errno));
        }
        auto arrived = step_at(to);
        arrived.after = current(to);
        arrived.moved_from = projects::relative(root, from);
        steps.push_back(std::move(arrived));
        return ok();
    }

    Status operator()(const Delete& change) {
        auto target = TRY(resolve_item(root, change.path));
        if (names_a_link(target) || is_folder_followed(target)) {
            TRY(trash(target));
            auto step = step_at(target);
            step.trashed_dir = true;
            steps.push_back(std::move(step));
            return ok();
        }
        auto before = TRY(save_blob(target, Afterwards::Trashed));
        TRY(trash(target));
        auto step = step_at(target);
        step.before = std::move(before.name);
        step.mode = before.mode;
        steps.push_back(std::move(step));
        return ok();
    }
};

std::string new_checkpoint_id() {
    auto milliseconds = std::max<std::int64_t>(platform::system_clock().now_ms(), 0);
    return fmt::format("{:013}-{}", milliseconds, random_hex8());
}

void remove_checkpoint_folder(const fs::path& folder) {
    std::error_code error;
    // A checkpoint folder that can't be removed only costs space; pruning tries again later.
    fs::remove_all(folder, error);
}

}  // namespace

Result<Applied> apply(const fs::path& root, const fs::path& checkpoints,
                      const std::vector<Change>& changes) {
    if (changes.empty())
        return Error("There are no changes to apply.");
    if (changes.size() > k_most_changes) {
        return fail("{} changes is more than can be reviewed at once ({}).", changes.size(),
                    k_most_changes);
    }
    ApplyConflicts conflicts{root, {}};
    for (const auto& change : changes)
        TRY(std::visit(conflicts, change.what));
    if (!conflicts.found.empty())
        return Applied{std::nullopt, std::move(conflicts.found)};

    auto id = new_checkpoint_id();
    fs::path folder = checkpoints / id;
    std::error_code error;
    fs::create_directories(folder / "blobs", error);
    if (error) {
        remove_checkpoint_folder(folder);
        return fail("The checkpoint couldn't be saved: {}", error.message());
    }

    ApplySteps performed{root, folder / "blobs", {}, {}};
    auto perform = [&]() -> Status {
        for (const auto& change : changes)
            TRY(std::visit(performed, change.what));
        // Each folder that received files is flushed once, now that all of them are in it.
        return performed.unflushed.flush();
    };
    auto done = perform();
    if (!done.ok()) {
        // What was done is taken back as far as it goes; the user hears of the failure that
        // stopped the change set, which is what they can act on.
        (void)restore(root, performed.steps, folder / "blobs");
        remove_checkpoint_folder(folder);
        return fail("{} Nothing was changed.", done.error().message);
    }

    platform::Json manifest = Manifest{std::move(performed.steps), false};
    auto saved = platform::write_file_atomic(folder / "manifest.json", manifest.dump(2));
    if (!saved.ok()) {
        return fail(
            "The changes were written, but the checkpoint couldn't be saved ({}): Undo won't "
            "work for them.",
            saved.error().message);
    }
    return Applied{std::move(id), {}};
}

// ---- checkpoints and undo -----------------------------------------------------------------------

namespace {

bool made_of(std::string_view text, std::string_view extra) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [&](char letter) {
        return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z') ||
               (letter >= '0' && letter <= '9') || extra.find(letter) != std::string_view::npos;
    });
}

}  // namespace

Result<Checkpoints> Checkpoints::for_project(const shell::AppHandle& app, std::string_view id) {
    if (!made_of(id, ""))
        return Error("Unknown project.");
    return Checkpoints(app.paths().app_data / "checkpoints" / std::string(id));
}

Result<fs::path> Checkpoints::dir(std::string_view checkpoint) const {
    if (!made_of(checkpoint, "-"))
        return Error("Unknown checkpoint.");
    return m_folder / std::string(checkpoint);
}

void Checkpoints::prune() const {
    std::error_code error;
    fs::directory_iterator entries(m_folder, error);
    if (error)
        return;
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        std::error_code kind_error;
        if (entry.is_directory(kind_error))
            names.push_back(entry.path().filename().string());
    }
    if (names.size() <= k_kept_checkpoints)
        return;
    std::sort(names.begin(), names.end());
    for (std::size_t index = 0; index < names.size() - k_kept_checkpoints; ++index)
        remove_checkpoint_folder(m_folder / names[index]);
}

Result<Undone> undo(const fs::path& root, const fs::path& checkpoint, bool force) {
    auto text = read_bytes(checkpoint / "manifest.json");
    if (!text.ok())
        return Error("This change can't be undone any more (its checkpoint is gone).");
    auto parsed = platform::parse_strict(*text);
    if (!parsed.ok())
        return Error("The checkpoint is damaged.");
    auto manifest = platform::read_json<Manifest>(*parsed);
    if (!manifest.ok())
        return Error("The checkpoint is damaged.");
    if (manifest->undone)
        return Error("These changes were already undone.");

    std::vector<Conflict> conflicts;
    for (const auto& step : manifest->steps) {
        if (step.created_dir || step.trashed_dir)
            continue;
        auto version = current(root / step.path);
        if (!step.after && version)
            conflicts.push_back({step.path, "a file with this name was created since"});
        else if (step.after && !version)
            conflicts.push_back({step.path, "it was deleted since"});
        else if (step.after && *version != *step.after)
            conflicts.push_back({step.path, "it changed since the changes were applied"});
        if (step.moved_from && (names_a_link(root / *step.moved_from) ||
                                exists_following_links(root / *step.moved_from)))
            conflicts.push_back({*step.moved_from, "a file with this name was created since"});
    }
    if (!conflicts.empty() && !force)
        return Undone{false, std::move(conflicts), {}};

    auto notes = TRY(restore(root, manifest->steps, checkpoint / "blobs"));
    manifest->undone = true;
    platform::Json written = *manifest;
    // The changes are back already; a manifest that still says otherwise only lets a later undo
    // find conflicts with what is on disk now.
    (void)platform::write_file_atomic(checkpoint / "manifest.json", written.dump(2));
    return Undone{true, std::move(conflicts), std::move(notes)};
}

Result<Applied> project_apply(const fs::path& root, const Checkpoints& checkpoints,
                              const std::vector<Change>& changes) {
    auto applied = apply(root, checkpoints.folder(), changes);
    checkpoints.prune();
    return applied;
}

Result<Undone> project_undo(const fs::path& root, const fs::path& checkpoint, bool force) {
    return undo(root, checkpoint, force);
}

platform::AsyncMutex& ChangeLocks::of(const std::string& project_id) {
    auto* found = m_locks.with([&](auto& locks) {
        auto& slot = locks[project_id];
        if (!slot)
            slot = std::make_unique<platform::AsyncMutex>();
        return slot.get();
    });
    return *found;
}

}  // namespace talvoria::project_changes
