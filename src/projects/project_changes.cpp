/*
 * Applies a set of file changes to a project folder as one unit and can take the set back later.
 * apply checks the whole set for conflicts before it touches the disk, then performs the changes
 * in order, recording steps and keeping replaced contents as numbered blobs in a checkpoint
 * folder, with manifest.json written last. undo reads that manifest, compares the disk with what
 * the steps left, and hands them to restore, which walks them backwards; apply uses the same
 * restore to roll back when a change fails. Requested paths first become places inside the project
 * through resolve_target or resolve_item, and the file work then goes through an OpenRoot.
 */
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

#include "platform/beneath.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "projects/projects.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::project_changes {

// The result ends up in Step.after and is later compared as text with the digests that current
// takes from sha256_of_file, so both must keep the same spelling of the hex digits.
std::string hash_bytes(std::span<const std::uint8_t> bytes) {
    return platform::sha256_hex(bytes);
}

std::string hash_bytes(std::string_view bytes) {
    return platform::sha256_hex(bytes);
}

// Answers an absolute path for a name that may or may not exist yet. An existing entry is left to
// projects::resolve; for a new one, the deepest existing folder is made canonical and checked, and
// the missing names are put back behind it.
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

    // lstat also succeeds for a link whose target is gone, so such a link counts as an existing
    // entry and is not taken for a free name.
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0)
        return projects::resolve(root, path);

    // Nothing is there yet: the nearest folder that exists decides whether the path stays
    // inside the project, so that a link on the way cannot carry a new file out of it.
    std::vector<fs::path> missing{target.filename()};
    fs::path ancestor = target.parent_path();
    // With only /p/a existing, the path a/b/c.txt leaves here with missing holding c.txt and b,
    // and ancestor at /p/a. The topmost path is its own parent, which is what ends the loop when
    // nothing can be found.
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
        return projects::leads_outside(shown_path);
    }
    // The names were collected from the innermost outwards, so they are appended in reverse: /p/a,
    // then b, then c.txt.
    for (auto name = missing.rbegin(); name != missing.rend(); ++name)
        canonical /= *name;
    return canonical;
}

Result<std::string> read_bytes(const fs::path& path) {
    return platform::read_whole_file(path);
}

Result<std::string> hash_file(const fs::path& path) {
    auto digest = platform::sha256_of_file(path);
    if (!digest.ok())
        return fail("\"{}\" can't be read: {}", path.string(), digest.error().message);
    return digest;
}

void to_json(platform::Json& out, const Stat& stat) {
    out = platform::Json{{"dir", stat.dir}, {"size", stat.size}};
    // The key is left out for folders, for special files and for files above the hash limit, so a
    // reader can't take a missing hash to mean a missing file.
    if (stat.hash)
        out["hash"] = *stat.hash;
}

// Describes what is at the path now, or answers an empty optional when it can't be opened. Only a
// refused link and a failed read of the contents are reported as errors at that stage. Size and
// hash both come from the one descriptor, so they concern the same file even if the name is given
// to another meanwhile.
Result<std::optional<Stat>> stat(const fs::path& root, std::string_view path) {
    auto target = TRY(resolve_target(root, path));
    auto opened_root = TRY(projects::OpenRoot::open(root));
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a pipe; the file
    // type is only known after fstat.
    auto input = open_followed(opened_root, target, O_RDONLY | O_NONBLOCK);
    if (!input.ok() && platform::is_refused_link(input.error()))
        return projects::leads_outside(projects::relative(root, target));
    struct stat info {};
    if (!input.ok() || ::fstat(input->get(), &info) != 0)
        return std::optional<Stat>();
    Stat result;
    result.dir = S_ISDIR(info.st_mode);
    result.size = static_cast<std::uint64_t>(info.st_size);
    // The limit is inclusive: a file of exactly k_stat_hash_limit bytes is still hashed. Pipes and
    // devices are kept out because reading them might not end.
    if (S_ISREG(info.st_mode) && result.size <= k_stat_hash_limit) {
        auto digest = platform::sha256_of_file(input->get());
        if (!digest.ok())
            return fail("\"{}\" can't be read: {}", target.string(), digest.error().message);
        result.hash = std::move(*digest);
    }
    return std::optional<Stat>(std::move(result));
}

// ---- records ------------------------------------------------------------------------------------

Result<Change> read_record(const platform::Json& value, std::type_identity<Change>) {
    const auto fields = TRY(platform::JsonFields::of(value, "Change"));
    // The kind decides which other fields are read. For a write, a missing expected claims that
    // the file is new, and for a delete it claims that the item is a folder; ApplyConflicts checks
    // those claims. A move has to give its expected version.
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

// An absent checkpoint tells the receiver that nothing was written because of conflicts. The
// conflicts key is there even when the list is empty.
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

// The two versions are of different kinds: before is the name of a blob in the checkpoint, such as
// "0", while after is the version text that current gives, a digest or "folder". Unset fields and
// false flags are left out, and read_record for Step has to accept them as missing. Renaming a key
// here makes existing manifests unreadable unless both functions still know the old one.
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
    // The flags are read as defaulted fields because to_json writes them only when they are true.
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

Result<platform::FileDescriptor, platform::SystemError> open_followed(
    const projects::OpenRoot& root, const fs::path& path, int flags) {
    // The first try goes without following links. Only ELOOP leads on to the lookup below; other
    // failures, such as a missing file, go back to the caller unchanged.
    auto opened = root.open(path, flags);
    if (opened.ok() || opened.error().number != ELOOP)
        return opened;
    // A link is followed only to where it leads inside the project, and that place is opened
    // without links in turn.
    std::error_code error;
    auto target = fs::canonical(path, error);
    // The first error is returned rather than the one from canonical, so a caller testing for a
    // refused link sees the link that stopped the open.
    if (error || !projects::inside(root.path(), target))
        return opened.error();
    // There is no third try: if a link is put into the path after canonical has resolved it, this
    // open fails instead of following it.
    return root.open(target, flags);
}

// Answers the version text used for all comparisons: "folder" for a folder, the hex digest for a
// regular file, and nothing for whatever can't be opened or read or is of another type. "folder"
// can't be mistaken for a digest, since it has letters that are not hex digits. Links inside the
// project are followed, so a link has the version of what it leads to.
std::optional<std::string> current(const projects::OpenRoot& root, const fs::path& path) {
    auto input = open_followed(root, path, O_RDONLY | O_NONBLOCK);
    struct stat info {};
    if (!input.ok() || ::fstat(input->get(), &info) != 0)
        return std::nullopt;
    if (S_ISDIR(info.st_mode))
        return "folder";
    if (!S_ISREG(info.st_mode))
        return std::nullopt;
    auto digest = platform::sha256_of_file(input->get());
    if (!digest.ok())
        return std::nullopt;
    return std::move(*digest);
}

namespace {

// O_PATH needs no read permission on the file itself, so an unreadable file still counts as
// existing. A link with a missing target, or one leading out of the project, answers false;
// callers who need to know about the entry itself also ask names_a_link.
bool exists_following_links(const projects::OpenRoot& root, const fs::path& path) {
    return open_followed(root, path, O_PATH).ok();
}

bool names_a_link(const projects::OpenRoot& root, const fs::path& path) {
    auto parent = root.parent_of(path);
    struct stat info {};
    // The entry is examined from its opened parent without following it, so this is true for a
    // dangling link too. A parent that can't be opened gives false.
    return parent.ok() &&
           ::fstatat(parent->folder.get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(info.st_mode);
}

bool is_folder_followed(const projects::OpenRoot& root, const fs::path& path) {
    return open_followed(root, path, O_PATH | O_DIRECTORY).ok();
}

// The sentence for a path of the project that could not be used: a link met on the way is
// a path leading outside.
Error use_failure(const projects::OpenRoot& root, const fs::path& path,
                  const platform::SystemError& error, std::string_view sentence) {
    if (platform::is_refused_link(error))
        return projects::leads_outside(projects::relative(root.path(), path));
    // The sentence is only parsed at run time. It has room for the path first and the reason
    // second, and a third placeholder would make fmt throw.
    return Error(fmt::format(fmt::runtime(sentence), projects::shown(path),
                             platform::describe_errno(error.number)));
}

// Removes the folder at `path` when it is empty, from inside its parent; answers 0 or the errno.
int remove_empty_folder(const projects::OpenRoot& root, const fs::path& path) {
    auto parent = root.parent_of(path);
    if (!parent.ok())
        return parent.error().number;
    // AT_REMOVEDIR fails on a folder that still has entries, so no separate check for emptiness is
    // needed and no file in it can be lost.
    if (::unlinkat(parent->folder.get(), parent->name.c_str(), AT_REMOVEDIR) != 0)
        return errno;
    return 0;
}

// Takes back folders a failed write made, innermost first; one that gained other files stays.
void remove_empty_folders(const projects::OpenRoot& root,
                          const std::vector<fs::path>& outermost_first) {
    for (auto folder = outermost_first.rbegin(); folder != outermost_first.rend(); ++folder)
        (void)remove_empty_folder(root, *folder);
}

// Creates `folder` with its missing parents below the root; answers the folders made,
// outermost first, and the innermost folder opened.
Result<platform::MadeFolders, platform::SystemError> make_folders(const projects::OpenRoot& root,
                                                                  const fs::path& folder) {
    if (!projects::inside(root.path(), folder))
        return platform::SystemError{EXDEV};
    // For the root itself lexically_relative gives ".", which is cleared so that the call below
    // receives an empty path and not a name to create.
    auto below = folder.lexically_relative(root.path());
    if (below == ".")
        below.clear();
    auto made = TRY(platform::create_folders_beneath(root.descriptor(), below));
    // The folders come back relative to the root; callers compute step paths and removals from
    // absolute ones.
    for (auto& path : made.made)
        path = root.path() / path;
    return made;
}

// Four bytes give eight hex digits. As part of a checkpoint id they must stay within the letters
// and digits that Checkpoints::dir accepts.
std::string random_hex8() {
    return platform::hex_encode(platform::random_bytes(4));
}

}  // namespace

// Collects folders whose entries changed, each one once, so that ten files written into the same
// folder cost a single flush of it.
void UnflushedFolders::add(const fs::path& folder) {
    if (std::find(m_folders.begin(), m_folders.end(), folder) == m_folders.end())
        m_folders.push_back(folder);
}

Status UnflushedFolders::flush() {
    // The list is emptied before the first flush. A failure therefore ends the round, and calling
    // flush again does not try the remaining folders.
    for (const auto& folder : std::exchange(m_folders, {})) {
        auto flushed = platform::flush_folder(folder);
        if (!flushed.ok()) {
            return fail("\"{}\" couldn't be written: {}", projects::shown(folder),
                        platform::describe_errno(flushed.error().number));
        }
    }
    return ok();
}

// Writes the bytes under a temporary name in the target's own folder and has them take the
// target's name, creating missing parent folders first. Answers the folders it made, outermost
// first, so that the caller can record them. With a null unflushed the folder is flushed at once;
// otherwise the folder is added to the list, and the caller has to call flush before it relies on
// the new name surviving a crash.
Result<std::vector<fs::path>> write_atomic(const projects::OpenRoot& root, const fs::path& target,
                                           std::string_view bytes, UnflushedFolders* unflushed) {
    fs::path parent = target.parent_path();
    if (parent.empty() || !target.has_filename())
        return Error("No folder to write in.");
    auto made = make_folders(root, parent);
    if (!made.ok()) {
        if (platform::is_refused_link(made.error()))
            return projects::leads_outside(projects::relative(root.path(), target));
        return fail("The folder couldn't be created: {}",
                    platform::describe_errno(made.error().number));
    }
    // For notes.txt this gives a name like .notes.txt.1a2b3c4d.talvoria-tmp. The random part keeps
    // two writes to the same target from sharing a temporary file.
    auto temporary_name = fmt::format(
        ".{}.{}.talvoria-tmp", platform::utf8_lossy(target.filename().string()), random_hex8());
    // Linux has no error for a file that another program holds locked: a rename replaces a file
    // whoever has it open, so every failure here is a plain write failure (EIO included).
    auto written = platform::write_file_atomic_at(
        made->innermost.get(), target.filename().native(),
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        temporary_name, unflushed ? platform::FolderFlush::Later : platform::FolderFlush::Now);
    if (!written.ok()) {
        // The caller gets no list of folders when this fails, so they are taken back here; nobody
        // else would know about them.
        remove_empty_folders(root, made->made);
        return fail("\"{}\" couldn't be written: {}", projects::shown(target),
                    platform::describe_errno(written.error().number));
    }
    if (unflushed)
        unflushed->add(parent);
    return std::move(made->made);
}

Status trash(const projects::OpenRoot& root, const fs::path& path) {
    auto parent = root.parent_of(path);
    if (!parent.ok()) {
        return use_failure(root, path, parent.error(), "\"{}\" couldn't be moved to the Trash: {}");
    }
    auto moved = platform::move_to_trash_at(parent->folder.get(), parent->name, path);
    if (!moved.ok()) {
        return fail("\"{}\" couldn't be moved to the Trash: {}", projects::shown(path),
                    moved.error().message);
    }
    return ok();
}

namespace {

// Gives the file at `path` the permission bits `mode`, through a descriptor of the file itself:
// chmod by name would follow a link put in its place.
int set_mode(const projects::OpenRoot& root, const fs::path& path, std::uint32_t mode) {
    auto file = root.open(path, O_RDONLY | O_NONBLOCK);
    if (!file.ok())
        return file.error().number;
    if (::fchmod(file->get(), static_cast<mode_t>(mode)) != 0)
        return errno;
    return 0;
}

// Renames `from` to `to`, both inside the project, each from inside its own folder.
int rename_inside(const projects::OpenRoot& root, const fs::path& from, const fs::path& to) {
    auto source = root.parent_of(from);
    if (!source.ok())
        return source.error().number;
    auto target = root.parent_of(to);
    if (!target.ok())
        return target.error().number;
    // renameat replaces whatever file has the new name, so callers must have found the place free
    // beforehand. If the source is a link, the link itself moves and not its target.
    if (::renameat(source->folder.get(), source->name.c_str(), target->folder.get(),
                   target->name.c_str()) != 0)
        return errno;
    return 0;
}

// Puts a blob back at `path` under a second name of its contents, renamed into place: no copy and
// no flush of the contents, which are on disk already. Nothing is changed when it can't (the blob
// on another file system, or the folder gone); the caller then writes the bytes.
bool restore_by_link(const projects::OpenRoot& root, const fs::path& blob, const fs::path& path,
                     UnflushedFolders& unflushed) {
    auto parent = root.parent_of(path);
    if (!parent.ok())
        return false;
    auto temporary = fmt::format(".{}.{}.talvoria-tmp",
                                 platform::utf8_lossy(path.filename().string()), random_hex8());
    // linkat never replaces an existing name, whereas a rename does; hence the blob first gets a
    // temporary name in the target folder, which is then renamed over the path.
    if (::linkat(AT_FDCWD, blob.c_str(), parent->folder.get(), temporary.c_str(), 0) != 0)
        return false;
    if (::renameat(parent->folder.get(), temporary.c_str(), parent->folder.get(),
                   parent->name.c_str()) != 0) {
        ::unlinkat(parent->folder.get(), temporary.c_str(), 0);
        return false;
    }
    unflushed.add(path.parent_path());
    return true;
}

// Takes the steps back and answers notes about what the user has to do or know. It does not check
// whether files were changed since; undo does that first, and apply calls it right after its own
// steps.
Result<std::vector<std::string>> restore(const projects::OpenRoot& root,
                                         const std::vector<Step>& steps, const fs::path& blobs) {
    std::vector<std::string> notes;
    UnflushedFolders unflushed;
    // The order has to be backwards. A new file a/n.txt was recorded as folder a, then the file,
    // so the file goes first and a is empty when its turn comes. Likewise, for a file written
    // twice with blobs 0 and 1, blob 1 is put back first and blob 0 last, which leaves the oldest
    // contents.
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        fs::path path = root.path() / step->path;
        if (step->trashed_dir) {
            notes.push_back(fmt::format("Restore the folder {} from the {}.", step->path, "Trash"));
        } else if (step->created_dir) {
            // A folder that is already gone needs no note; only one that is still there after the
            // failed removal gets one.
            if (remove_empty_folder(root, path) != 0 && root.has(path)) {
                notes.push_back(
                    fmt::format("The folder {} was kept: it has other files in it.", step->path));
            }
        } else if (step->moved_from && names_a_link(root, path) &&
                   !names_a_link(root, root.path() / *step->moved_from) &&
                   !exists_following_links(root, root.path() / *step->moved_from)) {
            // Reached only while a link is still at the new place and nothing, not even a dangling
            // link, has the old one, because the rename would replace it.
            fs::path back = root.path() / *step->moved_from;
            if (int error = rename_inside(root, path, back)) {
                return use_failure(root, back, platform::SystemError{error},
                                   "\"{}\" couldn't be written: {}");
            }
        } else if (!step->before) {
            // Also a renamed link whose old place was taken since: it goes to the Trash rather
            // than replace what is there now.
            if (exists_following_links(root, path) || names_a_link(root, path))
                TRY(trash(root, path));
        } else {
            // The link is tried first and needs the parent folder to exist. The fallback through
            // write_atomic also recreates a parent folder that was deleted since.
            if (!restore_by_link(root, blobs / *step->before, path, unflushed)) {
                auto bytes = read_bytes(blobs / *step->before);
                if (!bytes.ok())
                    return fail("The checkpoint is damaged: {}", bytes.error().message);
                TRY(write_atomic(root, path, *bytes, &unflushed));
            }
            // These are the permission bits the file had when its blob was saved. They are set
            // last, since set_mode opens the file by its path and needs it to be in place.
            if (step->mode) {
                if (int error = set_mode(root, path, *step->mode)) {
                    return use_failure(root, path, platform::SystemError{error},
                                       "\"{}\" couldn't be written: {}");
                }
            }
        }
    }
    TRY(unflushed.flush());
    return notes;
}

}  // namespace

Result<std::vector<std::string>> restore(const fs::path& root, const std::vector<Step>& steps,
                                         const fs::path& blobs) {
    auto opened = TRY(projects::OpenRoot::open(root));
    return restore(opened, steps, blobs);
}

// ---- apply --------------------------------------------------------------------------------------

namespace {

// Whether the path names a link, by name: the checks before anything is done.
bool names_a_link_by_name(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Where a delete or a move takes its item from. A link is the link itself, never what it points
// to: deleting a link to a folder must not carry the real folder off to the Trash.
Result<fs::path> resolve_item(const fs::path& root, std::string_view path) {
    auto names = TRY(projects::parts(path));
    fs::path joined = root;
    for (const auto& name : names)
        joined /= name;
    // An empty path goes this way too, so that resolve_target gives the error for it.
    if (names.empty() || !names_a_link_by_name(joined))
        return resolve_target(root, path);
    // resolve_target sees only the parent on the way below, or isn't called for a single name, so
    // a link that is itself named .git has to be caught here.
    for (const auto& name : names) {
        if (platform::equal_ignoring_ascii_case(name, ".git"))
            return Error("Git's own files (.git) aren't changed.");
    }
    // The parent would be the empty path here, which resolve_target refuses.
    if (names.size() == 1)
        return root / names.back();
    std::string parent;
    for (std::size_t index = 0; index + 1 < names.size(); ++index)
        parent += (parent.empty() ? "" : "/") + names[index];
    // Only the folder around the link is resolved. If docs/latest is a link, docs becomes its
    // canonical place and latest is appended untouched, so the result still names the link.
    auto folder = TRY(resolve_target(root, parent));
    return folder / names.back();
}

// The checking pass, called once for each change; it only reads the disk. A conflict is collected
// in found and the pass goes on, while an error status, such as for a path outside the project,
// stops the whole apply.
struct ApplyConflicts {
    const fs::path& root;
    const projects::OpenRoot& opened;
    std::vector<Conflict> found;

    void add(const std::string& path, const char* reason) { found.push_back({path, reason}); }

    Status operator()(const Write& change) {
        if (change.text.size() > k_most_text_bytes) {
            add(change.path, "it is over 2 MB");
            return ok();
        }
        auto version = current(opened, TRY(resolve_target(root, change.path)));
        // The last branch may read *version because the one before it has taken the case of a
        // missing file. A write without expected passes only while nothing with a version is
        // there.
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
        // A folder that already exists is no conflict: the change is then already fulfilled, and
        // ApplySteps records nothing for it.
        if (exists_following_links(opened, target) && !is_folder_followed(opened, target))
            add(change.path, "a file has this name");
        return ok();
    }

    Status operator()(const Move& change) {
        // Source and destination are checked independently, so one move can add two conflicts.
        auto version = current(opened, TRY(resolve_item(root, change.from)));
        if (!version)
            add(change.from, "it was deleted meanwhile");
        else if (*version != change.expected)
            add(change.from, "it changed since the AI read it");
        if (exists_following_links(opened, TRY(resolve_target(root, change.to))))
            add(change.to, "something with this name is already there");
        return ok();
    }

    Status operator()(const Delete& change) {
        auto version = current(opened, TRY(resolve_item(root, change.path)));
        if (!version)
            add(change.path, "it was deleted meanwhile");
        else if (!change.expected && *version != "folder")
            add(change.path, "it is a file now, not a folder");
        else if (change.expected && *version != *change.expected)
            add(change.path, "it changed since the AI read it");
        return ok();
    }
};

// The performing pass. Each effect is pushed to steps as soon as it is done, so that when a later
// change fails, steps holds exactly what restore has to take back. The length of steps also
// numbers the blobs, so its order and its growth matter beyond the manifest.
struct ApplySteps {
    const fs::path& root;
    const projects::OpenRoot& opened;
    const fs::path& blobs;
    std::vector<Step> steps;
    UnflushedFolders unflushed;

    Step step_at(const fs::path& path) {
        Step step;
        step.path = projects::relative(root, path);
        return step;
    }

    // Name and mode are set together or not at all. An empty Blob leads to a step without before,
    // which restore reads as a path that held no file earlier.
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

    // Keeps the regular file at `path` (links followed inside the project) as the next blob.
    Result<Blob> save_blob(const fs::path& path, Afterwards afterwards) {
        auto input = open_followed(opened, path, O_RDONLY | O_NONBLOCK);
        if (!input.ok() && platform::is_refused_link(input.error()))
            return projects::leads_outside(projects::relative(root, path));
        struct stat info {};
        if (!input.ok() || ::fstat(input->get(), &info) != 0 || !S_ISREG(info.st_mode))
            return Blob{};
        // The number of steps so far is a free name because every change that saves a blob pushes
        // at least one step before the next blob is saved. If a first change creates two folders
        // and a file in them, it records three steps, and the next blob is named 3.
        auto name = std::to_string(steps.size());
        // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file
        // type.
        auto mode = static_cast<std::uint32_t>(info.st_mode & 07777);
        // A second name for the same contents costs no copy and no flush. The name is made for
        // the very file that was opened, through its descriptor. Where the checkpoints lie on
        // another file system, or this one has no such names, the blob is a copy.
        auto opened_file = fmt::format("/proc/self/fd/{}", input->get());
        // The entry in /proc is itself a link, so AT_SYMLINK_FOLLOW is needed to name the opened
        // file and not that entry. Whatever makes linkat fail, the copy below takes over.
        if (afterwards == Afterwards::Unreachable &&
            ::linkat(AT_FDCWD, opened_file.c_str(), AT_FDCWD, (blobs / name).c_str(),
                     AT_SYMLINK_FOLLOW) == 0) {
            // Only a directory entry was added, so it is the blobs folder that has to be flushed.
            unflushed.add(blobs);
            return Blob{std::move(name), mode};
        }
        auto copied = platform::copy_file_atomic(input->get(), blobs / name);
        if (!copied.ok())
            return fail("The checkpoint couldn't be saved: {}", copied.error().message);
        return Blob{std::move(name), mode};
    }

    // Must run before the step of the file inside these folders is pushed; restore then meets the
    // file first and the folders, innermost first, after it.
    void created(const std::vector<fs::path>& folders) {
        for (const auto& folder : folders) {
            auto step = step_at(folder);
            step.created_dir = true;
            steps.push_back(std::move(step));
        }
    }

    Status operator()(const Write& change) {
        auto target = TRY(resolve_target(root, change.path));
        // The blob has to be saved before write_atomic gives the name to the new contents;
        // afterwards the old ones could no longer be reached by this path.
        auto before = TRY(save_blob(target, Afterwards::Unreachable));
        created(TRY(write_atomic(opened, target, change.text, &unflushed)));
        auto step = step_at(target);
        step.before = std::move(before.name);
        step.mode = before.mode;
        step.after = hash_bytes(change.text);
        steps.push_back(std::move(step));
        return ok();
    }

    Status operator()(const Folder& change) {
        auto target = TRY(resolve_target(root, change.path));
        // No step is recorded for a folder that was there already, so undo doesn't try to remove
        // it.
        if (is_folder_followed(opened, target))
            return ok();
        auto made = make_folders(opened, target);
        if (!made.ok() && platform::is_refused_link(made.error()))
            return projects::leads_outside(change.path);
        if (!made.ok()) {
            return fail("\"{}\" couldn't be created: {}", change.path,
                        platform::describe_errno(made.error().number));
        }
        created(made->made);
        return ok();
    }

    // A file is moved by writing its contents at the new place and then unlinking the old name.
    // Moving a.txt to b.txt as the first change records b.txt with after set, then a.txt with
    // before "0". Undo goes backwards: it puts a.txt back from blob 0 and then moves b.txt to the
    // Trash.
    Status operator()(const Move& change) {
        auto from = TRY(resolve_item(root, change.from));
        auto to = TRY(resolve_target(root, change.to));
        if (names_a_link(opened, from))
            return move_link(change, from, to);
        auto input = open_followed(opened, from, O_RDONLY | O_NONBLOCK);
        if (!input.ok() && platform::is_refused_link(input.error()))
            return projects::leads_outside(change.from);
        if (!input.ok()) {
            return fail("\"{}\" can't be read: {}", change.from,
                        platform::describe_errno(input.error().number));
        }
        auto bytes = platform::read_whole_file(input->get());
        if (!bytes.ok())
            return fail("\"{}\" can't be read: {}", change.from, bytes.error().message);
        auto before = TRY(save_blob(from, Afterwards::Unreachable));
        created(TRY(write_atomic(opened, to, *bytes, &unflushed)));
        auto arrived = step_at(to);
        arrived.after = hash_bytes(*bytes);
        // Pushed before the mode is set and the source removed, so that a failure in either still
        // has the new file taken back.
        steps.push_back(std::move(arrived));
        // The moved file keeps its permission bits, as a rename would.
        if (before.mode) {
            if (int error = set_mode(opened, to, *before.mode)) {
                return use_failure(opened, to, platform::SystemError{error},
                                   "\"{}\" couldn't be written: {}");
            }
        }
        auto source = opened.parent_of(from);
        if (!source.ok() && platform::is_refused_link(source.error()))
            return projects::leads_outside(change.from);
        // When the parent can't be opened, its error number is stored in errno and the result is
        // -1, so both failures are reported by the same branch below.
        int removed = source.ok() ? ::unlinkat(source->folder.get(), source->name.c_str(), 0)
                                  : (errno = source.error().number, -1);
        if (removed != 0) {
            return fail("\"{}\" couldn't be removed after copying: {}", change.from,
                        platform::describe_errno(errno));
        }
        // This step has no after, which tells undo to expect nothing at the old path.
        auto left = step_at(from);
        left.before = std::move(before.name);
        left.mode = before.mode;
        steps.push_back(std::move(left));
        return ok();
    }

    // A link is renamed, so that it stays a link, and undo renames it back.
    Status move_link(const Move& change, const fs::path& from, const fs::path& to) {
        auto made = make_folders(opened, to.parent_path());
        if (!made.ok() && platform::is_refused_link(made.error()))
            return projects::leads_outside(change.to);
        if (!made.ok()) {
            return fail("\"{}\" couldn't be created: {}", change.to,
                        platform::describe_errno(made.error().number));
        }
        // Recorded before the rename, so that a failed rename still has the new folders removed by
        // restore.
        created(made->made);
        if (int error = rename_inside(opened, from, to)) {
            return use_failure(opened, to, platform::SystemError{error},
                               "\"{}\" couldn't be written: {}");
        }
        auto arrived = step_at(to);
        // Read at the new place, because a relative link may lead somewhere else from there. undo
        // reads the version the same way, and a link that leads to nothing has no after and still
        // matches.
        arrived.after = current(opened, to);
        arrived.moved_from = projects::relative(root, from);
        steps.push_back(std::move(arrived));
        return ok();
    }

    Status operator()(const Delete& change) {
        auto target = TRY(resolve_item(root, change.path));
        // Links and folders go to the Trash whole and without a blob, so restore can only answer
        // with a note asking the user to bring them back.
        if (names_a_link(opened, target) || is_folder_followed(opened, target)) {
            TRY(trash(opened, target));
            auto step = step_at(target);
            step.trashed_dir = true;
            steps.push_back(std::move(step));
            return ok();
        }
        // The blob must be saved while the file still has its path, thus before it goes to the
        // Trash.
        auto before = TRY(save_blob(target, Afterwards::Trashed));
        TRY(trash(opened, target));
        auto step = step_at(target);
        step.before = std::move(before.name);
        step.mode = before.mode;
        steps.push_back(std::move(step));
        return ok();
    }
};

std::string new_checkpoint_id() {
    auto milliseconds = std::max<std::int64_t>(platform::system_clock().now_ms(), 0);
    // The padding to 13 digits makes ids sort by time as plain text, which prune depends on: 5 ms
    // becomes 0000000000005 followed by a dash and the random part. The clamp to 0 above keeps a
    // minus sign from breaking that order.
    return fmt::format("{:013}-{}", milliseconds, random_hex8());
}

void remove_checkpoint_folder(const fs::path& folder) {
    std::error_code error;
    // A checkpoint folder that can't be removed only costs space; pruning tries again later.
    fs::remove_all(folder, error);
}

}  // namespace

// Has three outcomes: an error, a list of conflicts without a checkpoint, or the id of a new
// checkpoint. Conflicts are an ordinary result, and in that case no change was performed and no
// checkpoint folder was made.
Result<Applied> apply(const fs::path& root, const fs::path& checkpoints,
                      const std::vector<Change>& changes) {
    if (changes.empty())
        return Error("There are no changes to apply.");
    if (changes.size() > k_most_changes) {
        return fail("{} changes is more than can be reviewed at once ({}).", changes.size(),
                    k_most_changes);
    }
    auto opened = TRY(projects::OpenRoot::open(root));
    ApplyConflicts conflicts{root, opened, {}};
    // The changes are all checked against the disk as it is now, not as earlier changes of the set
    // will leave it. A move to b.txt followed by a write to b.txt that gives an expected version
    // is reported as deleted meanwhile, since b.txt isn't there yet.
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

    // The member blobs is a reference to the temporary path made here. The braces of this
    // aggregate initialization extend its life to that of performed; with parentheses, or after
    // adding a constructor to ApplySteps, the reference would dangle.
    ApplySteps performed{root, opened, folder / "blobs", {}, {}};
    // TRY returns from the function around it. Inside this lambda it ends only the lambda, so that
    // a failure reaches the rollback below instead of leaving apply at once.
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
        (void)restore(opened, performed.steps, folder / "blobs");
        remove_checkpoint_folder(folder);
        return fail("{} Nothing was changed.", done.error().message);
    }

    // undo starts from this file, so the folder becomes a usable checkpoint only now. It comes
    // after the flush in perform, and a failure here no longer rolls the changes back.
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

// Accepts only ASCII letters and digits plus the characters of extra, and refuses empty text.
// Without slash and dot, the text can only be one plain name below the folder it is appended to,
// never ".." or a longer path.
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
    // The dash is allowed because new_checkpoint_id puts one between the time and the random
    // digits.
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
        // The overload with an error code keeps an entry that vanishes during the listing from
        // throwing; it is simply not counted.
        if (entry.is_directory(kind_error))
            names.push_back(entry.path().filename().string());
    }
    // This return also protects the subtraction below, which is unsigned and would wrap round to a
    // huge number with fewer names than are kept.
    if (names.size() <= k_kept_checkpoints)
        return;
    // Ascending order puts the oldest ids first. If three were kept and there were five, the
    // folders at index 0 and 1 would go.
    std::sort(names.begin(), names.end());
    for (std::size_t index = 0; index < names.size() - k_kept_checkpoints; ++index)
        remove_checkpoint_folder(m_folder / names[index]);
}

// Compares the disk with what the steps left before changing anything. With conflicts and without
// force it answers done as false and leaves everything as it is; with force it goes on, and the
// conflicts are still returned, so the caller can tell what was overridden. A manifest already
// marked as undone is refused in either case.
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

    auto opened = TRY(projects::OpenRoot::open(root));
    std::vector<Conflict> conflicts;
    for (const auto& step : manifest->steps) {
        // Folder steps carry no version to compare. restore deals with them itself, by keeping a
        // folder that is not empty or by leaving a note.
        if (step.created_dir || step.trashed_dir)
            continue;
        auto version = current(opened, root / step.path);
        // A step without after expects nothing at its path, as with a deleted file or the old
        // place of a moved one; finding something there is a conflict.
        if (!step.after && version)
            conflicts.push_back({step.path, "a file with this name was created since"});
        else if (step.after && !version)
            conflicts.push_back({step.path, "it was deleted since"});
        else if (step.after && *version != *step.after)
            conflicts.push_back({step.path, "it changed since the changes were applied"});
        // Both questions are needed: a dangling link at the old place is seen only by
        // names_a_link, an ordinary file or folder only by the other.
        if (step.moved_from && (names_a_link(opened, root / *step.moved_from) ||
                                exists_following_links(opened, root / *step.moved_from)))
            conflicts.push_back({*step.moved_from, "a file with this name was created since"});
    }
    if (!conflicts.empty() && !force)
        return Undone{false, std::move(conflicts), {}};

    auto notes = TRY(restore(opened, manifest->steps, checkpoint / "blobs"));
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
    // Runs after apply, so that the checkpoint just made is counted among the newest ones, and
    // runs when apply failed too.
    checkpoints.prune();
    return applied;
}

Result<Undone> project_undo(const fs::path& root, const fs::path& checkpoint, bool force) {
    return undo(root, checkpoint, force);
}

// Gives the mutex of a project, made on first use; it is not locked yet, that is up to the caller.
// The reference is used after m_locks has been released, which works because the mutex lives
// behind a unique_ptr and stays in place when other projects are added. Removing an entry while
// someone holds the reference would break that.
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
