#pragma once

// Files the user picked for the knowledge base and has not imported yet. The page holds a token
// for each instead of its path; the import names the file by that token. A token lives for two
// hours on the steady clock and is kept in memory only, so a restart forgets every one.
//
// A preview reads the whole file; what it read (a table's sheets, a document's text and tables) is
// kept with the token, so that the import does not read the file a second time unless it changed
// since. Only the newest previews
// keep theirs, up to 64 MiB of files together: an older one's import reads its file again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "platform/guarded.hpp"

namespace talvoria::data {

// What a file's preview read; the import, which uses it, defines it.
struct PreviewRead;

class PendingFiles {
public:
    // An entry is live while less time than this has passed since it was stored.
    static constexpr std::chrono::seconds k_lifetime{7200};
    // The most bytes of files whose preview reads are kept together.
    static constexpr std::uint64_t k_kept_read_bytes = 64ull * 1024 * 1024;

    // `clock` must outlive the table.
    explicit PendingFiles(platform::Clock& clock = platform::system_clock());

    // Drops every expired entry, then stores `token` for `path`, replacing an entry with the same
    // token and starting its lifetime afresh. `read` is what its preview read of the file, which
    // is `read_bytes` long, to be kept if there is room.
    void insert(std::string token, std::filesystem::path path,
                std::shared_ptr<const PreviewRead> read = nullptr, std::uint64_t read_bytes = 0);

    // The path of a live entry; nothing for an absent or expired token.
    std::optional<std::filesystem::path> get(std::string_view token) const;

    // What was kept of the preview of a live entry; nothing when none is (any more).
    std::shared_ptr<const PreviewRead> read_of(std::string_view token) const;

    // Forgets `token`; an absent one is no error.
    void remove(std::string_view token);

    // Whether some live entry's path lies inside `folder`, comparing whole path components from
    // the start (a folder counts as inside itself; /x/ab/c is not inside /x/a).
    bool holds_inside(const std::filesystem::path& folder) const;

private:
    struct Entry {
        std::filesystem::path path;
        platform::SteadyTime inserted;
        std::shared_ptr<const PreviewRead> read;
        std::uint64_t read_bytes = 0;
    };
    using Table = std::unordered_map<std::string, Entry, platform::TextHash, std::equal_to<>>;

    bool live(const Entry& entry, platform::SteadyTime now) const;

    platform::Clock& m_clock;
    // A failure half-way through an operation leaves the table untrustworthy; it then reads as
    // empty, so a picked file has to be picked again rather than a wrong file being imported.
    mutable platform::Guarded<Table, platform::AfterFailure::ReadEmpty> m_table;
};

}  // namespace talvoria::data
