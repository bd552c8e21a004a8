/*
 * These tests call the store's functions directly on a real SQLite file and compare the results
 * with rows seeded by a shared fixture. A typical test changes the catalogue through one store
 * function, then reads it back through another or through plain SQL counts. Failed results become
 * exceptions in the helpers, so a broken step ends its test at once. The later tests compare the
 * profiles kept in x_columns as exact JSON text, and the last one checks that two ways of
 * computing them agree.
 */
#include "data/store.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "data/data_db.hpp"
#include "platform/clock.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::data::store {
namespace {

using platform::sqlite::Statement;
using testing::TempFolder;

// The write connection as DataDb opens it, without the lock, so that the store's functions can be
// called directly.
Connection open_catalogue(const std::filesystem::path& path) {
    platform::sqlite::OpenOptions options;
    options.access = platform::sqlite::Access::ReadWriteCreate;
    auto connection = Connection::open(path, options);
    if (!connection.ok())
        throw std::runtime_error(connection.error().message);
    auto settings =
        connection->execute_batch("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;");
    // The schema is migrated only after the settings have succeeded, since || stops at the first
    // failure. The x_ tables that the fixture fills have to exist from here on.
    if (!settings.ok() || !migrate(*connection).ok())
        throw std::runtime_error("the catalogue could not be prepared");
    return std::move(connection).value();
}

// Turns a failed result into an exception carrying the store's message. GoogleTest reports an
// uncaught exception as a failure of that test, and this also works where ASSERT macros can't be
// used, as in the fixture's constructor and in functions that return a value.
template <typename T>
T expect_value(Result<T> result) {
    if (!result.ok())
        throw std::runtime_error(result.error().message);
    // A result without a value has nothing to return; the branch is discarded at compile time, so
    // the same helper serves Result<void>.
    if constexpr (!std::is_void_v<T>)
        return std::move(result).value();
}

// The outcome of a change whose value the test does not need.
template <typename T>
Status as_status(Result<T> result) {
    // The error is passed on rather than dropped, so a failed change in the table of cases still
    // reaches expect_value with its message.
    if (!result.ok())
        return std::move(result).error();
    return ok();
}

// Takes several statements in one text, which the fixture's long seed and the savepoint pairs
// depend on. A failure throws through expect_value.
void run(Connection& connection, std::string_view sql) {
    expect_value(connection.execute_batch(sql));
}

// Reads a single integer, whatever the query selects: mostly count(*), but also a plain
// updated_at.
std::int64_t count(Connection& connection, std::string_view sql) {
    return expect_value(connection.query_value<std::int64_t>(sql));
}

// Repeats whole pieces, not bytes: 300 times "é" is 300 characters but 600 bytes in UTF-8, which
// lets the tests tell a limit in characters from one in bytes. Zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t index = 0; index < times; ++index)
        text += piece;
    return text;
}

// Two datasets. "Sales" has two tables linked to each other, notes, saved models (two made at
// the same moment), a document with passages and a picture without; "Empty" has nothing and was
// updated at the same moment. A third dataset's table refers to a table of "Sales".
class Catalogue : public ::testing::Test {
protected:
    // Parents are inserted before the rows that refer to them, because the connection enforces
    // foreign keys. Columns, notes, documents and passages are deliberately out of order here, for
    // example column positions 1, 0, 2, so a listing in insertion order would not match. The 'not
    // JSON' values exercise the fallback for unreadable JSON.
    Catalogue() {
        run(connection, R"(
            INSERT INTO x_datasets (id, name, local_only, version, created_at, updated_at) VALUES
                (1, 'Sales', 1, 3, 1000, 5000),
                (2, 'Empty', 0, 1, 2000, 5000),
                (3, 'Staff', 0, 1, 100, 100);
            INSERT INTO x_tables (id, dataset_id, sql_name, label, source, row_count, skipped, created_at) VALUES
                (10, 1, 'orders', 'Orders', 'sales.xlsx / Orders', 3, 1, 1000),
                (11, 1, 'customers', 'Customers', 'sales.xlsx / Customers', 2, 0, 1000),
                (30, 3, 'staff', 'Staff', 'staff.csv', 1, 0, 100);
            CREATE TABLE orders (id INTEGER, customer INTEGER, agent INTEGER);
            CREATE TABLE customers (id INTEGER, name TEXT);
            CREATE TABLE staff (id INTEGER, customer INTEGER);
            INSERT INTO x_columns (table_id, position, sql_name, label, kind, description, unreadable, profile) VALUES
                (10, 1, 'customer', 'Customer', 'integer', 'Who ordered', 0, '{}'),
                (10, 0, 'id', 'Order', 'integer', NULL, 2, '{"filled":3}'),
                (10, 2, 'agent', 'Agent', 'text', NULL, 0, 'not JSON'),
                (11, 0, 'id', 'Id', 'integer', NULL, 0, '{}'),
                (30, 0, 'customer', 'Customer', 'integer', NULL, 0, '{}');
            INSERT INTO x_links (table_id, column_name, ref_table_id, ref_column) VALUES
                (10, 'customer', 11, 'id'),
                (10, 'agent', 30, 'id'),
                (30, 'customer', 11, 'id');
            INSERT INTO x_notes (id, dataset_id, text, origin, created_at, updated_at) VALUES
                (7, 1, 'One row is one order.', 'user', 1500, 1600),
                (5, 1, 'Amounts include tax.', 'model', 1400, 1400);
            INSERT INTO x_models (id, dataset_id, name, kind, target, spec, metrics, data_version, created_at) VALUES
                (1, 1, 'Old', 'regressor', 'orders.amount', '{"w":[1,2]}', '{"r2":0.5}', 2, 1000),
                (2, 1, 'Twin A', 'classifier', 'orders.paid', 'not JSON', '{}', 3, 3000),
                (3, 1, 'Twin B', 'forecast', 'Monthly orders', '[]', 'null', 3, 3000);
            INSERT INTO x_documents (id, dataset_id, name, kind, pages, unit, file, chars, described, created_at, pinned) VALUES
                (21, 1, 'photo.png', 'image', NULL, NULL, '0123456789abcdef01234567.png', 0, 0, 1200, 1),
                (20, 1, 'report.pdf', 'document', 2, 'page', NULL, 320, 1, 1100, 0),
                (31, 3, 'badge.jpg', 'image', NULL, NULL, '76543210fedcba9876543210.jpg', 0, 0, 100, 0);
            INSERT INTO x_passages (id, document_id, page, position, text, context) VALUES
                (101, 20, 2, 1, 'Turnover fell in March.', 'report'),
                (100, 20, 1, 0, ')" +
                            repeat("é", 300) + R"(', 'report');
            INSERT INTO x_chat_all (conversation_id) VALUES ('chat-a');
            INSERT INTO x_chat_datasets (conversation_id, dataset_id) VALUES ('chat-a', 1), ('chat-a', 3);
            INSERT INTO x_chat_tables (conversation_id, table_id) VALUES ('chat-a', 11), ('chat-a', 30);
            INSERT INTO x_chat_documents (conversation_id, document_id) VALUES ('chat-a', 20), ('chat-a', 31);)");
    }

    // Goes straight to the table rather than through dataset(), so the check does not depend on
    // the listing code.
    std::int64_t version_of(std::int64_t dataset) {
        return expect_value(connection.query_value<std::int64_t>(
            "SELECT version FROM x_datasets WHERE id = ?1", dataset));
    }

    // The order of these members matters: the connection opens a file inside the folder, so the
    // folder must be constructed first. Destruction runs backwards and closes the connection
    // before the folder object goes.
    TempFolder folder;
    Connection connection = open_catalogue(folder / "data.sqlite");
    // Later than every seeded update time, the latest being 5000, so a row stamped by this clock
    // can be told from an untouched one.
    platform::ManualClock clock{9000};
};

TEST(StoreHelpers, QuoteJsonAndTime) {
    EXPECT_EQ(quote("plain"), "\"plain\"");
    // A double quote inside a name is doubled, as SQL identifiers need: say "hi" becomes "say
    // ""hi""". The profile tests rely on this for a table and a column with quotes in their names.
    EXPECT_EQ(quote("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(json("{\"a\":[1,2.5]}"), Json::parse("{\"a\":[1,2.5]}"));
    // Text that can't be parsed, and empty text, read as null instead of failing, so one bad row
    // does not make a whole dataset unreadable. The listing test sees the same for the agent
    // column's profile and for the spec of Twin A.
    EXPECT_EQ(json("{not json"), Json(nullptr));
    EXPECT_EQ(json(""), Json(nullptr));
    // Milliseconds since 1970 pass through unchanged. The next clock stands one day earlier than
    // 1970, at -86,400,000, and is raised to 0 so that no negative time is stored.
    EXPECT_EQ(now_ms(platform::ManualClock(1'700'000'000'123)), 1'700'000'000'123);
    EXPECT_EQ(now_ms(platform::ManualClock(-86'400'000)), 0) << "a clock before 1970 reads 0";
    EXPECT_EQ(save_err(Error("disk I/O error")).message, "Couldn't save the data: disk I/O error");
}

// The expected order differs by kind of record. Columns go by position and links by column name,
// so agent precedes customer although it was inserted second. Notes and documents run from the
// oldest to the newest. Models run from the newest to the oldest, and the two made at 3000 are
// ordered by the higher id, 3 before 2.
TEST_F(Catalogue, ListsEveryRecordWithItsMembersInOrder) {
    const Json sales = Json::parse(R"({
        "id": 1, "name": "Sales", "localOnly": true, "version": 3, "createdAt": 1000, "updatedAt": 5000,
        "tables": [
            {"id": 10, "name": "orders", "label": "Orders", "source": "sales.xlsx / Orders", "rows": 3,
             "skipped": 1,
             "columns": [
                {"position": 0, "name": "id", "label": "Order", "kind": "integer", "description": null,
                 "unreadable": 2, "profile": {"filled": 3}},
                {"position": 1, "name": "customer", "label": "Customer", "kind": "integer",
                 "description": "Who ordered", "unreadable": 0, "profile": {}},
                {"position": 2, "name": "agent", "label": "Agent", "kind": "text", "description": null,
                 "unreadable": 0, "profile": null}],
             "links": [
                {"column": "agent", "table": "staff", "refColumn": "id"},
                {"column": "customer", "table": "customers", "refColumn": "id"}]},
            {"id": 11, "name": "customers", "label": "Customers", "source": "sales.xlsx / Customers",
             "rows": 2, "skipped": 0,
             "columns": [{"position": 0, "name": "id", "label": "Id", "kind": "integer",
                          "description": null, "unreadable": 0, "profile": {}}],
             "links": []}],
        "notes": [
            {"id": 5, "datasetId": 1, "text": "Amounts include tax.", "origin": "model", "createdAt": 1400,
             "updatedAt": 1400},
            {"id": 7, "datasetId": 1, "text": "One row is one order.", "origin": "user", "createdAt": 1500,
             "updatedAt": 1600}],
        "models": [
            {"id": 3, "datasetId": 1, "name": "Twin B", "kind": "forecast", "target": "Monthly orders",
             "spec": [], "metrics": null, "dataVersion": 3, "createdAt": 3000},
            {"id": 2, "datasetId": 1, "name": "Twin A", "kind": "classifier", "target": "orders.paid",
             "spec": null, "metrics": {}, "dataVersion": 3, "createdAt": 3000},
            {"id": 1, "datasetId": 1, "name": "Old", "kind": "regressor", "target": "orders.amount",
             "spec": {"w": [1, 2]}, "metrics": {"r2": 0.5}, "dataVersion": 2, "createdAt": 1000}],
        "documents": [
            {"id": 20, "name": "report.pdf", "kind": "document", "pages": 2, "unit": "page", "chars": 320,
             "passages": 2, "described": true, "preview": "PREVIEW", "createdAt": 1100, "pinned": false},
            {"id": 21, "name": "photo.png", "kind": "image", "pages": null, "unit": null, "chars": 0,
             "passages": 0, "described": false, "preview": "", "createdAt": 1200, "pinned": true}]
    })");
    // The first passage by position, not by insertion, supplies the preview. Its 300 characters
    // are cut to 240, which are 480 bytes, so the limit counts characters and can't split an "é"
    // in two.
    Json expected_sales = sales;
    expected_sales["documents"][0]["preview"] = repeat("é", 240);
    const Json empty = Json::parse(R"({"id": 2, "name": "Empty", "localOnly": false, "version": 1,
        "createdAt": 2000, "updatedAt": 5000, "tables": [], "notes": [], "models": [], "documents": []})");

    // Datasets come with the latest update first. Sales and Empty share 5000, so the higher id 2
    // precedes 1, and Staff at 100 is last.
    auto listed = Json(expect_value(datasets(connection)));
    ASSERT_EQ(listed.size(), 3u);
    // Dumped, so that the members' order counts too.
    EXPECT_EQ(listed[0].dump(), empty.dump()) << "the same update time: the higher id first";
    EXPECT_EQ(listed[1].dump(), expected_sales.dump());
    EXPECT_EQ(listed[2]["name"], "Staff");
    // Reading one dataset has to give the same record as its entry in the list, down to the order
    // of the members.
    EXPECT_EQ(Json(expect_value(dataset(connection, 1))).dump(), expected_sales.dump());

    // Asking for one unknown dataset is an error, while a catalogue without datasets, as made
    // below, is a successful empty list.
    EXPECT_EQ(dataset(connection, 99).error().message, "Query returned no rows");
    run(connection, "DELETE FROM x_datasets");
    EXPECT_EQ(expect_value(datasets(connection)).size(), 0u);
}

TEST_F(Catalogue, TableNamesFollowTheDatasetsInTheOrderGiven) {
    // Neither ascending nor in the order of update times, so only the order of the argument can
    // put staff first. Dataset 2 has no tables and adds no name.
    const std::int64_t staff_first[] = {3, 2, 1};
    auto names = expect_value(table_names(connection, staff_first));
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "staff");
    // Compared as a set, because the order of tables within one dataset is not part of what this
    // test promises.
    EXPECT_EQ((std::set<std::string>{names[1], names[2]}),
              (std::set<std::string>{"orders", "customers"}));
    // No datasets give no names, and the call still succeeds.
    EXPECT_TRUE(expect_value(table_names(connection, {})).empty());
}

TEST_F(Catalogue, DeletingADatasetTakesEverythingThatHangsOnIt) {
    // The names of the picture files are handed back to the caller. The report has NULL in its
    // file column and so adds no entry to the list.
    EXPECT_EQ(expect_value(delete_dataset(connection, 1)),
              std::vector<std::string>{"0123456789abcdef01234567.png"})
        << "only pictures have files";

    // These tables all carry a dataset_id, so one query fits them. Columns, links, passages and
    // the chats' tables and documents hang on the dataset only through a table or document id and
    // are checked separately below.
    for (const char* table :
         {"x_tables", "x_notes", "x_models", "x_documents", "x_chat_datasets"}) {
        EXPECT_EQ(
            count(connection, fmt::format("SELECT count(*) FROM {} WHERE dataset_id = 1", table)),
            0)
            << table;
    }
    EXPECT_EQ(count(connection, "SELECT count(*) FROM x_columns WHERE table_id IN (10, 11)"), 0);
    // All three seeded links meet this condition: two start at table 10, and the one from staff
    // points at table 11. The last belongs to dataset 3, so deleting by the owning table alone
    // would leave it dangling.
    EXPECT_EQ(
        count(connection, "SELECT count(*) FROM x_links WHERE ref_table_id = 11 OR table_id = 10"),
        0)
        << "links to its tables from another dataset go too";
    EXPECT_EQ(count(connection, "SELECT count(*) FROM x_passages"), 0);
    // MATCH asks the full-text index itself. An entry left behind there would still be found by a
    // search even though its row in x_passages is gone.
    EXPECT_EQ(count(connection,
                    "SELECT count(*) FROM x_passages_fts WHERE x_passages_fts MATCH 'turnover'"),
              0);
    EXPECT_EQ(count(connection, "SELECT count(*) FROM x_chat_tables WHERE table_id IN (10, 11)"),
              0);
    EXPECT_EQ(
        count(connection, "SELECT count(*) FROM x_chat_documents WHERE document_id IN (20, 21)"),
        0);
    // Imported rows live in tables of their own beside the catalogue, so removing the x_tables
    // rows is not enough; the tables have to be dropped as well.
    EXPECT_EQ(count(connection,
                    "SELECT count(*) FROM sqlite_master WHERE name IN ('orders', 'customers')"),
              0);
    // The rest stays as it was.
    EXPECT_EQ(count(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'staff'"), 1);
    // The chat itself survives and loses only its references: of its tables 11 and 30, the one
    // from Staff remains.
    EXPECT_EQ(count(connection, "SELECT count(*) FROM x_chat_all"), 1);
    EXPECT_EQ(count(connection, "SELECT count(*) FROM x_chat_tables"), 1);
    EXPECT_EQ(count(connection, "SELECT count(*) FROM x_datasets"), 2);

    // Deleting a dataset twice succeeds with an empty list, unlike delete_table and
    // delete_document, which fail on an unknown id.
    EXPECT_EQ(expect_value(delete_dataset(connection, 1)), std::vector<std::string>{})
        << "an unknown dataset deletes nothing";
}

TEST_F(Catalogue, DeletingATableOrADocumentCountsAsAChangeOfItsDataset) {
    // Table 30 is the only table of dataset 3 and is also the target of a link from orders in
    // dataset 1, so this one call touches both datasets.
    expect_value(delete_table(connection, clock, 30));
    EXPECT_EQ(count(connection, "SELECT count(*) FROM x_datasets WHERE id = 3"), 1)
        << "a dataset stays without tables";
    EXPECT_EQ(count(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'staff'"), 0);
    // The links are copied out with auto; a reference would dangle, as the Json it points into is
    // a temporary that ends with this statement. Index 0 is orders, which keeps its link to
    // customers and loses the one to staff.
    auto links = Json(expect_value(dataset(connection, 1)))["tables"][0]["links"];
    EXPECT_EQ(links,
              Json::parse(R"([{"column": "customer", "table": "customers", "refColumn": "id"}])"))
        << "links to the table from another dataset go";
    EXPECT_EQ(count(connection, "SELECT count(*) FROM x_chat_tables WHERE table_id = 30"), 0);

    // The result is the name of the document's stored file, or nothing where it has none, as for
    // this report. Deleting the picture below returns its name.
    EXPECT_EQ(expect_value(delete_document(connection, clock, 20)), std::nullopt);
    EXPECT_EQ(count(connection, "SELECT count(*) FROM x_passages"), 0);
    EXPECT_EQ(count(connection,
                    "SELECT count(*) FROM x_passages_fts WHERE x_passages_fts MATCH 'turnover'"),
              0);
    EXPECT_EQ(count(connection, "SELECT count(*) FROM x_chat_documents WHERE document_id = 20"), 0);
    EXPECT_EQ(expect_value(delete_document(connection, clock, 31)),
              std::optional<std::string>("76543210fedcba9876543210.jpg"));

    // Unknown ids fail and change nothing.
    EXPECT_EQ(delete_table(connection, clock, 99).error().message, "Query returned no rows");
    EXPECT_EQ(delete_document(connection, clock, 99).error().message, "Query returned no rows");
    EXPECT_EQ(document_file(connection, 99).error().message, "Query returned no rows");
    // Dataset 1 goes from 3 to 4 through its one deleted document; losing a link to another
    // dataset's table does not count. Dataset 3 goes from 1 to 3, one step for its table and one
    // for its picture. The failed calls add nothing.
    EXPECT_EQ(version_of(1), 4);
    EXPECT_EQ(version_of(3), 3);
    EXPECT_EQ(expect_value(document_file(connection, 21)),
              std::optional<std::string>("0123456789abcdef01234567.png"));
}

// What each change does to its dataset's version and update time.
TEST_F(Catalogue, OnlyContentChangesMoveTheVersionAndTheUpdateTime) {
    struct Case {
        const char* change;
        // Held as a callable, so that the change runs inside its savepoint in the loop and not
        // while the list is being built.
        std::function<Status()> make;
        std::int64_t version_after;
        std::int64_t updated_after;
    };
    // The update time seeded for dataset 1, and below it the time of the fixture's clock. Both
    // have to follow the fixture if its numbers change.
    const std::int64_t before = 5000;
    const std::int64_t now = 9000;
    // The ids name a dataset, a document and a table of the fixture. The lambda holds this by
    // reference, so it has to outlive the loop below.
    ChatSources scope{false, {1}, {20}, {10}};
    // Deleting a table or a document moves the version from 3 to 4 and stamps the time. Notes,
    // models and a chat's scope leave both alone, even when they are written through the clock. A
    // new kind of change to a dataset belongs in this list with the outcome it should have.
    std::vector<Case> cases{
        {"delete a table", [&] { return delete_table(connection, clock, 11); }, 4, now},
        {"delete a document",
         [&]() -> Status { return as_status(delete_document(connection, clock, 21)); }, 4, now},
        {"add a note",
         [&]() -> Status {
             return as_status(add_note(connection, clock, 1, "More.", "user", std::nullopt));
         },
         3, before},
        {"change a note",
         [&]() -> Status { return as_status(update_note(connection, clock, 7, "Less.")); }, 3,
         before},
        {"delete a note", [&] { return delete_note(connection, 7); }, 3, before},
        {"save a model",
         [&]() -> Status {
             return as_status(
                 save_model(connection, clock, 1, "New", "regressor", "t", "{}", "{}"));
         },
         3, before},
        {"delete a model", [&] { return delete_model(connection, 1); }, 3, before},
        {"set a chat's scope", [&] { return set_chat_sources(connection, "chat-b", scope); }, 3,
         before},
    };
    for (auto& [change, make, version_after, updated_after] : cases) {
        SCOPED_TRACE(change);
        // Each case starts from the seeded rows, so version 3 is the base every time and table 11
        // or note 7 is there again. SQLite refuses BEGIN inside an open transaction, so the
        // store's changes must be able to run nested in this savepoint.
        run(connection, "SAVEPOINT one_change");
        expect_value(make());
        EXPECT_EQ(version_of(1), version_after);
        EXPECT_EQ(count(connection, "SELECT updated_at FROM x_datasets WHERE id = 1"),
                  updated_after);
        // ROLLBACK TO undoes the change but leaves the savepoint open; RELEASE closes it, so
        // savepoints don't pile up from case to case.
        run(connection, "ROLLBACK TO one_change; RELEASE one_change");
    }
}

// The kind decides the shape of a profile. Numeric kinds have max, mean, min and sum, dates only
// their range, and bool, text and unknown kinds a list of frequent values. An integer column gets
// both while it has few distinct values: 12 still have the list, 13 don't.
TEST_F(Catalogue, ProfilesDescribeEachColumnByItsKind) {
    // A name with a double quote in it, for the table and for a column, as an import may make.
    run(connection, R"(
        INSERT INTO x_tables (id, dataset_id, sql_name, label, source, created_at)
            VALUES (40, 2, 'kinds "all"', 'Kinds', 'kinds.csv', 0);
        INSERT INTO x_columns (table_id, position, sql_name, label, kind) VALUES
            (40, 0, 'small', 'Small', 'integer'),
            (40, 1, 'thirteen', 'Thirteen', 'integer'),
            (40, 2, 'price', 'Price', 'number'),
            (40, 3, 'cost', 'Cost', 'money'),
            (40, 4, 'share', 'Share', 'percent'),
            (40, 5, 'day', 'Day', 'date'),
            (40, 6, 'at "time"', 'At', 'datetime'),
            (40, 7, 'paid', 'Paid', 'bool'),
            (40, 8, 'note', 'Note', 'text'),
            (40, 9, 'odd', 'Odd', 'a kind of a later version');
        CREATE TABLE "kinds ""all""" (small INTEGER, thirteen INTEGER, price REAL, cost REAL,
            share REAL, day TEXT, "at ""time""" TEXT, paid INTEGER, note TEXT, odd);)");
    // "small" holds each of 1 to 12 as often as its value, so that no two counts tie; "thirteen"
    // holds 0 to 12 once each in the first 13 rows.
    std::int64_t row = 0;
    // Value 1 fills one row, value 2 two rows and so on, 1 + 2 + ... + 12 = 78 rows in all. The
    // row counter runs on across values, so thirteen gets 0 to 12 in rows 0 to 12 and NULL in the
    // other 65.
    for (std::int64_t value = 1; value <= 12; ++value) {
        for (std::int64_t copy = 0; copy < value; ++copy, ++row) {
            expect_value(connection.execute(
                R"(INSERT INTO "kinds ""all""" (small, thirteen) VALUES (?1, ?2))", value,
                row < 13 ? std::optional<std::int64_t>(row) : std::nullopt));
        }
    }
    // Longer than the 60 characters that a profile keeps of a text, so the expected entry shows
    // the cut, again counted in characters.
    const std::string long_text = repeat("é", 100);
    // In the new table the rowids follow the inserts from 1, so these updates hit known rows. The
    // odd column has no declared type and keeps the blob x'00' as it is; a blob has no JSON form
    // and appears as null in the frequent values. Nothing writes cost, which stays NULL
    // throughout.
    run(connection, R"(
        UPDATE "kinds ""all""" SET price = 1.5, share = 0.25, day = '2024-01-31',
            "at ""time""" = '2024-01-31T10:00:00', paid = 1, odd = 'x' WHERE rowid = 1;
        UPDATE "kinds ""all""" SET price = 2.5, share = 0.75, day = '2023-12-01', paid = 1,
            odd = x'00' WHERE rowid = 2;
        UPDATE "kinds ""all""" SET price = 5, paid = 1, note = 'short', odd = 'x' WHERE rowid = 3;
        UPDATE "kinds ""all""" SET paid = 0 WHERE rowid = 4;)");
    expect_value(connection.execute(
        R"(UPDATE "kinds ""all""" SET note = ?1 WHERE rowid IN (5, 6, 7))", long_text));

    expect_value(profile_table(connection, 40));

    // In small each value is also its own count, so the list runs from [12,12] down to [1,1], the
    // most frequent first.
    std::string small_top;
    for (int value = 12; value >= 1; --value)
        small_top += fmt::format("{}[{},{}]", value == 12 ? "" : ",", value, value);
    // One text per column, by position. Figures are written as reals even for integers, so 12
    // reads 12.0. For small the sum is 1*1 + 2*2 + ... + 12*12 = 650, and 650 / 78 gives the mean.
    // The column without values has null figures rather than zeros, as a zero would look like
    // data.
    const std::vector<std::string> expected{
        R"({"distinct":12,"filled":78,"max":12.0,"mean":8.333333333333334,"min":1.0,"sum":650.0,"top":[)" +
            small_top + "]}",
        R"({"distinct":13,"filled":13,"max":12.0,"mean":6.0,"min":0.0,"sum":78.0})",
        R"({"distinct":3,"filled":3,"max":5.0,"mean":3.0,"min":1.5,"sum":9.0})",
        R"({"distinct":0,"filled":0,"max":null,"mean":null,"min":null,"sum":null})",
        R"({"distinct":2,"filled":2,"max":0.75,"mean":0.5,"min":0.25,"sum":1.0})",
        R"({"distinct":2,"filled":2,"max":"2024-01-31","min":"2023-12-01"})",
        R"({"distinct":1,"filled":1,"max":"2024-01-31T10:00:00","min":"2024-01-31T10:00:00"})",
        R"({"distinct":2,"filled":4,"top":[[1,3],[0,1]]})",
        R"({"distinct":2,"filled":4,"top":[[")" + repeat("é", 60) + R"(",3],["short",1]]})",
        R"({"distinct":2,"filled":3,"top":[["x",2],[null,1]]})",
    };
    auto profiles = expect_value(
        connection.query_all("SELECT profile FROM x_columns WHERE table_id = 40 ORDER BY position",
                             [](Statement& statement) { return statement.get<std::string>(0); }));
    // Stops here on a difference, because the loop below indexes both lists by the same position.
    ASSERT_EQ(profiles.size(), expected.size());
    for (std::size_t position = 0; position < expected.size(); ++position)
        EXPECT_EQ(profiles[position], expected[position]) << "position " << position;

    EXPECT_EQ(profile_table(connection, 99).error().message, "Query returned no rows");
}

// The columns of a wide table are counted in several scans; each keeps its own figures.
TEST_F(Catalogue, ProfilesOfAWideTableStayWithTheirColumns) {
    // The kinds repeat every three positions, number, date, text, so neighbouring columns have
    // profiles of different shapes, and a result stored one column off can't match.
    constexpr int k_columns = 150;
    run(connection,
        "INSERT INTO x_tables (id, dataset_id, sql_name, label, source, created_at) "
        "VALUES (41, 2, 'wide', 'Wide', 'wide.csv', 0)");
    // The raw string ends at the first parenthesis followed by a quote, so the text stops after
    // the opening parenthesis of the column list. The loop adds the columns, and the closing one
    // comes with the INSERT.
    std::string create = R"(CREATE TABLE "wide" ()";
    std::string values;
    for (int position = 0; position < k_columns; ++position) {
        const char* kind = position % 3 == 0 ? "number" : position % 3 == 1 ? "date" : "text";
        // ?2 is used twice, so name and label are the same text, c0 to c149.
        expect_value(
            connection.execute("INSERT INTO x_columns (table_id, position, sql_name, label, kind) "
                               "VALUES (41, ?1, ?2, ?2, ?3)",
                               position, fmt::format("c{}", position), kind));
        create += fmt::format("{}c{}", position == 0 ? "" : ", ", position);
        // A number column holds its own position. The others hold a day from 1 to 28, which
        // January always has: position 64 gives 64 % 28 + 1 = 9, so 2024-01-09.
        values +=
            fmt::format("{}{}", position == 0 ? "" : ", ",
                        position % 3 == 0 ? std::to_string(position)
                                          : fmt::format("'2024-01-{:02}'", position % 28 + 1));
    }
    run(connection, create + "); INSERT INTO wide VALUES (" + values + ");");

    expect_value(profile_table(connection, 41));

    auto profiles = expect_value(
        connection.query_all("SELECT profile FROM x_columns WHERE table_id = 41 ORDER BY position",
                             [](Statement& statement) { return statement.get<std::string>(0); }));
    ASSERT_EQ(profiles.size(), static_cast<std::size_t>(k_columns));
    // The first and the last column and several between them, with all three kinds among them: 63
    // is a number, 64 a date and 65 a text.
    for (int position : {0, 63, 64, 65, 129, 147, 149}) {
        std::string expected;
        if (position % 3 == 0) {
            // Doubled braces are literal ones in a format string, and {0} puts the position in
            // four places. With a single row the maximum, mean, minimum and sum are all that
            // value, for example 63.0.
            expected = fmt::format(
                R"({{"distinct":1,"filled":1,"max":{0}.0,"mean":{0}.0,"min":{0}.0,"sum":{0}.0}})",
                position);
        } else {
            // The same formula as at the insert; the two must change together. Position 149 gives
            // 2024-01-10.
            const std::string day = fmt::format("2024-01-{:02}", position % 28 + 1);
            expected =
                position % 3 == 1
                    ? fmt::format(R"({{"distinct":1,"filled":1,"max":"{0}","min":"{0}"}})", day)
                    : fmt::format(R"({{"distinct":1,"filled":1,"top":[["{0}",1]]}})", day);
        }
        EXPECT_EQ(profiles[position], expected) << "position " << position;
    }
}

// Values counted as an import writes them give the same profiles as a scan of the table: the
// distinct counts, the frequent values with their ties in the order that SQL lists them, and the
// mean and sum to the last bit, added in the rows' order. INTEGER columns keep whole reals as
// integers, REAL columns hold one zero and no NaN, whole numbers whose sum leaves the integers'
// range are summed all the same, and a column whose values the counting can't place is scanned
// instead.
TEST_F(Catalogue, CountedValuesProfileAsAScanOfTheTable) {
    run(connection, R"(
        INSERT INTO x_tables (id, dataset_id, sql_name, label, source, created_at)
            VALUES (42, 2, 'counted', 'Counted', 'counted.csv', 0);
        INSERT INTO x_columns (table_id, position, sql_name, label, kind) VALUES
            (42, 0, 'whole', 'Whole', 'integer'),
            (42, 1, 'real', 'Real', 'number'),
            (42, 2, 'word', 'Word', 'text'),
            (42, 3, 'yes', 'Yes', 'bool'),
            (42, 4, 'mixed', 'Mixed', 'text'),
            (42, 5, 'huge', 'Huge', 'integer');
        CREATE TABLE counted (whole INTEGER, real REAL, word TEXT, yes INTEGER, mixed TEXT,
            huge INTEGER);)");
    using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
    // 1e16 and the integer after it are one number, and an INTEGER column stores both as that
    // integer, so the counting has to join them. 2.5 can't become an integer and stays real. The
    // large negative real is the lower end of the 64-bit range, and the empty Value stands for
    // NULL.
    const std::vector<Value> wholes = {std::int64_t{-3},
                                       std::int64_t{0},
                                       std::int64_t{7},
                                       2.5,
                                       1e16,
                                       std::int64_t{10'000'000'000'000'000},
                                       -9223372036854775808.0,
                                       std::int64_t{2},
                                       Value{}};
    // The two zeros must count as one value. SQLite stores a bound NaN as NULL, so those rows must
    // not count as filled.
    const std::vector<Value> reals = {1.5, -0.0, 0.0, std::nan(""), 2.0, 1e300, Value{}};
    // Capital, accented and prefix-sharing words make the order among equal counts visible. The
    // text of 70 characters is longer than the 60 that a profile shows.
    const std::vector<Value> words = {std::string("b"), std::string("a"), std::string("ab"),
                                      std::string("B"), std::string("é"), repeat("ü", 70),
                                      std::string(""),  Value{}};
    // A TEXT column turns the integer 1 into the text '1' when it is stored, so the value handed
    // to the counting is not the one in the table.
    const std::vector<Value> mixed = {std::string("x"), std::int64_t{1}};
    // Added in another order, these sum to another real.
    const std::vector<Value> huge = {std::int64_t{9'000'000'000'000'000'000}, std::int64_t{1},
                                     std::int64_t{-3}, std::int64_t{9'000'000'000'000'000'001}};
    std::vector<CountedValues> counted;
    // One counter per column, in the order of the CREATE TABLE above. The affinity tells it which
    // conversions the column applies to stored values, so this list has to match the declared
    // types.
    for (const char* affinity : {"INTEGER", "REAL", "TEXT", "INTEGER", "TEXT", "INTEGER"})
        counted.emplace_back(affinity);
    auto statement =
        expect_value(connection.prepare("INSERT INTO counted VALUES (?, ?, ?, ?, ?, ?)"));
    // Counts that tie often: each value comes back every few rows.
    for (std::size_t row = 0; row < 200; ++row) {
        // Stepping by 7 through nine values visits 0, 7, 5, 3, 1, 8, 6, 4, 2 before it repeats, so
        // over 200 rows each entry of wholes comes 22 or 23 times. Such near-equal counts leave
        // the order to the rule for ties.
        const std::array<Value, 6> values = {wholes[row * 7 % wholes.size()],
                                             reals[row * 5 % reals.size()],
                                             words[(row * 3 + row / 7) % words.size()],
                                             std::int64_t(row % 3 == 0),
                                             mixed[row % 2],
                                             huge[(row + row / 5) % huge.size()]};
        for (std::size_t column = 0; column < values.size(); ++column) {
            // SQLite numbers its parameters from 1, the array from 0.
            const int index = static_cast<int>(column) + 1;
            std::visit(
                [&](const auto& value) {
                    using T = std::decay_t<decltype(value)>;
                    // A NULL is bound but not passed to the counter, which takes filled values
                    // only. A NaN does reach it, as a double.
                    if constexpr (std::is_same_v<T, std::monostate>) {
                        expect_value(statement.bind(index, nullptr));
                    } else {
                        // Table and counter receive the same value in the same row order. That
                        // order matters for the sums, because adding reals in another order can
                        // change the last bits.
                        expect_value(statement.bind(index, value));
                        counted[column].add(
                            std::conditional_t<std::is_same_v<T, std::string>, std::string_view, T>(
                                value));
                    }
                },
                values[column]);
        }
        expect_value(statement.run());
        // SQLite accepts new bindings only after a stepped statement has been reset, so this has
        // to come before the next row.
        expect_value(statement.reset());
    }
    // Settling comes after the last value and before the counters are asked or handed to
    // profile_table.
    for (CountedValues& values : counted)
        values.settle();
    // The mixed column is the one that the counting can't place. Its profile must still match
    // below, which it can only do by scanning that column.
    EXPECT_TRUE(counted[4].given_up());

    auto profiles = [&] {
        return expect_value(connection.query_all(
            "SELECT profile FROM x_columns WHERE table_id = 42 ORDER BY position",
            [](Statement& row) { return row.get<std::string>(0); }));
    };
    // Without counters every column is scanned, which gives the reference for the comparison.
    expect_value(profile_table(connection, 42));
    const auto scanned = profiles();
    // Clears the scanned profiles. Otherwise a second call that wrote nothing would leave them in
    // place, and the comparison would pass.
    run(connection, "UPDATE x_columns SET profile = '{}' WHERE table_id = 42");
    expect_value(profile_table(connection, 42, counted));
    // Compares the stored texts, so the order of frequent values and the last digit of each sum
    // and mean have to agree.
    EXPECT_EQ(profiles(), scanned);
    // Guards the comparison itself: whole has 7 distinct values, few enough for a frequent list,
    // so the order of ties was really compared.
    EXPECT_NE(scanned[0].find("\"top\""), std::string::npos) << scanned[0];
    // Half of the 200 rows hold about 9e18, so the sum is near 9e20, far beyond the 64-bit limit
    // of about 9.2e18. A missing sum would read as 0 and fail here.
    EXPECT_GT(platform::Json::parse(scanned[5]).value("sum", 0.0), 1e20) << scanned[5];
}

}  // namespace
}  // namespace talvoria::data::store
