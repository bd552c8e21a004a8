/*
 * Manages what the data store already holds: it lists, renames, flags, describes and deletes
 * entries, and turns a stored picture into a data URL. Database work goes through `with`, which
 * hands a lambda the connection, and the command awaits the outcome before it returns. Where a
 * removal gives back picture names, the rows go first and the files after. A name read from a row
 * has to pass valid_kept before it is joined to the files folder, for removing and for reading
 * alike.
 */
#include "data/data_catalogue_commands.hpp"

#include <filesystem>
#include <functional>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "commands/registry.hpp"
#include "data/docs.hpp"
#include "data/store_import.hpp"
#include "documents/pending_files.hpp"
#include "platform/encoding.hpp"
#include "platform/fs.hpp"
#include "platform/picture.hpp"
#include "platform/text.hpp"

namespace talvoria::commands::data {

namespace {

using platform::sqlite::Connection;
namespace fs = std::filesystem;
namespace docs = ::talvoria::data::docs;

// The digits fill positions 0 to 23, so the full stop has to sit at index 24.
constexpr std::size_t k_kept_id_digits = 24;
constexpr std::size_t k_kept_extension_limit = 5;

bool is_ascii_hex_digit(char letter) {
    return (letter >= '0' && letter <= '9') || (letter >= 'a' && letter <= 'f') ||
           (letter >= 'A' && letter <= 'F');
}

// Removes a kept picture; the rows that named it are already gone, so a file that cannot be
// removed (or is gone already) only costs disk space and is no reason to fail the removal.
void remove_kept_picture(const fs::path& folder, const std::string& name) {
    // Joining an absolute path drops the folder in front of it, and ".." climbs out of the folder.
    // The check rules out both, since it admits no separator.
    if (!valid_kept(name))
        return;
    // The overload with an error code does not throw on file system errors, so data_delete goes on
    // to the next name after one that fails.
    std::error_code ignored;
    fs::remove(folder / name, ignored);
}

}  // namespace

// Splits at the first full stop and judges the two halves separately. With 24 hexadecimal digits
// and ".png" the stop is at 24 and the extension has 3 letters, so the name passes; with 23 digits
// the stop is at 23 and the name is refused.
bool valid_kept(std::string_view name) {
    auto dot = name.find('.');
    if (dot == std::string_view::npos || dot != k_kept_id_digits)
        return false;
    auto id = name.substr(0, dot);
    auto extension = name.substr(dot + 1);
    if (extension.empty() || extension.size() > k_kept_extension_limit)
        return false;
    for (char letter : id) {
        if (!is_ascii_hex_digit(letter))
            return false;
    }
    // A second full stop lands in the extension and is refused here, as in "a.b", and so are
    // slashes and colons.
    for (char letter : extension) {
        if (!platform::is_ascii_letter_or_digit(letter))
            return false;
    }
    return true;
}

Task<Result<std::vector<store::Dataset>>> data_list(DataDb& db) {
    auto listing = with(db, [](Connection& connection) { return store::datasets(connection); });
    co_return co_await std::move(listing);
}

Task<Status> data_rename(DataDb& db, std::int64_t id, std::string name) {
    auto cleaned = clean_name(name);
    if (!cleaned)
        co_return Error("A name can't be empty");
    // The lambda borrows id and cleaned from the coroutine's frame, which lives on until the
    // awaited work is done. The number of changed rows is not looked at, so an id without a row
    // still gives ok.
    auto renaming = with(db, [&](Connection& connection) -> Status {
        TRY(connection.execute("UPDATE x_datasets SET name = ?2, updated_at = ?3 WHERE id = ?1", id,
                               *cleaned, store::now_ms(db.clock())));
        return ok();
    });
    co_return co_await std::move(renaming);
}

Task<Status> data_local_only(DataDb& db, std::int64_t id, bool on) {
    // Unlike a rename, this leaves updated_at as it was.
    auto setting = with(db, [&](Connection& connection) -> Status {
        TRY(connection.execute("UPDATE x_datasets SET local_only = ?2 WHERE id = ?1", id, on));
        return ok();
    });
    co_return co_await std::move(setting);
}

Task<Status> data_delete(DataDb& db, std::int64_t id) {
    auto deleting =
        with(db, [id](Connection& connection) { return store::delete_dataset(connection, id); });
    auto deleted = co_await std::move(deleting);
    // A failed removal returns here, before a file is touched. The other order could leave rows
    // that name pictures already gone.
    auto files = CO_TRY(std::move(deleted));
    for (const std::string& name : files)
        remove_kept_picture(db.files_folder(), name);
    co_return ok();
}

// Passes on the store's status alone: no file names come back from this removal, so no picture is
// removed.
Task<Status> data_delete_table(DataDb& db, std::int64_t table_id) {
    auto deleting = with(db, [&](Connection& connection) {
        return store::delete_table(connection, db.clock(), table_id);
    });
    co_return co_await std::move(deleting);
}

Task<Status> data_delete_document(DataDb& db, std::int64_t document_id) {
    auto deleting = with(db, [&](Connection& connection) {
        return store::delete_document(connection, db.clock(), document_id);
    });
    auto deleted = co_await std::move(deleting);
    auto file = CO_TRY(std::move(deleted));
    if (file)
        remove_kept_picture(db.files_folder(), *file);
    co_return ok();
}

Task<Status> data_document_pin(DataDb& db, std::int64_t document_id, bool on) {
    auto setting = with(db, [&](Connection& connection) -> Status {
        TRY(connection.execute("UPDATE x_documents SET pinned = ?2 WHERE id = ?1", document_id,
                               on));
        return ok();
    });
    co_return co_await std::move(setting);
}

Task<Status> data_document_text(DataDb& db, std::int64_t document_id, std::string text) {
    std::string trimmed(platform::trim_white_space(text));
    if (trimmed.empty())
        co_return Error("The description is empty");
    // Counts characters of the trimmed text, so white space around it is free. Exactly 20,000
    // characters pass and 20,001 do not.
    if (platform::count_characters(trimmed) > k_max_document_text_characters)
        co_return Error("The description is too long");
    auto writing = with(db, [&](Connection& connection) {
        return store::set_document_text(connection, db.clock(), document_id, trimmed);
    });
    co_return co_await std::move(writing);
}

Task<Result<std::string>> data_image(DataDb& db, std::int64_t document_id) {
    auto finding = with(db, [document_id](Connection& connection) {
        return store::document_file(connection, document_id);
    });
    auto found = co_await std::move(finding);
    auto file = CO_TRY(std::move(found));
    // A document without a file and one whose stored name is malformed get the same answer, and
    // neither leads to a read.
    if (!file || !valid_kept(*file))
        co_return Error("This isn't a picture");

    const fs::path path = db.files_folder() / *file;
    std::optional<Result<std::string>> bytes;
    // The work reads path and fills bytes by reference, so both must outlive it; awaiting the
    // reading below sees to that.
    std::function<void()> work = [&path, &bytes] {
        bytes.emplace(platform::read_whole_file(path));
    };
    auto reading = detail::run_blocking(std::move(work));
    co_await std::move(reading);
    // An empty optional means the work stored no result, so that is tested before looking inside.
    // A failed read gets this one message, whatever its cause.
    if (!bytes || !bytes->ok())
        co_return Error("The picture is no longer on this computer");
    // A value from check_picture is a refusal, and its text becomes the command's error.
    if (auto refused = platform::check_picture(bytes->value()))
        co_return Error(std::move(*refused));
    co_return fmt::format("data:{};base64,{}", docs::image_mime(path),
                          platform::base64_encode(bytes->value()));
}

Task<Status> data_describe_column(DataDb& db, std::int64_t table_id, std::int64_t position,
                                  std::optional<std::string> description) {
    // The limit applies to the text as given, before trimming: 499 letters and two spaces make 501
    // and are refused.
    if (description &&
        platform::count_characters(*description) > k_max_column_description_characters) {
        co_return fail("A description can be at most {} characters",
                       k_max_column_description_characters);
    }
    // Stays empty for a missing description and for one that is blank after trimming, and the
    // update then clears the column's description.
    std::optional<std::string> stored;
    if (description) {
        std::string trimmed(platform::trim_white_space(*description));
        if (!trimmed.empty())
            stored = std::move(trimmed);
    }
    auto writing = with(db, [&](Connection& connection) -> Status {
        auto changed = TRY(connection.execute(
            "UPDATE x_columns SET description = ?3 WHERE table_id = ?1 AND position = ?2", table_id,
            position, stored));
        // No column has this table and position. That is an error here, whereas data_rename
        // returns ok when no row matches.
        if (changed == 0)
            return Error(std::string(platform::sqlite::k_no_rows));
        return ok();
    });
    co_return co_await std::move(writing);
}

// Finishes without a coroutine and touches only the pending files, so its registration asks for
// that state instead of DataDb.
void data_pending_forget(::talvoria::data::PendingFiles& pending, std::vector<std::string> tokens) {
    for (const std::string& token : tokens)
        pending.remove(token);
}

// The descriptors follow each function's parameters in order, the shared state first. tableId and
// position have the same type, so a swap of those two is not something their types can reveal.
void register_catalogue_commands(CommandTable& table) {
    table.add("data_list", data_list, state<DataDb>());
    table.add("data_rename", data_rename, state<DataDb>(), arg<std::int64_t>("id"),
              arg<std::string>("name"));
    table.add("data_local_only", data_local_only, state<DataDb>(), arg<std::int64_t>("id"),
              arg<bool>("on"));
    table.add("data_delete", data_delete, state<DataDb>(), arg<std::int64_t>("id"));
    table.add("data_delete_table", data_delete_table, state<DataDb>(),
              arg<std::int64_t>("tableId"));
    table.add("data_delete_document", data_delete_document, state<DataDb>(),
              arg<std::int64_t>("documentId"));
    table.add("data_document_pin", data_document_pin, state<DataDb>(),
              arg<std::int64_t>("documentId"), arg<bool>("on"));
    table.add("data_document_text", data_document_text, state<DataDb>(),
              arg<std::int64_t>("documentId"), arg<std::string>("text"));
    table.add("data_image", data_image, state<DataDb>(), arg<std::int64_t>("documentId"));
    table.add("data_describe_column", data_describe_column, state<DataDb>(),
              arg<std::int64_t>("tableId"), arg<std::int64_t>("position"),
              arg<std::optional<std::string>>("description"));
    table.add("data_pending_forget", data_pending_forget, state<::talvoria::data::PendingFiles>(),
              arg<std::vector<std::string>>("tokens"));
}

}  // namespace talvoria::commands::data
