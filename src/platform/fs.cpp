#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "platform/crypto.hpp"
#include "platform/deleter.hpp"
#include "platform/file_modes.hpp"
#include "platform/text.hpp"

namespace talvoria::platform {

namespace {

Error write_error(const std::filesystem::path& file, int error) {
    return fail("Could not write \"{}\": {}", file.string(), describe_errno(error));
}

int write_all(int descriptor, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return errno;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

}  // namespace

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : m_descriptor(std::exchange(other.m_descriptor, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        m_descriptor = std::exchange(other.m_descriptor, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    // A failure to close is only worth reporting to a caller that closes on purpose.
    (void)close();
}

int FileDescriptor::close() {
    if (m_descriptor < 0)
        return 0;
    return ::close(std::exchange(m_descriptor, -1));
}

namespace {

// Writes a temporary file in the folder of `file` with `fill`, flushes it, renames it over `file`
// and flushes the folder. Answers 0, or the errno of the first failure; a failure before the
// rename removes the temporary file and leaves `file` as it was.
int flush_folder_entries(const std::filesystem::path& folder) {
    // Some file systems cannot flush a folder (EINVAL); the entries are in place all the same.
    FileDescriptor folder_descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_descriptor.valid())
        return errno;
    if (::fsync(folder_descriptor.get()) != 0 && errno != EINVAL)
        return errno;
    return 0;
}

// Writes a temporary file in `folder` (a descriptor) with `fill`, flushes it, renames it over the
// entry `name` and, when asked, flushes the folder. Answers 0, or the errno of the first failure; a
// failure before the rename removes the temporary file and leaves the entry as it was.
int replace_file_at(int folder, const std::string& name, const std::function<int(int)>& fill,
                    std::string_view temporary_name, FolderFlush flush) {
    std::string temporary = temporary_name.empty()
                                ? "." + name + ".tmp-" + hex_encode(random_bytes(6))
                                : std::string(temporary_name);

    FileDescriptor output(::openat(folder, temporary.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!output.valid())
        return errno;

    // A file that is replaced keeps its mode and, where this user may give them, its owner and
    // group; a new one is made as new_entry_mode says.
    int error = 0;
    struct stat existing;
    if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(existing.st_mode)) {
        // Only the owner and group this user may give are kept; another's stay with the old file.
        (void)::fchown(output.get(), existing.st_uid, existing.st_gid);
        if (::fchmod(output.get(), existing.st_mode & 07777) != 0)
            error = errno;
    } else if (auto mode = mode_for_new_entry_at(folder, 0666)) {
        if (::fchmod(output.get(), *mode) != 0)
            error = errno;
    }
    if (error == 0)
        error = fill(output.get());
    if (error == 0 && ::fsync(output.get()) != 0)
        error = errno;
    if (error == 0 && output.close() != 0)
        error = errno;
    if (error == 0 && ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return error;
    }

    // The rename is durable only once the folder's entry is on disk. The folder may be open only
    // as a place (O_PATH), which can't be flushed: it is opened again for reading.
    if (flush == FolderFlush::Later)
        return 0;
    FileDescriptor readable(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.valid())
        return errno;
    if (::fsync(readable.get()) != 0 && errno != EINVAL)
        return errno;
    return 0;
}

int replace_file(const std::filesystem::path& file, const std::function<int(int)>& fill,
                 std::string_view temporary_name = {}, FolderFlush flush = FolderFlush::Now) {
    std::filesystem::path folder = file.parent_path();
    if (folder.empty())
        folder = ".";
    FileDescriptor folder_descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_descriptor.valid())
        return errno;
    return replace_file_at(folder_descriptor.get(), file.filename().string(), fill, temporary_name,
                           flush);
}

int copy_descriptor(int input, int output) {
    // A small file is copied through a buffer of its own size (and one byte to see its end): a
    // change set copies hundreds of small files, and filling a fresh megabyte for each one cost
    // more than the copies.
    constexpr std::size_t k_largest_piece = 1024 * 1024;
    std::size_t piece = k_largest_piece;
    struct stat status;
    if (::fstat(input, &status) == 0 && S_ISREG(status.st_mode))
        piece = std::clamp<std::size_t>(static_cast<std::size_t>(status.st_size) + 1, 4096,
                                        k_largest_piece);
    auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(piece);
    std::span<std::uint8_t> buffer(storage.get(), piece);
    for (;;) {
        ssize_t count = ::read(input, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return errno;
        if (count == 0)
            return 0;
        if (int error = write_all(output, buffer.first(static_cast<std::size_t>(count))))
            return error;
    }
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& file,
                         std::span<const std::uint8_t> contents) {
    int error = replace_file(file, [&](int output) { return write_all(output, contents); });
    if (error != 0)
        return write_error(file, error);
    return ok();
}

Result<void, SystemError> write_file_atomic_as(const std::filesystem::path& file,
                                               std::span<const std::uint8_t> contents,
                                               std::string_view temporary_name, FolderFlush flush) {
    int error = replace_file(
        file, [&](int output) { return write_all(output, contents); }, temporary_name, flush);
    if (error != 0)
        return SystemError{error};
    return {};
}

Result<void, SystemError> write_file_atomic_at(int folder, const std::string& name,
                                               std::span<const std::uint8_t> contents,
                                               std::string_view temporary_name, FolderFlush flush) {
    int error = replace_file_at(
        folder, name, [&](int output) { return write_all(output, contents); }, temporary_name,
        flush);
    if (error != 0)
        return SystemError{error};
    return {};
}

Result<void, SystemError> flush_folder(const std::filesystem::path& folder) {
    if (int error = flush_folder_entries(folder))
        return SystemError{error};
    return {};
}

Status move_to_trash(const std::filesystem::path& path) {
    Owned<GFile, g_object_unref> file(g_file_new_for_path(path.c_str()));
    GError* raw_error = nullptr;
    if (g_file_trash(file.get(), nullptr, &raw_error))
        return ok();
    Owned<GError, g_error_free> error(raw_error);
    return Error(error ? error->message : "the Trash can't be reached");
}

namespace {

// The local time of a deletion as the Trash records it.
std::string trash_date() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

// Writes the Trash's record of where an item came from under `candidate`, only when no other item
// has that record. Answers 0 or the errno (EEXIST: the name is taken).
int claim_trash_name(int info, const std::string& candidate, const std::string& record) {
    std::string record_name = candidate + ".trashinfo";
    FileDescriptor output(::openat(info, record_name.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!output.valid())
        return errno;
    int error = write_all(output.get(), as_bytes(record));
    if (error == 0 && output.close() != 0)
        error = errno;
    if (error != 0)
        ::unlinkat(info, record_name.c_str(), 0);
    return error;
}

}  // namespace

Status move_to_trash_at(int folder, const std::string& name,
                        const std::filesystem::path& original) {
    std::filesystem::path trash = std::filesystem::path(g_get_user_data_dir()) / "Trash";
    std::error_code made;
    std::filesystem::create_directories(trash / "files", made);
    std::filesystem::create_directories(trash / "info", made);
    FileDescriptor files(::open((trash / "files").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    FileDescriptor info(::open((trash / "info").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat item {};
    struct stat place {};
    if (::fstatat(folder, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0)
        return Error(describe_errno(errno));
    // The Trash of another file system is found by its mount; that rare case keeps the desktop's
    // own way, by path.
    if (!files.valid() || !info.valid() || ::fstat(files.get(), &place) != 0 ||
        place.st_dev != item.st_dev)
        return move_to_trash(original);

    Owned<char, g_free> escaped(g_uri_escape_string(original.c_str(), "/", FALSE));
    std::string record = "[Trash Info]\nPath=" + std::string(escaped.get()) +
                         "\nDeletionDate=" + trash_date() + "\n";
    for (int attempt = 1; attempt < 10000; ++attempt) {
        std::string candidate = attempt == 1 ? name : name + "." + std::to_string(attempt);
        int error = claim_trash_name(info.get(), candidate, record);
        if (error == EEXIST)
            continue;
        if (error != 0)
            return Error(describe_errno(error));
        if (::renameat2(folder, name.c_str(), files.get(), candidate.c_str(), RENAME_NOREPLACE) ==
            0)
            return ok();
        error = errno;
        ::unlinkat(info.get(), (candidate + ".trashinfo").c_str(), 0);
        // An item of that name lies in the Trash without its record: take the next name.
        if (error == EEXIST)
            continue;
        if (error == EXDEV)
            return move_to_trash(original);
        return Error(describe_errno(error));
    }
    return Error(describe_errno(EEXIST));
}

Status copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& target) {
    FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid())
        return Error(describe_errno(errno));
    return copy_file_atomic(input.get(), target);
}

Result<void, SystemError> copy_contents(int input, int output) {
    if (int error = copy_descriptor(input, output))
        return SystemError{error};
    return {};
}

Status copy_file_atomic(int source, const std::filesystem::path& target) {
    int error = replace_file(target, [&](int output) { return copy_descriptor(source, output); });
    if (error != 0)
        return Error(describe_errno(error));
    return ok();
}

Status write_file_atomic(const std::filesystem::path& file, std::string_view contents) {
    return write_file_atomic(file, as_bytes(contents));
}

Result<std::string> read_whole_file(const std::filesystem::path& file) {
    FileDescriptor input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid())
        return Error(describe_errno(errno));
    return read_whole_file(input.get());
}

Result<std::string> read_whole_file(int input) {
    return read_whole_file(input, std::numeric_limits<std::uint64_t>::max());
}

Result<std::string> read_whole_file(const std::filesystem::path& file, std::uint64_t most) {
    FileDescriptor input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid())
        return Error(describe_errno(errno));
    return read_whole_file(input.get(), most);
}

Result<std::string> read_whole_file(int input, std::uint64_t most) {
    std::string contents;
    struct stat status;
    if (::fstat(input, &status) == 0 && S_ISREG(status.st_mode)) {
        contents.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(status.st_size), most)));
    }
    char buffer[64 * 1024];
    for (;;) {
        ssize_t count = ::read(input, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return Error(describe_errno(errno));
        if (count == 0)
            break;
        if (static_cast<std::uint64_t>(count) > most - contents.size())
            return Error("the file grew past its size limit while it was read");
        contents.append(buffer, static_cast<std::size_t>(count));
    }
    return contents;
}

Result<std::string> read_file(const std::filesystem::path& file) {
    auto contents = read_whole_file(file);
    if (!contents.ok())
        return fail("Could not read \"{}\": {}", file.string(), contents.error().message);
    return contents;
}

Status create_folders(const std::filesystem::path& folder) {
    // The folders that are missing, outermost first, so that each gets the mode of a new entry
    // where it is made.
    std::vector<std::filesystem::path> missing;
    std::error_code error;
    for (auto at = folder; !at.empty() && !std::filesystem::exists(at, error);
         at = at.parent_path()) {
        missing.insert(missing.begin(), at);
        if (at == at.parent_path())
            break;
    }
    std::filesystem::create_directories(folder, error);
    if (error) {
        return fail("Could not create the folder \"{}\": {}", folder.string(), error.message());
    }
    for (const auto& made : missing) {
        if (auto mode = mode_for_new_entry(made.parent_path(), 0777))
            ::chmod(made.c_str(), *mode);
    }
    return ok();
}

Status write_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                  ExistingFile existing, int mode) {
    int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | (existing == ExistingFile::Fail ? O_EXCL : O_TRUNC);
    struct stat before {};
    const bool is_new = ::stat(file.c_str(), &before) != 0;
    FileDescriptor output(::open(file.c_str(), flags, static_cast<mode_t>(mode)));
    if (!output.valid())
        return Error(describe_errno(errno));
    if (auto new_mode = mode_for_new_entry(file.parent_path(), static_cast<mode_t>(mode));
        is_new && new_mode)
        ::fchmod(output.get(), *new_mode);
    while (!bytes.empty()) {
        ssize_t written = ::write(output.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return Error(describe_errno(errno));
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    if (output.close() != 0)
        return Error(describe_errno(errno));
    return ok();
}

}  // namespace talvoria::platform
