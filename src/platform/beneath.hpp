#pragma once

// Opening files below a folder that is held open, never through a link. A path that was checked
// by name can be changed by another program before it is used: a folder on the way swapped for a
// link would carry the use somewhere else. Opening each name relative to the folder's descriptor
// and refusing links closes that gap. All of these block.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace talvoria::platform {

// Opens `relative` (names separated by "/", neither absolute nor holding "..") below the folder
// open as `folder`, with the open flags `flags` and, for a file it creates, the permission bits
// `mode`. A link anywhere on the way, the last name included, fails with ELOOP. The empty path
// opens the folder itself again. Uses openat2 where the kernel has it, the walk below otherwise.
Result<FileDescriptor, SystemError> open_beneath(int folder, const std::filesystem::path& relative,
                                                 int flags, mode_t mode = 0);

// The same, one name at a time with openat: what stands in for openat2 on kernels without it or
// where a sandbox refuses it. Tests run it on every kernel.
Result<FileDescriptor, SystemError> open_beneath_by_walk(int folder,
                                                         const std::filesystem::path& relative,
                                                         int flags, mode_t mode = 0);

// The folder at an absolute path, opened for use as the start of open_beneath, refusing a link at
// any step as open_beneath does.
Result<FileDescriptor, SystemError> open_folder_without_links(const std::filesystem::path& folder);

// Creates the missing folders of `relative` below `folder` (permission bits 0777 less the umask),
// each made beneath the one above it, so that no link on the way is followed. Answers the paths,
// relative to `folder`, of the folders it made, outermost first, and with them the descriptor of
// the innermost folder.
struct MadeFolders {
    FileDescriptor innermost;
    std::vector<std::filesystem::path> made;
};
Result<MadeFolders, SystemError> create_folders_beneath(int folder,
                                                        const std::filesystem::path& relative);

// Whether a failure of the calls above is a link refused on the way (or an escape from the folder
// that the kernel caught).
bool is_refused_link(const SystemError& error);

}  // namespace talvoria::platform
