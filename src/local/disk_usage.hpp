#pragma once

// How much disk space the application's data folder takes, entry by entry, with each model
// counted on its own so that the page can say where the space goes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace talvoria::disk_usage {

// An entry's size without following symbolic links: a file or a link counts its own length, a
// folder the sizes of everything inside it. Anything that cannot be read counts 0.
std::uint64_t size_of(const std::filesystem::path& path);

// (name, bytes) for each entry of `folder`, in the order the file system lists them. The folder
// "models" has no entry of its own; each item inside it is an entry "models/{name}". An unreadable
// folder has no entries. Blocking: call it on the blocking pool.
std::vector<std::pair<std::string, std::uint64_t>> storage_entries(
    const std::filesystem::path& folder);

}  // namespace talvoria::disk_usage
