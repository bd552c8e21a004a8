/*
 * Adds up file lengths below a folder by recursion, passing over what cannot be read so that one
 * bad entry does not spoil the whole measurement.
 */
#include "local/disk_usage.hpp"

#include <sys/stat.h>

#include <system_error>

#include "platform/encoding.hpp"

namespace talvoria::disk_usage {

namespace {

namespace fs = std::filesystem;

using Entries = std::vector<std::pair<std::string, std::uint64_t>>;

// Calls `visit` with each entry of `folder`; entries that cannot be read are skipped.
template <typename Visit>
void for_each_entry(const fs::path& folder, Visit visit) {
    std::error_code error;
    // The error-code forms keep an unreadable folder from throwing; the listing then just ends
    // early.
    fs::directory_iterator entries(folder, error);
    if (error)
        return;
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
        if (error)
            return;
        visit(entries->path());
    }
}

}  // namespace

std::uint64_t size_of(const fs::path& path) {
    struct stat status;
    // lstat looks at a link itself, so a link back to a parent folder cannot make the recursion
    // endless.
    if (::lstat(path.c_str(), &status) != 0)
        return 0;
    if (!S_ISDIR(status.st_mode))
        return static_cast<std::uint64_t>(status.st_size);
    // The folder's own length is left out; an empty folder counts 0.
    std::uint64_t total = 0;
    for_each_entry(path, [&total](const fs::path& entry) { total += size_of(entry); });
    return total;
}

Entries storage_entries(const fs::path& folder) {
    Entries entries;
    for_each_entry(folder, [&entries](const fs::path& entry) {
        std::string name = platform::utf8_lossy(entry.filename().native());
        std::error_code error;
        // A plain file called "models" fails the second test and is listed like any other entry.
        if (entry.filename() == "models" && fs::is_directory(entry, error)) {
            for_each_entry(entry, [&entries](const fs::path& model) {
                entries.emplace_back("models/" + platform::utf8_lossy(model.filename().native()),
                                     size_of(model));
            });
            return;
        }
        entries.emplace_back(std::move(name), size_of(entry));
    });
    return entries;
}

}  // namespace talvoria::disk_usage
