#pragma once

// Watching project folders, so that the page hears of files that change on disk outside the
// assistant (another editor, a build, a git checkout).
//
// Each watched project has one thread that gathers the system's notifications into short batches
// (a batch closes 300 ms after its last notification and at most 2 s after its first), drops what
// the project does not care about (git's own folder except the branch pointers, heavy folders,
// paths that the root ".gitignore" ignores) and emits "project-files-changed" to the page. At most
// 8 projects are watched at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "projects/walker.hpp"

namespace talvoria::shell {
class AppHandle;
}
namespace talvoria::store {
class Db;
}

namespace talvoria::project_watch {

namespace fs = std::filesystem;

inline constexpr std::size_t k_most_watched = 8;
inline constexpr std::size_t k_most_paths = 50;

// The payload of the event "project-files-changed".
struct FilesChanged {
    std::string id;
    std::vector<std::string> paths;  // relative to the project folder, in byte order
    bool more = false;               // more paths changed than `paths` holds
    bool git = false;                // the repository's current branch or its refs changed
};
void to_json(platform::Json& out, const FilesChanged& changed);

// The matcher of the project folder's own ".gitignore" alone; a missing or unreadable file gives
// one that ignores nothing.
walker::Matcher gitignore(const fs::path& root);

struct Sorted {
    std::vector<std::string> paths;  // relative, without repeats, in byte order
    bool git = false;
};

// Keeps the changed paths (absolute) that the project cares about and tells whether the
// repository's HEAD or refs were among them.
Sorted sort(const fs::path& root, const walker::Matcher& matcher,
            const std::vector<fs::path>& paths);

// The system's watch of one project folder with the thread that reports it.
class Watch;

// The watched projects, oldest first.
class Watchers {
public:
    Watchers();
    ~Watchers();
    Watchers(const Watchers&) = delete;
    Watchers& operator=(const Watchers&) = delete;

    // Ends the project's watch, after the batch in hand is reported; an unwatched id is no error.
    void stop(std::string_view id);

    // The ids of the watched projects, oldest first.
    std::vector<std::string> ids();

    struct Entry {
        std::string id;
        std::unique_ptr<Watch> watch;
    };

private:
    friend Status project_watch(shell::AppHandle& app, store::Db& db, Watchers& watchers,
                                const std::string& id);
    platform::Guarded<std::vector<Entry>, platform::AfterFailure::GoOn> m_entries;
};

// Starts watching the project, unless it is watched already.
Status project_watch(shell::AppHandle& app, store::Db& db, Watchers& watchers,
                     const std::string& id);

}  // namespace talvoria::project_watch
