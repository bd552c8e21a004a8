#include "projects/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>

#include <re2/re2.h>

#include "platform/beneath.hpp"
#include "platform/deleter.hpp"
#include "platform/fs.hpp"
#include "platform/regular_file.hpp"
#include "platform/threads.hpp"

namespace talvoria::walker {

namespace {

// How a pattern is tested: most patterns in real ignore files are a plain name or "*.ext", which
// need no expression.
enum class PatternForm { Literal, Suffix, Glob };

bool is_glob_character(char character) {
    return character == '*' || character == '?' || character == '[' || character == '\\';
}

// The bracket expression that starts at `pattern[start]` ("["), as a character class of the
// expression engine, and the index just past its "]". Nothing when the bracket is never closed:
// the "[" is then an ordinary character.
std::optional<std::pair<std::string, std::size_t>> bracket_class(std::string_view pattern,
                                                                 std::size_t start) {
    std::size_t index = start + 1;
    bool negated = false;
    if (index < pattern.size() && (pattern[index] == '!' || pattern[index] == '^')) {
        negated = true;
        ++index;
    }
    std::string members;
    bool first = true;
    while (index < pattern.size()) {
        char character = pattern[index];
        if (character == ']' && !first) {
            // A bracket never matches "/" in a path pattern.
            std::string text = negated ? "[^/" + members + "]" : "[" + members + "]";
            return std::make_pair(std::move(text), index + 1);
        }
        first = false;
        if (character == '[' && index + 1 < pattern.size() && pattern[index + 1] == ':') {
            auto close = pattern.find(":]", index + 2);
            if (close == std::string_view::npos)
                return std::nullopt;
            members += pattern.substr(index, close + 2 - index);
            index = close + 2;
            continue;
        }
        if (character == '\\' && index + 1 < pattern.size()) {
            ++index;
            character = pattern[index];
        }
        if (character == '-' && !members.empty() && index + 1 < pattern.size() &&
            pattern[index + 1] != ']') {
            members += '-';
        } else if (character == '\\' || character == ']' || character == '[' || character == '^' ||
                   character == '-') {
            members += '\\';
            members += character;
        } else if (character != '/') {
            members += character;
        }
        ++index;
    }
    return std::nullopt;
}

// The expression of a glob in git's path syntax: "*" and "?" stay inside one name, "**/" stands
// for any number of folders, a trailing "/**" for everything below, and "\" makes the next
// character plain.
std::string glob_expression(std::string_view pattern) {
    std::string expression;
    std::size_t index = 0;
    while (index < pattern.size()) {
        char character = pattern[index];
        if (character == '*') {
            std::size_t stars = 0;
            while (index + stars < pattern.size() && pattern[index + stars] == '*')
                ++stars;
            bool after_slash = index == 0 || pattern[index - 1] == '/';
            std::size_t next = index + stars;
            if (stars >= 2 && after_slash && next == pattern.size()) {
                expression += ".*";
                index = next;
            } else if (stars >= 2 && after_slash && pattern[next] == '/') {
                expression += "(?:.*/)?";
                index = next + 1;
            } else {
                expression += "[^/]*";
                index = next;
            }
            continue;
        }
        if (character == '?') {
            expression += "[^/]";
            ++index;
            continue;
        }
        if (character == '[') {
            if (auto bracket = bracket_class(pattern, index)) {
                expression += bracket->first;
                index = bracket->second;
                continue;
            }
        }
        if (character == '\\' && index + 1 < pattern.size()) {
            ++index;
            character = pattern[index];
        }
        expression += RE2::QuoteMeta(std::string_view(&character, 1));
        ++index;
    }
    return expression;
}

// The pattern without its escapes, for a pattern that has no glob characters besides them.
std::string glob_unescaped(std::string_view pattern) {
    std::string text;
    for (std::size_t index = 0; index < pattern.size(); ++index) {
        if (pattern[index] == '\\' && index + 1 < pattern.size())
            ++index;
        text += pattern[index];
    }
    return text;
}

bool has_unescaped_glob(std::string_view pattern) {
    for (std::size_t index = 0; index < pattern.size(); ++index) {
        if (pattern[index] == '\\') {
            ++index;
            continue;
        }
        if (is_glob_character(pattern[index]))
            return true;
    }
    return false;
}

// The line without the spaces at its end, except one that a backslash keeps.
std::string_view without_trailing_spaces(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && line[end - 1] == ' ') {
        std::size_t backslashes = 0;
        while (backslashes < end - 1 && line[end - 2 - backslashes] == '\\')
            ++backslashes;
        if (backslashes % 2 == 1)
            break;
        --end;
    }
    return line.substr(0, end);
}

std::string_view last_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct Matcher::Pattern {
    bool negated = false;
    bool folder_only = false;
    // A pattern with a "/" before its end is matched against the whole relative path; any other
    // against the entry's name alone, at any depth.
    bool whole_path = false;
    PatternForm form = PatternForm::Literal;
    std::string text;
    std::unique_ptr<RE2> glob;

    bool matches(std::string_view path) const {
        std::string_view subject = whole_path ? path : last_name(path);
        switch (form) {
            case PatternForm::Literal:
                return subject == text;
            case PatternForm::Suffix:
                return subject.size() >= text.size() &&
                       subject.substr(subject.size() - text.size()) == text;
            case PatternForm::Glob:
                return RE2::FullMatch(subject, *glob);
        }
        return false;
    }
};

Matcher::Matcher() = default;
Matcher::~Matcher() = default;
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;

bool Matcher::empty() const {
    return m_patterns.empty();
}

Matcher Matcher::from_text(std::string_view text) {
    Matcher matcher;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;

        if (line.empty() || line.front() == '#')
            continue;
        line = without_trailing_spaces(line);
        Pattern pattern;
        if (!line.empty() && line.front() == '!') {
            pattern.negated = true;
            line.remove_prefix(1);
        }
        if (!line.empty() && line.back() == '/') {
            pattern.folder_only = true;
            line.remove_suffix(1);
        }
        pattern.whole_path = line.find('/') != std::string_view::npos;
        if (!line.empty() && line.front() == '/')
            line.remove_prefix(1);
        if (line.empty())
            continue;

        if (!has_unescaped_glob(line)) {
            pattern.form = PatternForm::Literal;
            pattern.text = glob_unescaped(line);
        } else if (!pattern.whole_path && line.front() == '*' &&
                   !has_unescaped_glob(line.substr(1)) && line.find('\\') == std::string::npos) {
            pattern.form = PatternForm::Suffix;
            pattern.text = std::string(line.substr(1));
        } else {
            RE2::Options options;
            options.set_encoding(RE2::Options::EncodingLatin1);
            options.set_dot_nl(true);
            options.set_log_errors(false);
            pattern.form = PatternForm::Glob;
            pattern.glob = std::make_unique<RE2>(glob_expression(line), options);
            // A pattern the engine can't take is one that git would never match either.
            if (!pattern.glob->ok())
                continue;
        }
        matcher.m_patterns.push_back(std::move(pattern));
    }
    return matcher;
}

Matcher Matcher::from_file(const fs::path& file) {
    // No real ignore file comes near this; a larger one, or a named pipe or device in its
    // place, counts as none rather than holding the walk.
    constexpr std::uint64_t k_largest_ignore_file = 100 * 1024 * 1024;
    auto text = platform::read_regular_file(file, k_largest_ignore_file);
    if (!text)
        return Matcher();
    return from_text(*text);
}

Verdict Matcher::matched(std::string_view path, bool folder) const {
    for (auto pattern = m_patterns.rbegin(); pattern != m_patterns.rend(); ++pattern) {
        if (pattern->folder_only && !folder)
            continue;
        if (pattern->matches(path))
            return pattern->negated ? Verdict::Keep : Verdict::Ignore;
    }
    return Verdict::None;
}

namespace {

// The ignore files of one folder on the way from the file-system root to an entry.
struct IgnoreLevel {
    std::string folder;
    Matcher ignore;
    Matcher gitignore;
    Matcher exclude;
    bool has_git = false;
};

struct NamedEntry {
    std::string name;
    Kind kind;
};

constexpr int k_folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

Kind kind_of(const struct stat& info) {
    if (S_ISDIR(info.st_mode))
        return Kind::Folder;
    if (S_ISREG(info.st_mode))
        return Kind::File;
    if (S_ISLNK(info.st_mode))
        return Kind::Link;
    return Kind::Other;
}

Kind walked_kind(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return Kind::Other;
    return kind_of(info);
}

Kind walked_kind_at(int folder, const char* name) {
    struct stat info {};
    if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return Kind::Other;
    return kind_of(info);
}

// The entries of the folder open as `folder`, in the byte order of their names; none when it
// can't be read.
std::vector<NamedEntry> sorted_entries(int folder) {
    std::vector<NamedEntry> entries;
    if (folder < 0)
        return entries;
    // The listing gets a descriptor of its own, which closing it closes.
    int listed = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listed < 0)
        return entries;
    platform::Owned<DIR, ::closedir> handle(::fdopendir(listed));
    if (!handle) {
        ::close(listed);
        return entries;
    }
    while (const dirent* item = ::readdir(handle.get())) {
        std::string_view name = item->d_name;
        if (name == "." || name == "..")
            continue;
        Kind kind;
        switch (item->d_type) {
            case DT_DIR:
                kind = Kind::Folder;
                break;
            case DT_REG:
                kind = Kind::File;
                break;
            case DT_LNK:
                kind = Kind::Link;
                break;
            case DT_UNKNOWN:
                kind = walked_kind_at(folder, item->d_name);
                break;
            default:
                kind = Kind::Other;
                break;
        }
        entries.push_back({std::string(name), kind});
    }
    std::sort(entries.begin(), entries.end(), [](const NamedEntry& left, const NamedEntry& right) {
        return left.name < right.name;
    });
    return entries;
}

bool lists_entry(const std::vector<NamedEntry>& entries, std::string_view name, Kind kind) {
    auto found = std::lower_bound(
        entries.begin(), entries.end(), name,
        [](const NamedEntry& entry, std::string_view wanted) { return entry.name < wanted; });
    return found != entries.end() && found->name == name && found->kind == kind;
}

bool holds_git_folder(const fs::path& folder) {
    struct stat info {};
    return ::lstat((folder / ".git").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

IgnoreLevel ignore_level(const fs::path& folder, bool ignore_files, bool has_git, bool has_ignore,
                         bool has_gitignore) {
    IgnoreLevel level;
    level.folder = folder.native();
    level.has_git = has_git;
    if (ignore_files && has_ignore)
        level.ignore = Matcher::from_file(folder / ".ignore");
    if (ignore_files && has_gitignore)
        level.gitignore = Matcher::from_file(folder / ".gitignore");
    if (has_git)
        level.exclude = Matcher::from_file(folder / ".git" / "info" / "exclude");
    return level;
}

std::string_view below_folder(std::string_view folder, std::string_view path) {
    if (folder == "/")
        return path.substr(1);
    return path.substr(folder.size() + 1);
}

// The ignore files of the folders from the file-system root down to one folder, innermost first;
// the folders below it share it.
struct LevelChain {
    IgnoreLevel level;
    std::shared_ptr<const LevelChain> outer;
};

// Whether the ignore files of the chain exclude the entry. ".ignore" files outrank ".gitignore"
// files, which outrank the exclude file; among files of one kind the nearest folder decides.
// ".gitignore" files above the repository's top folder are not read.
bool ignored_by_levels(const LevelChain* innermost, const std::string& path, bool folder) {
    Verdict by_ignore = Verdict::None;
    Verdict by_gitignore = Verdict::None;
    Verdict by_exclude = Verdict::None;
    bool past_repository = false;
    for (const LevelChain* link = innermost; link != nullptr; link = link->outer.get()) {
        const IgnoreLevel& level = link->level;
        if (level.ignore.empty() && level.gitignore.empty() && level.exclude.empty()) {
            past_repository = past_repository || level.has_git;
            continue;
        }
        auto relative = below_folder(level.folder, path);
        if (by_ignore == Verdict::None)
            by_ignore = level.ignore.matched(relative, folder);
        if (!past_repository && by_gitignore == Verdict::None)
            by_gitignore = level.gitignore.matched(relative, folder);
        if (!past_repository && by_exclude == Verdict::None)
            by_exclude = level.exclude.matched(relative, folder);
        past_repository = past_repository || level.has_git;
    }
    for (Verdict verdict : {by_ignore, by_gitignore, by_exclude}) {
        if (verdict != Verdict::None)
            return verdict == Verdict::Ignore;
    }
    return false;
}

// The ignore files of the start's parent folders, when they count.
std::shared_ptr<const LevelChain> parent_levels(const fs::path& start, bool honour) {
    std::shared_ptr<const LevelChain> chain;
    if (!honour)
        return chain;
    std::vector<fs::path> parents;
    for (fs::path folder = start.parent_path();; folder = folder.parent_path()) {
        parents.push_back(folder);
        if (folder == folder.parent_path())
            break;
    }
    for (auto folder = parents.rbegin(); folder != parents.rend(); ++folder) {
        std::error_code error;
        bool has_ignore = fs::is_regular_file(*folder / ".ignore", error);
        bool has_gitignore = fs::is_regular_file(*folder / ".gitignore", error);
        chain = std::make_shared<const LevelChain>(LevelChain{
            ignore_level(*folder, true, holds_git_folder(*folder), has_ignore, has_gitignore),
            std::move(chain)});
    }
    return chain;
}

struct Folder;

// An entry that the walk yields, with the folder it enters there.
struct Yielded {
    Entry entry;
    std::unique_ptr<Folder> below;
};

// One folder of the walk. Whoever reads it (the walk itself, or a thread reading ahead) opens it
// from its parent's descriptor without following a link, so that a folder swapped for a link
// during the walk leads nowhere else, and decides which of its entries are yielded and entered.
struct Folder {
    fs::path path;
    std::size_t depth = 1;  // of its entries
    // The positions of the entries that lead here from the start: the walk's order is theirs.
    std::vector<std::size_t> place;
    std::shared_ptr<const LevelChain> outer;
    // The parent's descriptor, held until this folder is opened; none for the start.
    std::shared_ptr<const platform::FileDescriptor> parent;
    std::string name;
    // Set once it is read.
    bool read = false;
    std::vector<Yielded> entries;
};

// Reads one folder; answers the folders it enters, to be read in their turn.
std::vector<Folder*> read_folder(Folder& folder, const Settings& settings) {
    const bool honour = settings.ignore_files == IgnoreFiles::Honour;
    auto descriptor = std::make_shared<platform::FileDescriptor>();
    if (!folder.parent) {
        *descriptor = platform::FileDescriptor(::open(folder.path.c_str(), k_folder_flags));
    } else if (auto below =
                   platform::open_beneath(folder.parent->get(), folder.name, k_folder_flags);
               below.ok()) {
        *descriptor = std::move(*below);
    }
    // A folder that can't be opened (or turned into a link) is walked as an empty one.
    folder.parent.reset();
    auto named = sorted_entries(descriptor->get());
    auto chain = std::make_shared<const LevelChain>(
        LevelChain{ignore_level(folder.path, honour, lists_entry(named, ".git", Kind::Folder),
                                lists_entry(named, ".ignore", Kind::File),
                                lists_entry(named, ".gitignore", Kind::File)),
                   std::move(folder.outer)});
    const bool deeper = !settings.max_depth || folder.depth < *settings.max_depth;
    std::vector<Folder*> entered;
    for (auto& one : named) {
        Entry entry{folder.path / one.name, folder.depth, one.kind};
        if (settings.filter && !settings.filter(entry))
            continue;
        if (ignored_by_levels(chain.get(), entry.path.native(), entry.kind == Kind::Folder))
            continue;
        Yielded yielded{std::move(entry), nullptr};
        if (one.kind == Kind::Folder && deeper) {
            yielded.below = std::make_unique<Folder>();
            Folder& child = *yielded.below;
            child.path = yielded.entry.path;
            child.depth = folder.depth + 1;
            child.place = folder.place;
            child.place.push_back(folder.entries.size());
            child.outer = chain;
            child.parent = descriptor;
            child.name = std::move(one.name);
            entered.push_back(&child);
        }
        folder.entries.push_back(std::move(yielded));
    }
    return entered;
}

// Threads that read the folders of a walk ahead of it, earliest in the walk's order first, so
// that the folder the walk needs next is the first waiting or already being read.
class ReadAhead {
public:
    ReadAhead(const Settings& settings, unsigned threads) : m_settings(settings) {
        for (unsigned index = 0; index < threads; ++index)
            m_threads.push_back(platform::start_thread([this] { work(); }));
    }
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    ~ReadAhead() {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_work.notify_all();
        for (auto& thread : m_threads)
            thread.join();
    }

    // Reads the start here: no thread has it to read.
    void read_start(Folder& start) { read(start); }

    // Until `folder` is read, by a thread or else here.
    void wait_read(Folder& folder) {
        std::unique_lock lock(m_mutex);
        if (folder.read)
            return;
        if (!m_waiting.empty() && m_waiting.top() == &folder) {
            m_waiting.pop();
            lock.unlock();
            read(folder);
            return;
        }
        m_awaited = &folder;
        m_done.wait(lock, [&folder] { return folder.read; });
        m_awaited = nullptr;
    }

private:
    struct Later {
        bool operator()(const Folder* left, const Folder* right) const {
            return left->place > right->place;
        }
    };

    void read(Folder& folder) {
        auto entered = read_folder(folder, m_settings);
        bool awaited = false;
        {
            std::lock_guard lock(m_mutex);
            folder.read = true;
            awaited = m_awaited == &folder;
            for (Folder* child : entered)
                m_waiting.push(child);
        }
        if (awaited)
            m_done.notify_one();
        if (!m_threads.empty() && !entered.empty())
            m_work.notify_all();
    }

    void work() {
        for (;;) {
            Folder* folder = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_work.wait(lock, [this] { return m_stopped || !m_waiting.empty(); });
                if (m_stopped)
                    return;
                folder = m_waiting.top();
                m_waiting.pop();
            }
            read(*folder);
        }
    }

    const Settings& m_settings;
    std::mutex m_mutex;              // not Guarded: its condition variables wait on this very mutex
    std::condition_variable m_work;  // a folder to read, or the end
    std::condition_variable m_done;  // the folder the walk waits for
    // Guarded by m_mutex.
    std::priority_queue<Folder*, std::vector<Folder*>, Later> m_waiting;
    Folder* m_awaited = nullptr;
    bool m_stopped = false;
    std::vector<std::thread> m_threads;
};

}  // namespace

void walk(const fs::path& start, const Settings& settings,
          const std::function<Next(const Entry&)>& visit) {
    Kind start_kind = walked_kind(start);
    if (start_kind != Kind::Folder) {
        std::error_code error;
        if (fs::exists(fs::symlink_status(start, error)))
            visit(Entry{start, 0, start_kind});
        return;
    }
    if (settings.max_depth && *settings.max_depth == 0)
        return;

    auto top = std::make_unique<Folder>();
    top->path = start;
    top->outer = parent_levels(start, settings.ignore_files == IgnoreFiles::Honour);
    // Declared after the folders, so that its threads have ended before the folders go.
    ReadAhead reading(settings, settings.threads);
    struct Frame {
        Folder* folder;
        std::size_t next = 0;
    };
    std::vector<Frame> frames;
    reading.read_start(*top);
    frames.push_back({top.get()});
    while (!frames.empty()) {
        Frame& frame = frames.back();
        if (frame.next == frame.folder->entries.size()) {
            frames.pop_back();
            // A folder walked through is not needed any more.
            if (!frames.empty())
                frames.back().folder->entries[frames.back().next - 1].below.reset();
            continue;
        }
        Yielded& yielded = frame.folder->entries[frame.next++];
        if (visit(yielded.entry) == Next::Stop)
            return;
        if (yielded.below) {
            Folder& below = *yielded.below;
            reading.wait_read(below);
            frames.push_back({&below});
        }
    }
}

}  // namespace talvoria::walker
