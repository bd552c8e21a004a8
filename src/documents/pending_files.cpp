/*
 * Keeps a table from tokens to picked files, each with the time it was stored and perhaps what its
 * preview read. Every operation works on the table under its guard, so calls may come from several
 * threads. Lookups treat an expired entry as absent but leave it in place; insert is what sweeps
 * expired entries out and trims the kept reads.
 */
#include "documents/pending_files.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace talvoria::data {

namespace {

// The components of a path without the empty one that a trailing separator adds.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

bool lies_inside(const std::filesystem::path& path,
                 const std::vector<std::filesystem::path>& folder) {
    auto parts = components(path);
    // The sizes are compared first because std::equal takes as many parts from the path as the
    // folder has. Whole parts are matched, so /x/ab does not lie inside /x/a.
    return parts.size() >= folder.size() && std::equal(folder.begin(), folder.end(), parts.begin());
}

}  // namespace

PendingFiles::PendingFiles(platform::Clock& clock) : m_clock(clock) {}

bool PendingFiles::live(const Entry& entry, platform::SteadyTime now) const {
    // An entry exactly 7200 seconds old is already expired.
    return now - entry.inserted < k_lifetime;
}

void PendingFiles::insert(std::string token, std::filesystem::path path,
                          std::shared_ptr<const PreviewRead> read, std::uint64_t read_bytes) {
    auto now = m_clock.steady_now();
    m_table.with([&](Table& table) {
        std::erase_if(table, [&](const auto& item) { return !live(item.second, now); });
        table.insert_or_assign(std::move(token),
                               Entry{std::move(path), now, std::move(read), read_bytes});
        // The newest reads stay, as many as fit in the bytes kept; the older ones go.
        std::vector<Entry*> reads;
        for (auto& [key, entry] : table) {
            if (entry.read)
                reads.push_back(&entry);
        }
        // Newest first, so that recent previews get the room before older ones.
        std::sort(reads.begin(), reads.end(), [](const Entry* left, const Entry* right) {
            return left->inserted > right->inserted;
        });
        std::uint64_t kept = 0;
        for (Entry* entry : reads) {
            // kept never exceeds the limit, so the subtraction cannot wrap. With reads of 40, 30
            // and 20 MiB, newest first, the 40 stays, the 30 exceeds the 24 left and is dropped,
            // and the 20 still fits. A dropped read leaves the entry and its path usable.
            if (entry->read_bytes > k_kept_read_bytes - kept)
                entry->read.reset();
            else
                kept += entry->read_bytes;
        }
    });
}

std::shared_ptr<const PreviewRead> PendingFiles::read_of(std::string_view token) const {
    auto now = m_clock.steady_now();
    return m_table.with([&](Table& table) -> std::shared_ptr<const PreviewRead> {
        auto found = table.find(token);
        if (found == table.end() || !live(found->second, now))
            return nullptr;
        return found->second.read;
    });
}

std::optional<std::filesystem::path> PendingFiles::get(std::string_view token) const {
    auto now = m_clock.steady_now();
    return m_table.with([&](Table& table) -> std::optional<std::filesystem::path> {
        auto found = table.find(token);
        if (found == table.end() || !live(found->second, now))
            return std::nullopt;
        return found->second.path;
    });
}

void PendingFiles::remove(std::string_view token) {
    m_table.with([&](Table& table) {
        if (auto found = table.find(token); found != table.end())
            table.erase(found);
    });
}

bool PendingFiles::holds_inside(const std::filesystem::path& folder) const {
    auto now = m_clock.steady_now();
    // Split once here, outside the guard, rather than again for each entry.
    auto folder_parts = components(folder);
    return m_table.with([&](Table& table) {
        return std::any_of(table.begin(), table.end(), [&](const auto& item) {
            return live(item.second, now) && lies_inside(item.second.path, folder_parts);
        });
    });
}

}  // namespace talvoria::data
