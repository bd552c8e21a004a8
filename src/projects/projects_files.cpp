// Listing, reading and searching a project's files, and finding its guide.

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "platform/beneath.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/threads.hpp"
#include "projects/literal_finder.hpp"
#include "projects/project_changes.hpp"
#include "projects/projects.hpp"
#include "projects/walker.hpp"

namespace talvoria::projects {

namespace {

constexpr std::string_view k_byte_order_mark = "\xEF\xBB\xBF";

// The most threads that read a search's folders ahead of its walk.
constexpr unsigned k_walk_threads = 4;

constexpr std::array<std::string_view, 3> k_guide_files = {"AGENTS.md", "CLAUDE.md",
                                                           ".github/copilot-instructions.md"};

bool not_walked_entry(const walker::Entry& entry) {
    return not_walked({entry.path, entry.depth, entry.kind == walker::Kind::Folder});
}

bool starts_with_mark(std::string_view bytes) {
    return bytes.substr(0, k_byte_order_mark.size()) == k_byte_order_mark;
}

// Whether the expression may hold \A or \z, counting escaped backslashes; a mistaken yes only
// costs speed.
bool may_anchor(std::string_view pattern) {
    for (std::size_t index = 0; index + 1 < pattern.size(); ++index) {
        if (pattern[index] != '\\')
            continue;
        if (pattern[index + 1] == 'A' || pattern[index + 1] == 'z')
            return true;
        ++index;
    }
    return false;
}

bool has_uppercase(std::string_view text) {
    for (platform::Character character : platform::characters(text)) {
        if (character.code_point != platform::k_not_a_character &&
            u_hasBinaryProperty(static_cast<UChar32>(character.code_point), UCHAR_UPPERCASE))
            return true;
    }
    return false;
}

// The search's expression, compiled once per call. Lines are only handed to the expression where
// a match may be, which is much faster on large trees than trying every line:
// - For a literal query, where a quick scan finds the stretch that every match holds (see
//   LiteralFinder); the line that holds it is then tried.
// - Otherwise the whole file is searched where that gives the same lines as a search line by
//   line: in multi-line mode and never crossing a line feed, a match in the file is a match in one
//   of its lines. A carriage return before a line feed is not part of its line, and \A and \z
//   mean the start and end of each line, so files with carriage returns and expressions that may
//   hold those two are searched line by line.
class SearchExpression {
public:
    static Result<SearchExpression> compile(std::string_view query, bool regex) {
        std::string pattern = regex ? std::string(query) : RE2::QuoteMeta(query);
        const bool ignore_case = !has_uppercase(query);
        RE2::Options options;
        options.set_case_sensitive(!ignore_case);
        options.set_max_mem(k_compiled_expression_limit);
        options.set_log_errors(false);
        auto line = std::make_unique<RE2>(pattern, options);
        if (!line->ok())
            return fail("That isn't a valid regular expression: {}", line->error());
        SearchExpression expression;
        expression.m_line = std::move(line);
        if (!regex)
            expression.m_finder = LiteralFinder::for_query(query, ignore_case);
        if (!expression.m_finder && !(regex && may_anchor(pattern))) {
            options.set_never_nl(true);
            auto whole = std::make_unique<RE2>("(?m)" + pattern, options);
            if (whole->ok())
                expression.m_whole = std::move(whole);
        }
        return expression;
    }

    bool matches_line(std::string_view line) const { return RE2::PartialMatch(line, *m_line); }

    // Whether the text's lines may be skipped up to next_candidate's answer.
    bool skips_lines(std::string_view text) const {
        return m_finder || (m_whole && text.find('\r') == std::string_view::npos);
    }

    // A place at or after `from` in the first line from there on that may match, or nothing when
    // none may. Only where skips_lines allows.
    std::optional<std::size_t> next_candidate(std::string_view text, std::size_t from) const {
        if (m_finder) {
            auto found = m_finder->find(text, from);
            if (found == std::string_view::npos)
                return std::nullopt;
            return found;
        }
        re2::StringPiece found;
        if (!m_whole->Match(text, from, text.size(), RE2::UNANCHORED, &found, 1))
            return std::nullopt;
        return static_cast<std::size_t>(found.data() - text.data());
    }

private:
    std::unique_ptr<RE2> m_line;
    std::unique_ptr<RE2> m_whole;
    std::optional<LiteralFinder> m_finder;
};

// The part of the file that is searched: its lines up to the first one that is not UTF-8 or
// holds a NUL byte.
std::string_view searched_part(std::string_view bytes) {
    std::size_t bad = bytes.size();
    if (const void* nul = std::memchr(bytes.data(), 0, bytes.size()))
        bad = static_cast<const char*>(nul) - bytes.data();
    if (!platform::is_valid_utf8(bytes.substr(0, bad))) {
        // Find the first line that is not UTF-8 by its own.
        std::size_t start = 0;
        while (start < bad) {
            auto end = bytes.find('\n', start);
            if (end == std::string_view::npos || end > bad)
                end = bad;
            if (!platform::is_valid_utf8(bytes.substr(start, end - start))) {
                bad = start;
                break;
            }
            start = end + 1;
        }
    }
    if (bad == bytes.size())
        return bytes;
    // The searched part ends where the bad line begins.
    auto line_start = bytes.rfind('\n', bad == 0 ? std::string_view::npos : bad - 1);
    if (bad == 0 || line_start == std::string_view::npos)
        return bytes.substr(0, 0);
    return bytes.substr(0, line_start + 1);
}

struct FileSearch {
    const fs::path& root;
    const SearchExpression& expression;
    Found& found;

    // Adds the file's matching lines; false when the whole search must end.
    bool add(const fs::path& file, std::string_view bytes) {
        std::string_view text = searched_part(bytes);
        std::size_t taken = 0;
        std::string path;
        auto take = [&](std::string_view line, std::uint64_t number) -> bool {
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (!expression.matches_line(line))
                return true;
            if (found.matches.size() == k_matches_per_search) {
                found.truncated = true;
                return false;
            }
            if (path.empty())
                path = projects::relative(root, file);
            auto trimmed =
                platform::first_characters(platform::trim_white_space(line), k_match_characters);
            found.matches.push_back({path, number, std::string(trimmed)});
            if (++taken == k_matches_per_file)
                found.truncated = true;
            return true;
        };
        auto line_at = [&](std::size_t start) {
            auto end = text.find('\n', start);
            return text.substr(start, end == std::string_view::npos ? end : end - start);
        };

        bool skips = expression.skips_lines(text);
        std::size_t start = 0;
        std::uint64_t number = 1;
        while (start < text.size() && taken < k_matches_per_file) {
            if (skips) {
                auto match = expression.next_candidate(text, start);
                if (!match || *match >= text.size())
                    return true;
                for (const char* at = text.data() + start;;) {
                    auto* feed =
                        static_cast<const char*>(std::memchr(at, '\n', text.data() + *match - at));
                    if (!feed)
                        break;
                    ++number;
                    at = feed + 1;
                    start = static_cast<std::size_t>(at - text.data());
                }
            }
            auto line = line_at(start);
            if (!take(line, number))
                return false;
            start += line.size() + 1;
            ++number;
        }
        return true;
    }
};

}  // namespace

void to_json(platform::Json& out, const Entry& entry) {
    out = platform::Json{{"path", entry.path}, {"dir", entry.dir}};
    if (entry.size)
        out["size"] = *entry.size;
    if (entry.skipped)
        out["skipped"] = true;
}

void to_json(platform::Json& out, const Listing& listing) {
    out = platform::Json{{"entries", listing.entries}, {"truncated", listing.truncated}};
}

void to_json(platform::Json& out, const FileText& file) {
    out = platform::Json{{"path", file.path},
                         {"text", file.text},
                         {"bytes", file.bytes},
                         {"hash", file.hash},
                         {"bom", file.bom}};
}

void to_json(platform::Json& out, const Match& match) {
    out = platform::Json{{"path", match.path}, {"line", match.line}, {"text", match.text}};
}

void to_json(platform::Json& out, const Found& found) {
    out = platform::Json{{"matches", found.matches}, {"truncated", found.truncated}};
}

Listing list(const fs::path& root, const fs::path& folder, std::optional<std::size_t> depth) {
    // Inside a heavy folder the ignore files are set aside, so that the installed files they
    // normally hide can be looked at when asked for.
    auto below = projects::relative(root, folder);
    auto first = std::string_view(below).substr(0, below.find('/'));
    walker::Settings settings;
    settings.ignore_files =
        is_heavy(first) ? walker::IgnoreFiles::Skip : walker::IgnoreFiles::Honour;
    settings.max_depth = depth;
    settings.filter = not_walked_entry;

    Listing listing;
    walker::walk(folder, settings, [&](const walker::Entry& walked) {
        if (listing.entries.size() == k_listing_limit) {
            listing.truncated = true;
            return walker::Next::Stop;
        }
        Entry entry;
        entry.path = projects::relative(root, walked.path);
        if (walked.kind == walker::Kind::Folder) {
            entry.dir = true;
            entry.skipped = is_heavy(walked.path.filename().native());
        } else {
            struct stat info {};
            if (::lstat(walked.path.c_str(), &info) == 0)
                entry.size = static_cast<std::uint64_t>(info.st_size);
        }
        listing.entries.push_back(std::move(entry));
        return walker::Next::Go;
    });
    return listing;
}

std::optional<std::string> as_text(std::string_view bytes) {
    if (std::memchr(bytes.data(), 0, std::min(bytes.size(), k_text_test_bytes)))
        return std::nullopt;
    if (bytes.size() >= 3 && starts_with_mark(bytes))
        bytes.remove_prefix(3);
    if (!platform::is_valid_utf8(bytes))
        return std::nullopt;
    return std::string(bytes);
}

namespace {

// Opens a checked path of the project through the held-open root, with `flags`. A file that is
// no regular file or folder (a pipe) must not hold the reader up, hence no waiting on open.
Result<platform::FileDescriptor> open_checked(const OpenRoot& root, const fs::path& resolved,
                                              std::string_view shown_path, int flags) {
    auto opened = root.open(resolved, (flags & O_PATH) ? flags : flags | O_NONBLOCK);
    if (opened.ok())
        return std::move(*opened);
    if (platform::is_refused_link(opened.error()))
        return leads_outside(shown_path);
    return fail("\"{}\" can't be read: {}", shown_path,
                platform::describe_errno(opened.error().number));
}

// Reads a search's files for one thread. Files of the same folder mostly come one after another,
// so the folder stays open and each file is opened by its name in it, instead of looking up its
// whole path from the project folder; and the bytes go to a buffer that is kept from file to file.
class FileReader {
public:
    explicit FileReader(const OpenRoot& root) : m_root(root) {}

    // The file's bytes, or nothing when it is no regular file of at most the search's limit or
    // can't be read. Valid until the next call.
    std::optional<std::string_view> read(const fs::path& file) {
        auto input = open(file);
        struct stat info {};
        if (!input.valid() || ::fstat(input.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            static_cast<std::uint64_t>(info.st_size) > k_search_file_limit)
            return std::nullopt;
        // One byte more than the size, so that the end shows in one read; a file that grew since
        // is read whole all the same.
        if (m_buffer.size() <= static_cast<std::size_t>(info.st_size))
            m_buffer.resize(static_cast<std::size_t>(info.st_size) + 1);
        std::size_t filled = 0;
        for (;;) {
            if (filled == m_buffer.size())
                m_buffer.resize(m_buffer.size() * 2);
            ssize_t count = ::read(input.get(), m_buffer.data() + filled, m_buffer.size() - filled);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                return std::nullopt;
            if (count == 0)
                return std::string_view(m_buffer.data(), filled);
            filled += static_cast<std::size_t>(count);
        }
    }

private:
    // A link in the file's place is not followed, as the folders on the way were opened without
    // following any. A file that is no regular file or folder (a pipe) must not hold the reader up,
    // hence no waiting on open.
    platform::FileDescriptor open(const fs::path& file) {
        const std::string& path = file.native();
        auto slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == path.size()) {
            auto opened = m_root.open(file, O_RDONLY | O_NONBLOCK);
            return opened.ok() ? std::move(*opened) : platform::FileDescriptor();
        }
        std::string_view folder(path.data(), slash);
        if (!m_folder.valid() || folder != m_folder_path) {
            m_folder_path = folder;
            auto opened = m_root.open(fs::path(m_folder_path), O_PATH | O_DIRECTORY);
            m_folder = opened.ok() ? std::move(*opened) : platform::FileDescriptor();
            if (!m_folder.valid())
                return {};
        }
        return platform::FileDescriptor(::openat(m_folder.get(), path.c_str() + slash + 1,
                                                 O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    }

    const OpenRoot& m_root;
    std::string m_folder_path;
    platform::FileDescriptor m_folder;
    std::string m_buffer;
};

// The matches of one file, searched alone.
Found search_file(const fs::path& root, const SearchExpression& expression, FileReader& reader,
                  const fs::path& file) {
    Found found;
    if (auto bytes = reader.read(file))
        FileSearch{root, expression, found}.add(file, *bytes);
    return found;
}

// Adds one file's matches after those of the files before it; false once the answer is full.
bool take_matches(Found& found, Found file) {
    for (auto& match : file.matches) {
        if (found.matches.size() == k_matches_per_search) {
            found.truncated = true;
            return false;
        }
        found.matches.push_back(std::move(match));
    }
    found.truncated = found.truncated || file.truncated;
    return true;
}

// A search whose files are read and searched by several threads while the walk goes on. The
// matches are taken in the walk's order, file by file, so the answer is the one a single pass
// gives, and the walk stops as soon as the answer is full.
class ParallelSearch {
public:
    ParallelSearch(const fs::path& root, const SearchExpression& expression,
                   const OpenRoot& opened_root)
        : m_root(root), m_expression(expression), m_opened_root(opened_root) {
        const unsigned threads = platform::usable_processors(8);
        for (unsigned index = 0; index < threads; ++index)
            m_threads.push_back(platform::start_thread([this] { work(); }));
    }
    ParallelSearch(const ParallelSearch&) = delete;
    ParallelSearch& operator=(const ParallelSearch&) = delete;
    ~ParallelSearch() {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_work.notify_all();
        for (auto& thread : m_threads)
            thread.join();
    }

    // Hands one file of the walk to the threads; false once the answer is full.
    bool add(const fs::path& file) {
        {
            std::lock_guard lock(m_mutex);
            m_files.push_back({file, {}, false});
        }
        m_work.notify_one();
        return take(false);
    }

    // Waits for the files still being searched and answers the matches.
    Found finish() {
        {
            std::lock_guard lock(m_mutex);
            m_walked = true;
        }
        m_work.notify_all();
        take(true);
        return std::move(m_found);
    }

private:
    struct File {
        fs::path path;
        Found found;
        bool searched = false;
    };

    // Takes the searched files that come next in the walk's order, waiting for each when `wait`.
    bool take(bool wait) {
        for (;;) {
            std::unique_lock lock(m_mutex);
            if (m_full || m_taken == m_files.size())
                return !m_full;
            if (wait) {
                m_waiting = true;
                m_searched.wait(lock, [this] { return m_files[m_taken].searched; });
                m_waiting = false;
            } else if (!m_files[m_taken].searched)
                return true;
            Found file = std::move(m_files[m_taken].found);
            ++m_taken;
            lock.unlock();
            if (!take_matches(m_found, std::move(file))) {
                {
                    std::lock_guard stop(m_mutex);
                    m_full = true;
                }
                m_work.notify_all();
                return false;
            }
        }
    }

    void work() {
        FileReader reader(m_opened_root);
        for (;;) {
            File* file = nullptr;
            {
                std::unique_lock lock(m_mutex);
                m_work.wait(lock, [this] {
                    return m_stopped || m_full || m_walked || m_next < m_files.size();
                });
                if (m_stopped || m_full || m_next == m_files.size())
                    return;
                file = &m_files[m_next++];
            }
            Found found = search_file(m_root, m_expression, reader, file->path);
            bool waited_for = false;
            {
                std::lock_guard lock(m_mutex);
                file->found = std::move(found);
                file->searched = true;
                waited_for = m_waiting;
            }
            // Only the end of the search waits for files; during the walk nobody does.
            if (waited_for)
                m_searched.notify_one();
        }
    }

    const fs::path& m_root;
    const SearchExpression& m_expression;
    const OpenRoot& m_opened_root;
    std::mutex m_mutex;                  // not Guarded: condition variables wait on it
    std::condition_variable m_work;      // a file to search, or the end
    std::condition_variable m_searched;  // the file the end of the search waits for
    bool m_waiting = false;
    // Guarded by m_mutex. A deque, so that a thread's file stays where it is while others join.
    std::deque<File> m_files;
    std::size_t m_next = 0;  // the next file a thread takes
    bool m_walked = false;
    bool m_full = false;
    bool m_stopped = false;
    // The walk's thread alone.
    std::size_t m_taken = 0;
    Found m_found;
    std::vector<std::thread> m_threads;
};

}  // namespace

Result<FileText> read_text(const fs::path& root, std::string_view path, bool allow_secret) {
    auto resolved = TRY(resolve(root, path));
    auto shown_path = projects::relative(root, resolved);
    auto opened_root = TRY(OpenRoot::open(root));
    // The metadata comes first, from the entry itself, as a file that can't be opened may still
    // be a folder or a secret.
    auto entry = TRY(open_checked(opened_root, resolved, shown_path, O_PATH));
    struct stat info {};
    auto metadata = [&](int descriptor) -> Status {
        if (::fstat(descriptor, &info) != 0)
            return fail("\"{}\" can't be read: {}", shown_path, platform::describe_errno(errno));
        if (S_ISDIR(info.st_mode))
            return fail("\"{}\" is a folder: list it instead.", shown_path);
        return ok();
    };
    auto size_fits = [&]() -> Status {
        auto size = static_cast<std::uint64_t>(info.st_size);
        if (size > k_read_limit) {
            return fail("\"{}\" is {} KB, too big to read whole. Search it for what you need.",
                        shown_path, size / 1024);
        }
        return ok();
    };
    TRY(metadata(entry.get()));
    if (is_secret(resolved.filename().native()) && !allow_secret) {
        return fail("\"{}\" may hold passwords or keys: it's read only when the user allows it.",
                    shown_path);
    }
    TRY(size_fits());
    // Linux has no locks that keep a reader out, so every failure here is told as it is.
    auto input = TRY(open_checked(opened_root, resolved, shown_path, O_RDONLY));
    // The file may have been replaced since its metadata was read: the one that is read counts.
    TRY(metadata(input.get()));
    TRY(size_fits());
    auto size = static_cast<std::uint64_t>(info.st_size);
    auto bytes = platform::read_whole_file(input.get(), k_read_limit);
    if (!bytes.ok())
        return fail("\"{}\" can't be read: {}", shown_path, bytes.error().message);
    auto text = as_text(*bytes);
    if (!text)
        return fail("\"{}\" isn't a text file (or isn't UTF-8).", shown_path);
    FileText file;
    file.path = shown_path;
    file.text = std::move(*text);
    file.bytes = size;
    file.hash = project_changes::hash_bytes(*bytes);
    file.bom = starts_with_mark(*bytes);
    return file;
}

Result<Found> search(const fs::path& root, const fs::path& target, std::string_view query,
                     bool regex) {
    auto trimmed = platform::trim_white_space(query);
    if (trimmed.empty())
        return Error("Give something to search for.");
    auto expression = TRY(SearchExpression::compile(trimmed, regex));

    walker::Settings settings;
    settings.filter = [](const walker::Entry& entry) {
        return !(entry.kind == walker::Kind::Folder && is_heavy(entry.path.filename().native()));
    };
    // The folders are read ahead on threads of their own, so that listing a large tree keeps pace
    // with the threads that search its files.
    settings.threads = platform::usable_processors(k_walk_threads);
    // Each file is opened through the held-open root, so that a folder swapped for a link during
    // the walk leads nowhere outside.
    auto opened_root = TRY(OpenRoot::open(root));
    ParallelSearch searching(root, expression, opened_root);
    walker::walk(target, settings, [&](const walker::Entry& entry) {
        if (entry.kind != walker::Kind::File || is_secret(entry.path.filename().native()))
            return walker::Next::Go;
        return searching.add(entry.path) ? walker::Next::Go : walker::Next::Stop;
    });
    return searching.finish();
}

std::optional<std::pair<std::string, std::string>> guide(const fs::path& root) {
    for (std::string_view candidate : k_guide_files) {
        auto file = read_text(root, candidate, false);
        if (!file.ok())
            continue;
        std::string text = std::move(file->text);
        if (text.size() > k_guide_bytes) {
            std::string_view kept(text.data(), k_guide_bytes);
            kept.remove_suffix(platform::incomplete_tail(kept));
            text = std::string(kept) + "\u2026";
        }
        return std::make_pair(std::string(candidate), std::move(text));
    }
    return std::nullopt;
}

}  // namespace talvoria::projects
