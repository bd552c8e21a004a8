/*
 * Reports changes in project folders to the page, using inotify. project_watch() finds the
 * project's root, starts a Watch and enters it in the Watchers table. The Watch puts watches on
 * the root and the folders below it, then leaves them to its own thread, which turns notifications
 * into paths, gathers them into a batch, lets sort() drop the unwanted ones and emits the rest.
 * Destroying a Watch wakes that thread through an eventfd and joins it, so the table's functions
 * let go of one only after leaving the lock.
 */
#include "projects/project_watch.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/clock.hpp"
#include "platform/deleter.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"
#include "projects/projects.hpp"
#include "shell/app_handle.hpp"

namespace talvoria::project_watch {

namespace {

// The quiet time joins a burst of writes into one report; the upper bound keeps steady activity,
// such as a long build, from putting the report off without end.
constexpr auto k_quiet = std::chrono::milliseconds(300);
constexpr auto k_longest_batch = std::chrono::milliseconds(2000);

// IN_MOVED_TO catches programs that save by renaming a temporary file over the old one. IN_ONLYDIR
// and IN_DONT_FOLLOW are conditions, not events: adding the watch fails if the path is not a
// folder or is itself a symbolic link.
constexpr std::uint32_t k_folder_events = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB |
                                          IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                          IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// inotify_add_watch reports its watch limit as ENOSPC, whose usual text speaks of a full disk, so
// the limit gets words of its own.
std::string watch_error(int number) {
    if (number == ENOSPC)
        return "the system's limit of watched folders is reached (fs.inotify.max_user_watches)";
    if (number == EMFILE)
        return "the system's limit of folder watchers is reached (fs.inotify.max_user_instances)";
    return platform::describe_errno(number);
}

// Splits at "/" and skips empty names: "a//b/" gives "a" and "b", and "" gives no names. The views
// point into the text behind `relative`, which must outlive them.
std::vector<std::string_view> names_of(std::string_view relative) {
    std::vector<std::string_view> names;
    std::size_t start = 0;
    while (start <= relative.size()) {
        auto end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        if (end > start)
            names.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// Heavy folders get no watch of their own, and of git's folder only the folder itself (for HEAD)
// and its refs, whose changes tell of commits and branch switches.
bool gets_watch(std::string_view relative) {
    // Git's folder is tested first because ".git" is itself a heavy name: ".git" and
    // ".git/refs/heads" get a watch, ".git/objects" does not. A ".git" deeper down falls to the
    // heavy test and gets none.
    auto names = names_of(relative);
    if (!names.empty() && names.front() == ".git")
        return names.size() == 1 || names[1] == "refs";
    return std::none_of(names.begin(), names.end(),
                        [](std::string_view name) { return projects::is_heavy(name); });
}

bool is_folder_entry(const fs::path& folder, const dirent& item) {
    if (item.d_type == DT_DIR)
        return true;
    // Some file systems leave the type unknown; only then is the extra lstat needed. It does not
    // follow links, so a link to a folder is not taken for a folder.
    if (item.d_type != DT_UNKNOWN)
        return false;
    struct stat info {};
    return ::lstat((folder / item.d_name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether the matcher ignores the path: its own verdict when a pattern matches it, otherwise
// that of its nearest parent folder that a pattern matches.
bool ignored(const walker::Matcher& matcher, std::string_view relative, const fs::path& path) {
    if (matcher.empty())
        return false;
    // With an error code the test does not throw for a path that has just been deleted; such a
    // path counts as a file.
    std::error_code error;
    bool folder = fs::is_directory(path, error);
    std::string_view tested = relative;
    while (true) {
        // With the pattern "logs/", the file "logs/a/b.txt" is tested as itself, then as the
        // folder "logs/a", then as the folder "logs", where the pattern matches. The first verdict
        // found going upwards decides, so a nearer exception wins over an ignored parent.
        auto verdict = matcher.matched(tested, folder);
        if (verdict != walker::Verdict::None)
            return verdict == walker::Verdict::Ignore;
        auto slash = tested.rfind('/');
        if (slash == std::string_view::npos)
            return false;
        tested = tested.substr(0, slash);
        folder = true;
    }
}

// An interrupted wait counts as TimedOut, and a failed one as Closed, so that the thread ends
// instead of spinning on the error.
enum class Woken { Notified, TimedOut, Closed };

}  // namespace

// The thread keeps a raw pointer to its Watch, so the object stays at one address and is handed
// around by unique_ptr. The app handle is held by reference and must outlive it.
class Watch {
public:
    // Only a failure on the root is an error; folders below that can't be watched are passed over.
    // The thread starts last, so m_folders is filled without a lock. On an early return the
    // half-built Watch cleans up after itself.
    static Result<std::unique_ptr<Watch>> start(shell::AppHandle& app, const fs::path& root,
                                                const std::string& id) {
        platform::FileDescriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (!inotify.valid())
            return fail("The folder can't be watched: {}", watch_error(errno));
        platform::FileDescriptor stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        if (!stop.valid())
            return fail("The folder can't be watched: {}", watch_error(errno));
        std::unique_ptr<Watch> watch(new Watch(app, root, id, std::move(inotify), std::move(stop)));
        int root_watch = ::inotify_add_watch(watch->m_inotify.get(), root.c_str(), k_folder_events);
        if (root_watch < 0)
            return fail("The folder can't be watched: {}", watch_error(errno));
        watch->m_folders.emplace(root_watch, root);
        watch->add_below(root, nullptr);
        try {
            watch->m_thread = platform::start_thread([raw = watch.get()] { raw->run(); });
        } catch (const std::system_error& error) {
            return fail("The folder can't be watched: {}", error.what());
        }
        return watch;
    }

    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Closes the stream of notifications; the thread reports the batch in hand and ends.
    ~Watch() {
        std::uint64_t one = 1;
        // The counter can't overflow from one write, and a failed write leaves nothing to undo.
        [[maybe_unused]] auto written = ::write(m_stop.get(), &one, sizeof one);
        // Joined here, before any member is destroyed, because the thread still uses the
        // descriptors and m_folders. It is not joinable when start() failed before the thread
        // began.
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    Watch(shell::AppHandle& app, fs::path root, std::string id, platform::FileDescriptor inotify,
          platform::FileDescriptor stop)
        : m_app(app),
          m_root(std::move(root)),
          m_id(std::move(id)),
          m_inotify(std::move(inotify)),
          m_stop(std::move(stop)) {}

    // Adds watches for the folders below `top` (watched already). With `found`, every entry met
    // is added to it: what a new folder held before its watch began changed unseen.
    void add_below(const fs::path& top, std::vector<fs::path>* found) {
        // Folders still to be listed wait on this stack. Each one is watched before it is listed,
        // so an entry created meanwhile is either met here or notified; one that is both is
        // reported once, since sort() drops repeats.
        std::vector<fs::path> folders{top};
        while (!folders.empty()) {
            fs::path folder = std::move(folders.back());
            folders.pop_back();
            platform::Owned<DIR, ::closedir> handle(::opendir(folder.c_str()));
            if (!handle)
                continue;
            while (const dirent* item = ::readdir(handle.get())) {
                std::string_view name = item->d_name;
                if (name == "." || name == "..")
                    continue;
                fs::path path = folder / name;
                // Added before the folder test, so that files and unwatched folders are reported
                // too; sort() filters them later.
                if (found)
                    found->push_back(path);
                if (!is_folder_entry(folder, *item) ||
                    !gets_watch(projects::relative(m_root, path)))
                    continue;
                // A folder that can't be watched (the limit is reached, it went away) is passed
                // over with everything below it.
                int added = ::inotify_add_watch(m_inotify.get(), path.c_str(), k_folder_events);
                if (added < 0)
                    continue;
                // inotify answers the same descriptor for a folder it already watches. After a
                // rename inside the project the old entry must therefore take the new path, which
                // a plain emplace would not do.
                m_folders.insert_or_assign(added, path);
                folders.push_back(std::move(path));
            }
        }
    }

    // Waits for notifications or the stop signal; a timeout of -1 waits without limit.
    Woken wait(int timeout_ms) {
        std::array<pollfd, 2> waited{{{m_inotify.get(), POLLIN, 0}, {m_stop.get(), POLLIN, 0}}};
        int ready = ::poll(waited.data(), waited.size(), timeout_ms);
        if (ready < 0 && errno == EINTR)
            return Woken::TimedOut;
        // The stop signal is looked at first, so closing wins when both descriptors are ready.
        if (ready < 0 || waited[1].revents != 0)
            return Woken::Closed;
        if (ready == 0)
            return Woken::TimedOut;
        return Woken::Notified;
    }

    // Takes every notification that is waiting and adds its path to `paths`.
    void read_notifications(std::vector<fs::path>& paths) {
        alignas(inotify_event) std::array<char, 64 * 1024> buffer;
        while (true) {
            // The descriptor is non-blocking: once the queue is empty, read fails and the loop
            // ends.
            auto length = ::read(m_inotify.get(), buffer.data(), buffer.size());
            if (length <= 0)
                return;
            std::size_t offset = 0;
            while (offset < static_cast<std::size_t>(length)) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
                // Records vary in length, as `len` counts the name with its padding. The offset
                // moves on before any `continue`, or a skipped record would be read again for
                // ever.
                offset += sizeof(inotify_event) + event->len;
                // An overflow is an error notification: its changes are lost whatever is done.
                if (event->mask & IN_Q_OVERFLOW)
                    continue;
                auto folder = m_folders.find(event->wd);
                if (folder == m_folders.end())
                    continue;
                // The system's last word on a watch, sent for instance after its folder was
                // deleted. The entry must go, as nothing more will come for that descriptor.
                if (event->mask & IN_IGNORED) {
                    m_folders.erase(folder);
                    continue;
                }
                fs::path path = folder->second;
                // A notification without a name is about the watched folder itself, so the
                // folder's path stands alone.
                if (event->len > 0 && event->name[0] != '\0')
                    path /= event->name;
                paths.push_back(path);
                bool new_folder =
                    (event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO));
                if (new_folder && gets_watch(projects::relative(m_root, path))) {
                    // The watch comes before the listing. What was put into the folder before the
                    // watch began sends no notification, so add_below() adds those entries to
                    // `paths`.
                    int added = ::inotify_add_watch(m_inotify.get(), path.c_str(), k_folder_events);
                    if (added >= 0) {
                        m_folders.insert_or_assign(added, path);
                        add_below(path, &paths);
                    }
                }
            }
        }
    }

    // The thread's loop: it sleeps until something changes, gathers one batch, reports it and
    // sleeps again. When closed while idle it returns at once; when closed during a batch it
    // reports that batch first.
    void run() {
        auto matcher = gitignore(m_root);
        auto& clock = platform::system_clock();
        bool closed = false;
        while (!closed) {
            Woken woken = wait(-1);
            if (woken == Woken::Closed)
                return;
            if (woken != Woken::Notified)
                continue;
            std::vector<fs::path> paths;
            read_notifications(paths);
            auto first = clock.steady_now();
            while (true) {
                auto left = k_longest_batch - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  clock.steady_now() - first);
                if (left.count() <= 0)
                    break;
                // Waits for the quiet time or for what is left of the longest batch, whichever is
                // shorter: 1,850 ms after the first read, min(150, 300) gives 150 ms.
                woken = wait(static_cast<int>(std::min(left, k_quiet).count()));
                if (woken == Woken::TimedOut)
                    break;
                // Read before the stop signal is acted on, so that changes already queued still
                // get into the last batch.
                read_notifications(paths);
                if (woken == Woken::Closed) {
                    closed = true;
                    break;
                }
            }
            bool gitignore_changed =
                std::any_of(paths.begin(), paths.end(),
                            [](const fs::path& path) { return path.filename() == ".gitignore"; });
            // Reloaded before sorting, so this batch is already judged by the new patterns.
            if (gitignore_changed)
                matcher = gitignore(m_root);
            auto sorted = sort(m_root, matcher, paths);
            // Nothing is emitted for a batch that held only ignored changes.
            if (sorted.paths.empty() && !sorted.git)
                continue;
            FilesChanged changed{m_id, std::move(sorted.paths), false, sorted.git};
            // Counted before the list is cut: 51 paths give `more` and the first 50 in byte order,
            // while exactly 50 leave it false.
            changed.more = changed.paths.size() > k_most_paths;
            if (changed.more)
                changed.paths.resize(k_most_paths);
            m_app.emit("project-files-changed", platform::Json(changed));
        }
    }

    shell::AppHandle& m_app;
    fs::path m_root;
    std::string m_id;
    platform::FileDescriptor m_inotify;
    platform::FileDescriptor m_stop;
    // The watched folders by watch descriptor: filled before the thread starts, then the
    // thread's alone.
    std::unordered_map<int, fs::path> m_folders;
    std::thread m_thread;
};

void to_json(platform::Json& out, const FilesChanged& changed) {
    out = platform::Json::object();
    out["id"] = changed.id;
    out["paths"] = changed.paths;
    out["more"] = changed.more;
    out["git"] = changed.git;
}

walker::Matcher gitignore(const fs::path& root) {
    return walker::Matcher::from_file(root / ".gitignore");
}

Sorted sort(const fs::path& root, const walker::Matcher& matcher,
            const std::vector<fs::path>& paths) {
    // The set both drops repeats, which are common since one save can send several notifications,
    // and puts the paths in byte order.
    std::set<std::string> kept;
    Sorted sorted;
    for (const auto& path : paths) {
        if (!projects::inside(root, path))
            continue;
        auto relative = projects::relative(root, path);
        if (relative.empty())
            continue;
        auto names = names_of(relative);
        // Git's own paths are never listed, they only set the flag: ".git/HEAD" and
        // ".git/refs/heads/main" do, ".git/index" does not. front() is valid because `relative` is
        // not empty here.
        if (names.front() == ".git") {
            if ((names.size() == 2 && names[1] == "HEAD") ||
                (names.size() >= 2 && names[1] == "refs"))
                sorted.git = true;
            continue;
        }
        if (std::any_of(names.begin(), names.end(),
                        [](std::string_view name) { return projects::is_heavy(name); }))
            continue;
        // Tested last because it may ask the disk about the path.
        if (ignored(matcher, relative, path))
            continue;
        kept.insert(std::move(relative));
    }
    sorted.paths.assign(kept.begin(), kept.end());
    return sorted;
}

// Defined here because the header only declares Watch, and destroying its unique_ptr needs the
// whole class. Destroying the table ends each watch and waits for its thread.
Watchers::Watchers() = default;
Watchers::~Watchers() = default;

void Watchers::stop(std::string_view id) {
    // Taken out under the lock, ended outside it: ending waits for the thread's last batch.
    std::unique_ptr<Watch> ended;
    m_entries.with([&](std::vector<Entry>& entries) {
        auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const Entry& entry) { return entry.id == id; });
        if (found == entries.end())
            return;
        ended = std::move(found->watch);
        entries.erase(found);
    });
}

std::vector<std::string> Watchers::ids() {
    return m_entries.with([](std::vector<Entry>& entries) {
        std::vector<std::string> ids;
        for (const auto& entry : entries)
            ids.push_back(entry.id);
        return ids;
    });
}

// Starting a watch lists the whole folder tree, so it happens outside the lock. The table is
// therefore checked twice: first to spare the work, then again because another call may have added
// the same project meanwhile.
Status project_watch(shell::AppHandle& app, store::Db& db, Watchers& watchers,
                     const std::string& id) {
    auto watched = [&](const std::vector<Watchers::Entry>& entries) {
        return std::any_of(entries.begin(), entries.end(),
                           [&](const Watchers::Entry& entry) { return entry.id == id; });
    };
    if (watchers.m_entries.with(
            [&](std::vector<Watchers::Entry>& entries) { return watched(entries); }))
        return {};
    auto root = TRY(projects::root_of(db, id));
    auto watch = TRY(Watch::start(app, root, id));
    std::unique_ptr<Watch> ended;
    watchers.m_entries.with([&](std::vector<Watchers::Entry>& entries) {
        // The other call's watch stays, and the one just started ends when `ended` goes out of
        // scope, after the lock is released.
        if (watched(entries)) {
            ended = std::move(watch);
            return;
        }
        entries.push_back({id, std::move(watch)});
        // A ninth project pushes out the oldest, which stands at the front because new entries go
        // to the end.
        if (entries.size() > k_most_watched) {
            ended = std::move(entries.front().watch);
            entries.erase(entries.begin());
        }
    });
    return {};
}

}  // namespace talvoria::project_watch
