#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "platform/crypto.hpp"
#include "platform/deleter.hpp"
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

int replace_file(const std::filesystem::path& file, const std::function<int(int)>& fill,
                 std::string_view temporary_name = {}, FolderFlush flush = FolderFlush::Now) {
    std::filesystem::path folder = file.parent_path();
    if (folder.empty())
        folder = ".";
    std::filesystem::path temporary =
        temporary_name.empty()
            ? folder / ("." + file.filename().string() + ".tmp-" + hex_encode(random_bytes(6)))
            : folder / temporary_name;

    FileDescriptor output(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!output.valid())
        return errno;

    int error = 0;
    struct stat existing;
    if (::stat(file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        if (::fchmod(output.get(), existing.st_mode & 07777) != 0)
            error = errno;
    }
    if (error == 0)
        error = fill(output.get());
    if (error == 0 && ::fsync(output.get()) != 0)
        error = errno;
    if (error == 0 && output.close() != 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), file.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }

    // The rename is durable only once the folder's entry is on disk.
    return flush == FolderFlush::Now ? flush_folder_entries(folder) : 0;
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

Status copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& target) {
    FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid())
        return Error(describe_errno(errno));
    int error =
        replace_file(target, [&](int output) { return copy_descriptor(input.get(), output); });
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

    std::string contents;
    struct stat status;
    if (::fstat(input.get(), &status) == 0 && S_ISREG(status.st_mode)) {
        contents.reserve(static_cast<std::size_t>(status.st_size));
    }
    char buffer[64 * 1024];
    for (;;) {
        ssize_t count = ::read(input.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return Error(describe_errno(errno));
        if (count == 0)
            break;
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
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return fail("Could not create the folder \"{}\": {}", folder.string(), error.message());
    }
    return ok();
}

Status write_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                  ExistingFile existing, int mode) {
    int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | (existing == ExistingFile::Fail ? O_EXCL : O_TRUNC);
    FileDescriptor output(::open(file.c_str(), flags, static_cast<mode_t>(mode)));
    if (!output.valid())
        return Error(describe_errno(errno));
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
