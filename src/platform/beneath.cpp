#include "platform/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "platform/file_modes.hpp"

namespace talvoria::platform {

namespace {

// The names of a relative path; empty names and "." are left out.
std::vector<std::string> names_of(const std::filesystem::path& relative) {
    std::vector<std::string> names;
    for (const auto& name : relative) {
        const auto& text = name.native();
        if (!text.empty() && text != "." && text != "/")
            names.push_back(text);
    }
    return names;
}

bool escapes(const std::vector<std::string>& names, const std::filesystem::path& relative) {
    if (relative.is_absolute())
        return true;
    for (const auto& name : names) {
        if (name == "..")
            return true;
    }
    return false;
}

// openat2 is there from Linux 5.6; a sandbox may refuse it with EPERM. Once it is found missing,
// the walk is used for good.
std::atomic<bool> g_openat2_missing{false};

int call_openat2(int folder, const char* path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long result = ::syscall(SYS_openat2, folder, path, &how, sizeof how);
        if (result < 0 && errno == EINTR)
            continue;
        // A race with a rename elsewhere in the file system makes the kernel give up; try again.
        if (result < 0 && errno == EAGAIN)
            continue;
        return static_cast<int>(result);
    }
}

bool names_a_link(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(info.st_mode);
}

// Opens one folder name below `folder` for going further down. O_PATH opens a link itself
// without complaint, so a link is told apart by its type.
Result<FileDescriptor, SystemError> open_step(int folder, const std::string& name) {
    FileDescriptor next(
        ::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.valid())
        return next;
    int error = errno;
    if (error == ENOTDIR && names_a_link(folder, name))
        error = ELOOP;
    return SystemError{error};
}

}  // namespace

Result<FileDescriptor, SystemError> open_beneath_by_walk(int folder,
                                                         const std::filesystem::path& relative,
                                                         int flags, mode_t mode) {
    auto names = names_of(relative);
    if (escapes(names, relative))
        return SystemError{EXDEV};
    if (names.empty()) {
        FileDescriptor again(::openat(folder, ".", flags | O_CLOEXEC, mode));
        if (!again.valid())
            return SystemError{errno};
        return again;
    }
    FileDescriptor held;
    int at = folder;
    for (std::size_t index = 0; index + 1 < names.size(); ++index) {
        auto next = open_step(at, names[index]);
        if (!next.ok())
            return next.error();
        held = std::move(*next);
        at = held.get();
    }
    const auto& last = names.back();
    FileDescriptor opened(::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!opened.valid()) {
        int error = errno;
        // A link opened as a folder answers ENOTDIR; with O_PATH and no O_DIRECTORY the link
        // itself would open, which the type check below refuses.
        if (error == ENOTDIR && names_a_link(at, last))
            error = ELOOP;
        return SystemError{error};
    }
    if (flags & O_PATH) {
        struct stat info {};
        if (::fstat(opened.get(), &info) == 0 && S_ISLNK(info.st_mode))
            return SystemError{ELOOP};
    }
    return opened;
}

Result<FileDescriptor, SystemError> open_beneath(int folder, const std::filesystem::path& relative,
                                                 int flags, mode_t mode) {
    if (!g_openat2_missing.load(std::memory_order_relaxed)) {
        auto names = names_of(relative);
        if (escapes(names, relative))
            return SystemError{EXDEV};
        std::string joined;
        for (const auto& name : names)
            joined += (joined.empty() ? "" : "/") + name;
        if (joined.empty())
            joined = ".";
        int opened = call_openat2(folder, joined.c_str(), flags, mode);
        if (opened >= 0)
            return FileDescriptor(opened);
        if (errno != ENOSYS && errno != EPERM)
            return SystemError{errno};
        // EPERM may also be the file's own answer (O_NOATIME on another's file); the walk then
        // answers the same.
        if (errno == ENOSYS)
            g_openat2_missing.store(true, std::memory_order_relaxed);
    }
    return open_beneath_by_walk(folder, relative, flags, mode);
}

Result<FileDescriptor, SystemError> open_folder_without_links(const std::filesystem::path& folder) {
    if (!folder.is_absolute())
        return SystemError{EINVAL};
    FileDescriptor top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top.valid())
        return SystemError{errno};
    return open_beneath(top.get(), folder.relative_path(), O_PATH | O_DIRECTORY);
}

Result<MadeFolders, SystemError> create_folders_beneath(int folder,
                                                        const std::filesystem::path& relative) {
    auto names = names_of(relative);
    if (escapes(names, relative))
        return SystemError{EXDEV};
    MadeFolders result;
    auto at = open_beneath(folder, {}, O_PATH | O_DIRECTORY);
    if (!at.ok())
        return at.error();
    // Every folder on the way stays open, so that folders made before a failure are taken back
    // (innermost first, when still empty) below the same folders they were made in.
    std::vector<FileDescriptor> chain;
    chain.push_back(std::move(*at));
    std::vector<std::size_t> made_at;
    auto take_back = [&](int error) -> Result<MadeFolders, SystemError> {
        for (std::size_t index = made_at.size(); index-- > 0;) {
            (void)::unlinkat(chain[made_at[index]].get(), names[made_at[index]].c_str(),
                             AT_REMOVEDIR);
        }
        return SystemError{error};
    };
    std::filesystem::path below;
    for (std::size_t index = 0; index < names.size(); ++index) {
        const auto& name = names[index];
        below /= name;
        const bool made = ::mkdirat(chain.back().get(), name.c_str(), 0777) == 0;
        if (made) {
            result.made.push_back(below);
            made_at.push_back(index);
        } else if (errno != EEXIST) {
            return take_back(errno);
        }
        auto next = open_beneath(chain.back().get(), name, O_PATH | O_DIRECTORY);
        if (!next.ok())
            return take_back(next.error().number);
        // The folder just made, as opened beneath, gets the mode of a new entry where it is.
        if (auto mode = made ? mode_for_new_entry_at(chain.back().get(), 0777) : std::nullopt) {
            const std::string opened = "/proc/self/fd/" + std::to_string(next->get());
            (void)::chmod(opened.c_str(), *mode);
        }
        chain.push_back(std::move(*next));
    }
    result.innermost = std::move(chain.back());
    return result;
}

bool is_refused_link(const SystemError& error) {
    return error.number == ELOOP || error.number == EXDEV;
}

}  // namespace talvoria::platform
