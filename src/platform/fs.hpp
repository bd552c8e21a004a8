#pragma once

// Whole-file reads and writes and folder creation, with errors that name the path. All of these
// block: from a task, run them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace talvoria::platform {

// Owns one open file descriptor and closes it when destroyed. Moving hands the descriptor on.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : m_descriptor(descriptor) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return m_descriptor; }
    bool valid() const { return m_descriptor >= 0; }

    // Closes now and answers close()'s result: on some file systems a deferred write error shows
    // up only here. Closing a descriptor that is not open answers 0.
    int close();

private:
    int m_descriptor = -1;
};

// Replaces `file` with `contents` so that readers, and the file after a crash or power loss,
// hold either the old contents or the new, never a mix: the contents go to a temporary file in
// the same folder, which is flushed to disk, renamed over `file`, and the folder is flushed. A
// file that already exists keeps its permission bits (and its owner and group where this user may
// give them); a new one gets those of a new entry in its folder (platform/file_modes.hpp). The
// folder must exist.
Status write_file_atomic(const std::filesystem::path& file, std::string_view contents);
Status write_file_atomic(const std::filesystem::path& file, std::span<const std::uint8_t> contents);

// A failure of the system, by its error number, for callers that word their own sentence and
// tell some failures apart.
struct SystemError {
    int number = 0;
};

// When the folder of a replaced file is flushed: at once, or by the caller with flush_folder,
// once for many files written into it.
enum class FolderFlush { Now, Later };

// write_file_atomic with the temporary file named by the caller (`temporary_name`, in the file's
// folder) and the failure as the system's error number. The temporary file is gone again after a
// failure.
Result<void, SystemError> write_file_atomic_as(const std::filesystem::path& file,
                                               std::span<const std::uint8_t> contents,
                                               std::string_view temporary_name,
                                               FolderFlush flush = FolderFlush::Now);

// write_file_atomic_as for the entry `name` of the folder open as `folder`: the temporary file and
// the rename stay in that folder whatever becomes of its path meanwhile.
Result<void, SystemError> write_file_atomic_at(int folder, const std::string& name,
                                               std::span<const std::uint8_t> contents,
                                               std::string_view temporary_name,
                                               FolderFlush flush = FolderFlush::Now);

// Flushes a folder's entries to disk, so that renames into it survive a power cut. A file system
// that cannot flush a folder is not an error.
Result<void, SystemError> flush_folder(const std::filesystem::path& folder);

// Moves a file, a folder with everything in it, or a link itself (never what it points to) to the
// user's Trash, as the desktop's file manager does. An error is the trash facility's sentence.
Status move_to_trash(const std::filesystem::path& path);

// move_to_trash for the entry `name` of the folder open as `folder`, taken from that folder
// whatever becomes of its path meanwhile; `original` is where the Trash says it came from. An
// entry on another file system than the user's Trash goes through move_to_trash by `original`.
Status move_to_trash_at(int folder, const std::string& name, const std::filesystem::path& original);

// Replaces `target` with a copy of `source` in the same way as write_file_atomic, reading the
// source piece by piece: a copy that fails half-way leaves `target` as it was. Errors are the
// system's sentence alone ("No space left on device"), for callers that word their own.
Status copy_file_atomic(const std::filesystem::path& source, const std::filesystem::path& target);
// The same from a file open for reading.
Status copy_file_atomic(int source, const std::filesystem::path& target);

// Copies the rest of the file open as `input` to the file open as `output`, piece by piece.
Result<void, SystemError> copy_contents(int input, int output);

// What write_file does when the file is already there.
enum class ExistingFile { Fail, Replace };

// Writes `bytes` to `file`, made with the permission bits `mode` (less the mask of a new entry in
// its folder, platform/file_modes.hpp). Unlike
// write_file_atomic this writes in place, for files nobody reads until the write has answered.
// Errors are the system's sentence alone, for callers that word their own.
Status write_file(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                  ExistingFile existing, int mode);

// The whole contents of a file, as bytes in a string. read_whole_file's error is the system's
// reason alone, for callers that word their own sentence; read_file's names the file.
Result<std::string> read_whole_file(const std::filesystem::path& file);
Result<std::string> read_file(const std::filesystem::path& file);
// The rest of a file open for reading; the error is the system's reason alone.
Result<std::string> read_whole_file(int input);
// The same, of a file its reader has judged by its size: the reading stops past `most` bytes and
// fails, so that a file that grew since (a log being written, a file swapped for a larger one)
// costs no more than the size that was allowed.
Result<std::string> read_whole_file(const std::filesystem::path& file, std::uint64_t most);
Result<std::string> read_whole_file(int input, std::uint64_t most);

// Creates `folder` and any missing parents, each with the mode of a new folder where it is made
// (platform/file_modes.hpp); a folder that already exists is fine.
Status create_folders(const std::filesystem::path& folder);

}  // namespace talvoria::platform
