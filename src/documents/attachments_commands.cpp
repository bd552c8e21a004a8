/*
 * Attaches files on request and reads kept copies back. Picked files and files sent from the phone
 * end in the same step, read_all, which works on the runtime's blocking threads and keeps a copy
 * of certain kinds under a random id. Phone files first pass through a private temporary folder,
 * which is removed once they have been read, so what lasts is the copy in the kept folder. That id
 * and the file's name together are what attachment_file later needs to find the copy.
 */
#include "documents/attachments_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "platform/crypto.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "shell/app_handle.hpp"
#include "shell/dialogs.hpp"
#include "shell/file_dialogs.hpp"

namespace talvoria::commands::attachments {

namespace fs = std::filesystem;
using talvoria::attachments::Attachment;

// Written without the leading dot, unlike the list in is_kept_kind, which compares with what
// path::extension returns.
const std::vector<std::string_view> k_pick_extensions = {
    "txt",   "md",   "csv", "tsv",  "json", "xml",  "html", "htm",  "log", "yaml", "yml", "toml",
    "ini",   "pdf",  "doc", "docx", "pptx", "xlsx", "xls",  "ods",  "py",  "js",   "ts",  "tsx",
    "jsx",   "java", "kt",  "go",   "rs",   "c",    "h",    "cpp",  "hpp", "cs",   "rb",  "php",
    "swift", "sql",  "sh",  "ps1",  "css",  "png",  "jpg",  "jpeg", "gif", "webp", "bmp"};

namespace {

constexpr std::size_t k_phone_name_limit = 120;
constexpr std::string_view k_missing_copy =
    "That attached file is no longer on this computer; attach it again";

// The last extension decides, in either case: "Report.PDF" is kept, "data.csv.txt" is not, and a
// bare ".csv" has no extension at all for std::filesystem.
bool is_kept_kind(std::string_view name) {
    auto extension = platform::ascii_lower(fs::path(std::string(name)).extension().string());
    return extension == ".csv" || extension == ".pdf" || extension == ".docx" ||
           extension == ".xlsx" || extension == ".pptx";
}

bool is_control(char32_t code_point) {
    return code_point <= 0x1F || (code_point >= 0x7F && code_point <= 0x9F);
}

// Makes a fresh folder that only this user may enter, in the system's temporary folder, which
// other users share; making it fails rather than reuse a folder someone else prepared.
Result<fs::path> make_phone_folder() {
    std::error_code error;
    auto temporary = fs::temp_directory_path(error);
    if (error)
        return Error(error.message());
    // Eight random bytes become 16 hex digits, so runs at the same time don't meet on one name.
    auto folder = temporary / ("talvoria-phone-" + platform::hex_encode(platform::random_bytes(8)));
    // The mode is given at creation, so there is no moment at which the folder stands open to
    // others. mkdir also fails when the name exists as a link.
    if (::mkdir(folder.c_str(), 0700) != 0)
        return Error(platform::describe_errno(errno));
    return folder;
}

// Decodes and writes each file to FOLDER/N/NAME, answering the written paths. Base64 with its
// canonical padding only, so that damage on the way cannot pass as a shorter file.
Result<std::vector<fs::path>> write_phone_files(const fs::path& folder,
                                                const std::vector<PhoneFile>& files) {
    std::vector<fs::path> written;
    // Files past the limit are neither decoded nor written: of twelve, those with index 0 to 9
    // are.
    for (std::size_t index = 0; index < files.size() && index < k_read_limit; ++index) {
        auto name = phone_name(files[index].name);
        // The length is checked before decoding: "QUI" is refused here, "QUI=" goes on to the
        // decoder. The word "incomplete" is never shown, since the message below replaces it.
        auto bytes = files[index].data.size() % 4 == 0 ? platform::base64_decode(files[index].data)
                                                       : Result<Bytes>(Error("incomplete"));
        if (!bytes)
            return Error(fmt::format("{} was damaged on the way from the phone.", name));
        // Each file gets a folder of its own, so two files both called "scan.pdf" become
        // 0/scan.pdf and 1/scan.pdf; in one folder the second would fail, as existing files are
        // not overwritten.
        auto subfolder = folder / std::to_string(index);
        if (::mkdir(subfolder.c_str(), 0700) != 0)
            return Error(platform::describe_errno(errno));
        auto file = subfolder / name;
        // A failure returns at once and leaves the earlier files in place; attachments_from_phone
        // removes the whole folder.
        TRY(platform::write_file(file, *bytes, platform::ExistingFile::Fail, 0600));
        written.push_back(std::move(file));
    }
    return written;
}

}  // namespace

fs::path kept_dir(const shell::AppHandle& app) {
    return app.paths().app_data / "attachments";
}

Attachment keep_copy(Attachment attachment, const fs::path& source, const fs::path& kept_folder) {
    // The name becomes a path component below, so it is checked before any folder is made.
    if (attachment.error || !is_kept_kind(attachment.name) ||
        !documents::valid_name(attachment.name)) {
        return attachment;
    }
    auto id = platform::random_id();
    auto folder = kept_folder / id;
    std::error_code error;
    // Also makes the kept folder itself on first use. The return value is false for a folder that
    // already exists, so only the error code counts.
    fs::create_directories(folder, error);
    if (error)
        return attachment;
    if (!fs::copy_file(source, folder / attachment.name, error) || error) {
        // Takes away the id's folder with any partial copy in it. This call overwrites the copy's
        // error, which nobody reads afterwards.
        fs::remove_all(folder, error);
        return attachment;
    }
    // Set only once the copy is complete, so an id given here always had a file behind it.
    attachment.file_id = std::move(id);
    return attachment;
}

platform::Task<Result<std::vector<Attachment>>> read_all(platform::Runtime& runtime,
                                                         std::vector<fs::path> paths,
                                                         fs::path kept_folder) {
    if (paths.size() > k_read_limit)
        paths.resize(k_read_limit);
    auto work = runtime.blocking(
        [paths = std::move(paths),
         kept_folder = std::move(kept_folder)]() -> Result<std::vector<Attachment>> {
            // An exception from one file gives up the whole list and becomes an error; a file's
            // ordinary read failure travels inside its own attachment instead.
            try {
                std::vector<Attachment> read;
                read.reserve(paths.size());
                for (const auto& path : paths)
                    read.push_back(keep_copy(talvoria::attachments::read(path), path, kept_folder));
                return read;
            } catch (const std::exception& failure) {
                return Error(failure.what());
            }
        });
    co_return co_await std::move(work);
}

std::string phone_name(std::string_view name) {
    // Control characters go first: one hidden between dots or before a separator would otherwise
    // outlive the rules below and leave ".." or an empty name behind once it was dropped.
    std::string visible;
    for (platform::Character character : platform::characters(name)) {
        if (!is_control(character.code_point))
            visible += character.bytes;
    }
    std::string_view rest = visible;
    // Both separators count on every system, so "a/b\c.txt" gives "c.txt"; a name that ends in a
    // separator leaves nothing and becomes "file".
    auto cut = rest.find_last_of("/\\");
    if (cut != std::string_view::npos)
        rest.remove_prefix(cut + 1);
    rest = platform::trim_white_space(rest);
    while (!rest.empty() && rest.front() == '.')
        rest.remove_prefix(1);
    std::string safe;
    std::size_t kept = 0;
    // Counts characters rather than bytes and adds each one whole, so the cut never splits a
    // multi-byte sequence.
    for (platform::Character character : platform::characters(rest)) {
        if (kept == k_phone_name_limit)
            break;
        safe += character.bytes;
        ++kept;
    }
    return safe.empty() ? "file" : safe;
}

// Leaves `data` as Base64 text; write_phone_files decodes it, so damaged data is reported there
// with the file's name.
Result<PhoneFile> read_record(const platform::Json& value, std::type_identity<PhoneFile>) {
    auto fields = TRY(platform::JsonFields::of(value, "PhoneFile"));
    PhoneFile file;
    file.name = TRY(fields.required<std::string>("name"));
    file.data = TRY(fields.required<std::string>("data"));
    return file;
}

platform::Task<Result<std::vector<Attachment>>> attachments_pick(KeptAttachments& kept,
                                                                 shell::AppHandle& app) {
    auto asking = shell::pick_files(shell::file_dialogs(app),
                                    shell::attachments_pick_dialog(k_pick_extensions));
    auto chosen = co_await std::move(asking);
    // Closing the panel is not an error: the caller gets an empty list.
    if (!chosen)
        co_return std::vector<Attachment>();
    std::vector<fs::path> paths;
    // Empty paths are skipped and don't use up a place within the limit.
    for (auto& path : *chosen) {
        if (paths.size() == k_read_limit)
            break;
        if (!path.empty())
            paths.push_back(std::move(path));
    }
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto reading = read_all(runtime, std::move(paths), kept.folder());
    co_return co_await std::move(reading);
}

platform::Task<Result<std::vector<Attachment>>> attachments_from_phone(
    KeptAttachments& kept, std::vector<PhoneFile> files) {
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto making = runtime.blocking([] { return make_phone_folder(); });
    auto made = co_await std::move(making);
    // A failure here returns before any folder exists, so there is nothing to remove.
    auto folder = CO_TRY(std::move(made));

    // From here on the folder exists; every way out passes its removal below.
    Result<std::vector<Attachment>> answer = Error("The files from the phone couldn't be read.");
    // The outcome is stored in `answer` instead of returned, because the removal has to be awaited
    // and co_await is not allowed inside a catch handler. The work borrows `folder` and `files`,
    // which live in this coroutine while it waits.
    try {
        auto writing =
            runtime.blocking([&folder, &files] { return write_phone_files(folder, files); });
        auto written = co_await std::move(writing);
        if (!written) {
            answer = std::move(written).error();
        } else {
            // Must finish before the folder is removed, since it reads the files and copies them
            // from there.
            auto reading = read_all(runtime, std::move(*written), kept.folder());
            answer = co_await std::move(reading);
        }
    } catch (const std::exception& failure) {
        answer = Error(failure.what());
    }
    try {
        auto removing = runtime.blocking([&folder] {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        });
        co_await std::move(removing);
    } catch (const std::exception&) {
        // The folder is private and small; a failure to remove it is not the user's concern.
    }
    co_return answer;
}

platform::Task<Result<Bytes>> attachment_file(KeptAttachments& kept, std::string id,
                                              std::string name) {
    auto folder = documents::folder_id(id);
    // Both parts are checked before the path is built: joining an absolute name with "/" would
    // discard the kept folder, and ".." would climb out of it.
    if (!folder || !documents::valid_name(name))
        co_return Error("invalid attachment");
    auto file = kept.folder() / *folder / name;
    auto& runtime = platform::Runtime::of(co_await boost::asio::this_coro::executor);
    auto reading = runtime.blocking([file = std::move(file)]() -> Result<Bytes> {
        std::error_code error;
        // With an error code this answers false instead of throwing, so a missing file, a folder
        // and a failed lookup all give the same message.
        if (!fs::is_regular_file(file, error))
            return Error(std::string(k_missing_copy));
        std::ifstream input(file, std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
        // The file can vanish between the check and the opening, hence is_open; bad() reports a
        // read that broke off, which would otherwise pass as a shorter file.
        if (input.bad() || !input.is_open())
            return Error(std::string(k_missing_copy));
        return bytes;
    });
    co_return co_await std::move(reading);
}

// The sources after each function stand in the order of its parameters.
void register_commands(CommandTable& table) {
    table.add("attachments_pick", attachments_pick, state<KeptAttachments>(), app_handle());
    table.add("attachments_from_phone", attachments_from_phone, state<KeptAttachments>(),
              arg<std::vector<PhoneFile>>("files"));
    table.add("attachment_file", attachment_file, state<KeptAttachments>(), arg<std::string>("id"),
              arg<std::string>("name"));
}

}  // namespace talvoria::commands::attachments
