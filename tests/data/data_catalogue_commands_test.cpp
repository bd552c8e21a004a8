/*
 * Calls the catalogue commands by name with JSON arguments and checks the answer together with the
 * rows and files left behind. The fixture opens a new database in a temporary folder, places it in
 * the application's state and fills it with two datasets. Tests then send a command through call
 * and look at the result through value and kept, using the same DataDb object as the commands. A
 * command with nothing to return answers null, and a refusal is an object with one error sentence.
 * Cases within a loop often build on the rows left by the case before, so their order matters.
 */
#include "data/data_catalogue_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "documents/pending_files.hpp"
#include "platform/clock.hpp"
#include "platform/encoding.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "support/dispatch_call.hpp"
#include "support/files.hpp"
#include "support/picture_headers.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::commands::data::catalogue_tests {
namespace {

namespace fs = std::filesystem;
using platform::sqlite::Connection;
using shell::Json;
using testing::answer_json;
using testing::dispatch_call;
using testing::TempFolder;
using testing::write_file;

Json refused(const std::string& sentence) {
    // Answers are compared as whole JSON values, so the exact wording of a refusal is part of what
    // is tested.
    return {{"error", sentence}};
}

// These two names are repeated as literals in the fixture's rows 21 and 22 and in its list of
// files; change them together.
const std::string k_kept_png = "0123456789abcdef01234567.png";
const std::string k_kept_jpeg = "ABCDEF0123456789abcdef01.jpeg";

// A kept picture's bytes: a header whose size the picture gate reads, then its own name.
std::string kept_bytes(const std::string& name) {
    // Putting the name into the bytes makes the files differ, so an answer built from the wrong
    // file would be noticed.
    return testing::png_header(32, 24) + "bytes of " + name;
}

TEST(ValidKept, TakesTwentyFourHexDigitsADotAndAShortExtension) {
    struct Case {
        std::string_view name;
        bool kept;
    };
    // The extension takes one to five letters or digits: "jpeg5" just fits and "pngpng" is one too
    // long. The digits must number exactly 24, in either case, so 23 and 25 both fail. A slash is
    // refused in either part.
    const Case cases[] = {
        {"0123456789abcdef01234567.png", true},     {"0123456789ABCDEF01234567.webp", true},
        {"0123456789abcdef01234567.a", true},       {"0123456789abcdef01234567.jpeg5", true},
        {"0123456789abcdef0123456.png", false},     {"0123456789abcdef012345678.png", false},
        {"0123456789abcdef01234567.pngpng", false}, {"0123456789abcdef01234567.", false},
        {"0123456789abcdef01234567", false},        {"0123456789abcdef01234567.tar.gz", false},
        {"0123456789abcdef0123456g.png", false},    {"0123456789abcdef01234567.p/g", false},
        {"../23456789abcdef01234567.png", false},   {"", false},
    };
    for (const auto& test : cases)
        EXPECT_EQ(valid_kept(test.name), test.kept) << test.name;
}

// The catalogue commands through the application's own command table, over a real database file
// with a dataset of a table, a document and pictures whose files lie in "data-files".
class DataCatalogue : public ::testing::Test {
protected:
    DataCatalogue() {
        // The state is filled before any command is dispatched.
        app.state().emplace<platform::Runtime>(1, 2);
        auto opened = DataDb::open(folder / "data.sqlite", clock);
        // Throws because a fatal GoogleTest assertion can't be used in a constructor; the same
        // goes for the sql helper, which is called from here.
        if (!opened.ok())
            throw std::runtime_error(opened.error().message);
        // The application owns the database from here on, and the fixture keeps a pointer to that
        // same object. Test and command therefore share one lock, which the last test relies on.
        db = &app.state().manage<DataDb>(std::move(opened).value());
        pending = &app.state().emplace<::talvoria::data::PendingFiles>(clock);
        // Staff has the later updated_at, 9 against 5, which decides the listing order. Documents
        // 23 and 24 are images whose stored names break the rule for kept names, one with 23
        // digits and one with a six-letter extension. The orders table really exists, so removals
        // can be checked against the schema as well as the catalogue rows.
        sql(R"(
            INSERT INTO x_datasets (id, name, version, created_at, updated_at) VALUES
                (1, 'Sales', 4, 5, 5), (2, 'Staff', 1, 9, 9);
            INSERT INTO x_tables (id, dataset_id, sql_name, label, source, created_at) VALUES
                (10, 1, 'orders', 'Orders', 'orders.csv', 0);
            CREATE TABLE orders (region TEXT);
            INSERT INTO x_columns (table_id, position, sql_name, label, kind, description) VALUES
                (10, 0, 'region', 'Region', 'text', 'Where it was sold');
            INSERT INTO x_documents (id, dataset_id, name, kind, file, created_at) VALUES
                (20, 1, 'report.pdf', 'document', NULL, 0),
                (21, 1, 'cat.png', 'image', '0123456789abcdef01234567.png', 0),
                (22, 1, 'dog.jpeg', 'image', 'ABCDEF0123456789abcdef01.jpeg', 0),
                (23, 2, 'short.png', 'image', '0123456789abcdef0123456.png', 0),
                (24, 2, 'long.png', 'image', '0123456789abcdef01234567.pngpng', 0);)");
        // The two badly named files are written as well. Otherwise a refusal to read them could
        // simply mean they are absent, and their survival after a removal could not be checked.
        for (const auto* name : {"0123456789abcdef01234567.png", "ABCDEF0123456789abcdef01.jpeg",
                                 "0123456789abcdef0123456.png", "0123456789abcdef01234567.pngpng"})
            write_file(db->files_folder() / name, kept_bytes(name));
    }

    Json call(std::string name, Json arguments) {
        return answer_json(dispatch_call(app, std::move(name), std::move(arguments)));
    }

    void sql(std::string_view text) {
        // Goes through with, as value does, so the helpers also stop working once the lock is
        // poisoned.
        auto done =
            db->with([&](Connection& connection) { return connection.execute_batch(text); });
        if (!done.ok())
            throw std::runtime_error(done.error().message);
    }

    // T can be an optional, which is how a NULL column is told apart from an empty text.
    template <typename T = std::int64_t>
    T value(std::string_view text) {
        return db->with([&](Connection& connection) { return connection.query_value<T>(text); })
            .value();
    }

    bool kept(const std::string& name) { return fs::exists(db->files_folder() / name); }

    // Members are built in this order and destroyed in reverse: app needs the folder's path to
    // start, and the database it owns uses the clock and lies in the folder, so both must outlive
    // it.
    TempFolder folder;
    // Stands still during a test, which allows updated_at to be compared with now_ms() exactly.
    platform::ManualClock clock{1'700'000'000'000};
    shell::HeadlessApp app{folder / "app"};
    // Neither pointer owns anything; both point into the application's state and are set in the
    // constructor.
    DataDb* db = nullptr;
    ::talvoria::data::PendingFiles* pending = nullptr;
};

TEST_F(DataCatalogue, ListsRenamesAndKeepsDatasetsLocal) {
    auto listed = call("data_list", Json::object());
    // Stops the test before listed[0] is read from an answer of the wrong size.
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "Staff") << "most recently updated first";

    struct Case {
        std::string name;
        Json answer;
        // The name in the database after the call, which for a refused name is the one left by the
        // case before.
        std::string stored;
    };
    const std::string hundred(100, 'x');
    // Runs of whitespace shrink to one space and the ends are trimmed. A name of 100 characters is
    // cut to 80 without an error, unlike a long description, which is refused.
    const Case cases[] = {
        {"  North \t\n\r  sales  ", nullptr, "North sales"},
        {hundred, nullptr, hundred.substr(0, 80)},
        {" \t\n", refused("A name can't be empty"), hundred.substr(0, 80)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(call("data_rename", {{"id", 1}, {"name", test.name}}), test.answer);
        EXPECT_EQ(value<std::string>("SELECT name FROM x_datasets WHERE id = 1"), test.stored);
    }
    EXPECT_EQ(value("SELECT updated_at FROM x_datasets WHERE id = 1"), clock.now_ms());
    EXPECT_EQ(value("SELECT version FROM x_datasets WHERE id = 1"), 4) << "a rename is no change";

    EXPECT_EQ(call("data_local_only", {{"id", 2}, {"on", true}}), nullptr);
    EXPECT_EQ(value("SELECT local_only FROM x_datasets WHERE id = 2"), 1);
    // Still the seeded 9: switching local_only does not count as an update and so does not move
    // the dataset in the list.
    EXPECT_EQ(value("SELECT updated_at FROM x_datasets WHERE id = 2"), 9);
    EXPECT_EQ(call("data_local_only", {{"id", 2}, {"on", false}}), nullptr);
    EXPECT_EQ(value("SELECT local_only FROM x_datasets WHERE id = 2"), 0);

    EXPECT_EQ(call("data_document_pin", {{"documentId", 20}, {"on", true}}), nullptr);
    EXPECT_EQ(value("SELECT pinned FROM x_documents WHERE id = 20"), 1);

    // Unknown ids change nothing and are no error.
    EXPECT_EQ(call("data_rename", {{"id", 99}, {"name", "Ghost"}}), nullptr);
    EXPECT_EQ(call("data_local_only", {{"id", 99}, {"on", true}}), nullptr);
    EXPECT_EQ(call("data_document_pin", {{"documentId", 99}, {"on", true}}), nullptr);
    EXPECT_EQ(value("SELECT count(*) FROM x_datasets WHERE name = 'Ghost'"), 0);
}

TEST_F(DataCatalogue, DescriptionsAreCheckedBeforeTheyAreStored) {
    struct Case {
        Json description;
        Json answer;
        // Empty stands for NULL, which is what a cleared description is stored as.
        std::optional<std::string> stored;
    };
    const std::string five_hundred(500, 'd');
    // Length is checked before trimming: two spaces and 499 letters make 501 and are refused
    // although the trimmed text would fit, and 501 spaces are too long rather than empty. Refused
    // cases leave the earlier 500 letters in place. Blank text and null both clear the
    // description; "again" stands between them so that the null has something to clear.
    const Case cases[] = {
        {five_hundred, nullptr, five_hundred},
        {"  " + std::string(499, 'd'), refused("A description can be at most 500 characters"),
         five_hundred},
        {std::string(501, ' '), refused("A description can be at most 500 characters"),
         five_hundred},
        {"  Sold in \n", nullptr, "Sold in"},
        {"   ", nullptr, std::nullopt},
        {"again", nullptr, "again"},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.description.dump().substr(0, 20));
        EXPECT_EQ(call("data_describe_column",
                       {{"tableId", 10}, {"position", 0}, {"description", test.description}}),
                  test.answer);
        EXPECT_EQ(value<std::optional<std::string>>(
                      "SELECT description FROM x_columns WHERE table_id = 10"),
                  test.stored);
    }
    // A missing column or table is an error here, whereas renaming an unknown dataset passes
    // silently.
    const Json no_rows = refused("data storage error: Query returned no rows");
    EXPECT_EQ(
        call("data_describe_column", {{"tableId", 10}, {"position", 1}, {"description", "x"}}),
        no_rows);
    EXPECT_EQ(
        call("data_describe_column", {{"tableId", 99}, {"position", 0}, {"description", "x"}}),
        no_rows);

    // Document texts are trimmed before they are measured, the opposite of column descriptions: a
    // space on either side of 20,000 letters makes 20,002 characters and is accepted, while 20,001
    // letters are not.
    const std::string twenty_thousand(20'000, 'w');
    EXPECT_EQ(call("data_document_text", {{"documentId", 21}, {"text", " \n "}}),
              refused("The description is empty"));
    EXPECT_EQ(call("data_document_text", {{"documentId", 21}, {"text", twenty_thousand + "w"}}),
              refused("The description is too long"));
    // Read before the accepted call, to show that neither refusal marked the picture as described.
    EXPECT_EQ(value("SELECT described FROM x_documents WHERE id = 21"), 0);
    EXPECT_EQ(
        call("data_document_text", {{"documentId", 21}, {"text", " " + twenty_thousand + " "}}),
        nullptr);
    EXPECT_EQ(value("SELECT described FROM x_documents WHERE id = 21"), 1);
    // The accepted text is also stored as passages, not just flagged on the document row.
    EXPECT_GT(value("SELECT count(*) FROM x_passages WHERE document_id = 21"), 0);
    EXPECT_EQ(call("data_document_text", {{"documentId", 99}, {"text", "A cat"}}), no_rows);
}

TEST_F(DataCatalogue, PicturesAreReadOnlyUnderAKeptName) {
    struct Case {
        std::int64_t document;
        Json answer;
    };
    // The media type follows the extension. Document 20 has no file, and 23 and 24 are refused for
    // their names alone, since their files do exist. An unknown id fails earlier, when its row is
    // looked up.
    const Case cases[] = {
        {21, "data:image/png;base64," + platform::base64_encode(kept_bytes(k_kept_png))},
        {22, "data:image/jpeg;base64," + platform::base64_encode(kept_bytes(k_kept_jpeg))},
        {20, refused("This isn't a picture")},
        {23, refused("This isn't a picture")},
        {24, refused("This isn't a picture")},
        {99, refused("data storage error: Query returned no rows")},
    };
    for (const auto& test : cases)
        EXPECT_EQ(call("data_image", {{"documentId", test.document}}), test.answer)
            << test.document;

    // The row and its name are still valid, so only the missing file can cause the different
    // sentence.
    fs::remove(db->files_folder() / k_kept_png);
    EXPECT_EQ(call("data_image", {{"documentId", 21}}),
              refused("The picture is no longer on this computer"));
}

TEST_F(DataCatalogue, RemovalsTakeTheRowsFirstAndOnlyKeptFiles) {
    // Removing a document removes its kept picture; a text document has none.
    EXPECT_EQ(call("data_delete_document", {{"documentId", 22}}), nullptr);
    EXPECT_FALSE(kept(k_kept_jpeg));
    EXPECT_EQ(call("data_delete_document", {{"documentId", 20}}), nullptr);
    // Seeded as 4 and raised by one for each of the two removed documents; a rename leaves it
    // alone.
    EXPECT_EQ(value("SELECT version FROM x_datasets WHERE id = 1"), 6);

    // A picture file removed by hand does not hold up the dataset's removal.
    fs::remove(db->files_folder() / k_kept_png);
    EXPECT_EQ(call("data_delete", {{"id", 1}}), nullptr);
    EXPECT_EQ(value("SELECT count(*) FROM x_datasets WHERE id = 1"), 0);
    EXPECT_EQ(value("SELECT count(*) FROM x_tables"), 0);
    // The imported data lives in a table of its own, so deleting catalogue rows alone would leave
    // it behind.
    EXPECT_EQ(value("SELECT count(*) FROM sqlite_schema WHERE name = 'orders'"), 0);

    // Stored names that are not kept names are never removed, though their rows go.
    EXPECT_EQ(call("data_delete", {{"id", 2}}), nullptr);
    // Documents 20 and 22 went one at a time and 21 with the first dataset, so 23 and 24 were the
    // last rows.
    EXPECT_EQ(value("SELECT count(*) FROM x_documents"), 0);
    EXPECT_TRUE(kept("0123456789abcdef0123456.png"));
    EXPECT_TRUE(kept("0123456789abcdef01234567.pngpng"));

    EXPECT_EQ(call("data_delete", {{"id", 2}}), nullptr) << "an unknown dataset is no error";
}

TEST_F(DataCatalogue, ATableIsRemovedWithItsDataTable) {
    EXPECT_EQ(call("data_delete_table", {{"tableId", 10}}), nullptr);
    EXPECT_EQ(value("SELECT count(*) FROM x_columns"), 0);
    EXPECT_EQ(value("SELECT count(*) FROM sqlite_schema WHERE name = 'orders'"), 0);
    // Removing its only table leaves the dataset itself in place.
    EXPECT_EQ(value("SELECT count(*) FROM x_datasets WHERE id = 1"), 1);
    // Removing the same table twice is an error, while removing an unknown dataset is not.
    EXPECT_EQ(call("data_delete_table", {{"tableId", 10}}),
              refused("data storage error: Query returned no rows"));
}

TEST_F(DataCatalogue, ForgettingPreviewsNeverFails) {
    // This token is never passed to the command; it shows that only the listed tokens are
    // forgotten.
    pending->insert("kept-token", folder / "a.csv");
    pending->insert("dropped-token", folder / "b.csv");
    EXPECT_EQ(call("data_pending_forget", {{"tokens", Json::array()}}), nullptr);
    // The unknown token comes first, so the command has to carry on past it to reach the one that
    // exists.
    EXPECT_EQ(call("data_pending_forget", {{"tokens", {"never-issued", "dropped-token"}}}),
              nullptr);
    EXPECT_TRUE(pending->get("kept-token"));
    EXPECT_FALSE(pending->get("dropped-token"));
}

TEST_F(DataCatalogue, APoisonedLockAnswersUnavailableFromThenOn) {
    // An exception thrown inside with, while the lock is held, poisons it; a returned error would
    // not be the same test.
    auto fails_half_way = [](Connection&) -> Status {
        throw std::runtime_error("stopped half-way");
    };
    // with passes the exception on to its caller, and the cast discards a result that is never
    // produced.
    EXPECT_THROW(static_cast<void>(db->with(fails_half_way)), std::runtime_error);
    const Json unavailable = refused("data storage is unavailable");
    // Reading and writing commands are both tried, since the lock stays poisoned and does not
    // recover after the first refusal.
    EXPECT_EQ(call("data_list", Json::object()), unavailable);
    EXPECT_EQ(call("data_rename", {{"id", 1}, {"name", "New"}}), unavailable);
    EXPECT_EQ(call("data_delete", {{"id", 1}}), unavailable);
    EXPECT_TRUE(kept(k_kept_png)) << "nothing is removed without the rows";
    // The file is still on disk, but its name has to come from the database row, so the picture
    // can't be read either.
    EXPECT_EQ(call("data_image", {{"documentId", 21}}), unavailable);
}

}  // namespace
}  // namespace talvoria::commands::data::catalogue_tests
