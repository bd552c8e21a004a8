// What the page receives: the members of answers and events in the order their records are
// described, and the sentences that refuse an argument. Both are read as the text the dispatcher
// hands to the shell, which is the text the page parses.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "commands/registry.hpp"
#include "connectors/connectors.hpp"
#include "connectors/custom_connectors.hpp"
#include "connectors/mcp.hpp"
#include "documents/attachments.hpp"
#include "documents/attachments_commands.hpp"
#include "documents/documents_commands.hpp"
#include "local/downloads.hpp"
#include "local/models.hpp"
#include "local/runtime.hpp"
#include "platform/runtime.hpp"
#include "shell/headless_app.hpp"
#include "store/store.hpp"
#include "support/dispatch_call.hpp"
#include "support/engine_stand_in.hpp"
#include "support/temp_folder.hpp"
#include "web/browser.hpp"
#include "web/fetch.hpp"
#include "web/web_commands.hpp"

namespace talvoria::commands {
namespace {

using shell::Json;

// The text of an answer as the shell writes it for the page.
std::string page_text(const shell::Answer& answer) {
    // Compact output with non-ASCII characters left as they are. With the replace handler invalid
    // UTF-8 becomes U+FFFD, where the default handler would throw.
    if (const auto* json = std::get_if<Json>(&answer))
        return json->dump(-1, ' ', false, Json::error_handler_t::replace);
    // The prefix exists for these tests: it keeps an error apart from a JSON answer with the same
    // words.
    if (const auto* error = std::get_if<shell::ErrorText>(&answer))
        return "error: " + error->text;
    return "bytes";
}

// A record as the command wrapper answers it or an event carries it.
template <typename T>
std::string page_text_of(const T& record) {
    // Uses the record's own JSON conversion, so the order seen here is the order in which that
    // conversion adds its members.
    return page_text(shell::Answer(Json(record)));
}

TEST(AnswerOrder, RecordsOfEachSubsystemKeepTheirDescribedOrder) {
    struct Case {
        const char* what;
        // Filled while the table is built, so the loop below only compares finished strings.
        std::string text;
        std::string expected;
    };

    // Records like this are filled by position. The two trailing flags differ, so swapping them in
    // the record or in its conversion would show up as wrong values for vision and onCpu.
    talvoria::runtime::ServerInfo server{"chat-tiny", "tiny", 41234, 4096, true, false};
    talvoria::runtime::LoadProgress load{"chat-tiny", "tiny", 10, 20};
    // Both empty optionals must appear as null. Leaving them out would change the set of members
    // the page receives.
    talvoria::runtime::RuntimeProgress install{"cpu", "downloading", 5, std::nullopt, std::nullopt};
    talvoria::models::DownloadProgress download{"tiny", talvoria::models::DownloadState::Failed, 1,
                                                2, "stopped"};
    // The last value is free-form JSON about the model and is nested under "info" unchanged.
    talvoria::models::ModelOnDisk on_disk{
        "tiny", talvoria::models::Source::App, {{"tiny.gguf", 3, false}}, Json{{"name", "Tiny"}}};

    // Assigned by name, with url before name, while the expected text has name before url. The
    // order of the output doesn't follow the order of assignment.
    talvoria::connectors::Connection connection;
    connection.id = "c-0123456789";
    connection.account = "example.com";
    connection.connected_at = 1700000000;
    connection.url = "https://example.com/mcp";
    connection.name = "Example";
    connection.read_only = true;
    // The empty optional at the end leaves no trace in the expected text, unlike the null members
    // of other records: a tool's object ends with readOnly.
    talvoria::mcp::Tool tool{"search", "Search",    "Finds things", Json{{"type", "object"}},
                             true,     std::nullopt};
    talvoria::custom_connectors::Probe probe{"https://example.com/mcp", "ready", {tool}};
    // The names b and a are deliberately not in alphabetical order, so sorting the members
    // anywhere on the way would fail the comparison.
    talvoria::mcp::CallResult called{"found", Json{{"b", 1}, {"a", 2}}, false};

    talvoria::browser::PageEvent page{"https://example.com/", "Example", false};
    talvoria::web::FetchedText fetched{"https://example.com/", 200, "text/html", "Hello", false};
    web::WebSettings settings{std::nullopt, true};

    // Only three members are set. The others show their defaults: kind "text", truncated false,
    // and null for image, error, fileId and pages.
    talvoria::attachments::Attachment attachment;
    attachment.name = "a.txt";
    attachment.size = 3;
    attachment.text = "abc";
    documents::StoredDocument document{"d1", "report.pdf", 1234};

    // Long expectations are split into neighbouring raw strings, which the language joins into
    // one. The pieces must therefore add no spaces or line breaks, as the comparison is exact.
    const Case cases[] = {
        // Local models and engines.
        {"ServerInfo", page_text_of(server),
         R"({"role":"chat-tiny","modelId":"tiny","port":41234,"contextSize":4096,"vision":true,)"
         R"("onCpu":false})"},
        {"LoadProgress", page_text_of(load),
         R"({"role":"chat-tiny","modelId":"tiny","loadedBytes":10,"totalBytes":20})"},
        {"RuntimeProgress", page_text_of(install),
         R"({"backend":"cpu","phase":"downloading","receivedBytes":5,"totalBytes":null,)"
         R"("error":null})"},
        {"DownloadProgress", page_text_of(download),
         R"({"modelId":"tiny","state":"failed","receivedBytes":1,"totalBytes":2,)"
         R"("error":"stopped"})"},
        {"ModelOnDisk", page_text_of(on_disk),
         R"({"id":"tiny","source":"app","files":[{"name":"tiny.gguf","sizeBytes":3,)"
         R"("partial":false}],"info":{"name":"Tiny"}})"},
        // Connectors.
        {"Connection", page_text_of(connection),
         R"({"id":"c-0123456789","account":"example.com","connectedAt":1700000000,)"
         R"("name":"Example","url":"https://example.com/mcp","readOnly":true})"},
        {"Probe", page_text_of(probe),
         R"({"url":"https://example.com/mcp","needs":"ready","tools":[{"name":"search",)"
         R"("title":"Search","description":"Finds things","inputSchema":{"type":"object"},)"
         R"("readOnly":true}]})"},
        // A server's own members keep the order the server wrote them in.
        {"CallResult", page_text_of(called),
         R"({"text":"found","structured":{"b":1,"a":2},"isError":false})"},
        // Web access and the browser.
        {"PageEvent", page_text_of(page),
         R"({"url":"https://example.com/","title":"Example","loading":false})"},
        {"FetchedText", page_text_of(fetched),
         R"({"url":"https://example.com/","status":200,"contentType":"text/html",)"
         R"("text":"Hello","truncated":false})"},
        {"WebSettings", page_text_of(settings), R"({"searxngUrl":null,"hasToken":true})"},
        // Attachments and documents.
        {"Attachment", page_text_of(attachment),
         R"({"name":"a.txt","kind":"text","size":3,"text":"abc","image":null,)"
         R"("truncated":false,"error":null,"fileId":null,"pages":null})"},
        {"StoredDocument", page_text_of(document),
         R"({"id":"d1","name":"report.pdf","sizeBytes":1234})"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.what);
        EXPECT_EQ(item.text, item.expected);
    }
}

TEST(AnswerOrder, ACommandsAnswerAndEventReachThePageInThatOrder) {
    // Declared before the app so that it is destroyed after it, while the app's state may still
    // refer to paths inside.
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    // Comes first because the engine runtime created below is given this object.
    auto& tasks = app.state().emplace<platform::Runtime>(1, 2);
    // The list of source folders is empty, so the scan finds nothing but the app's own models.
    auto& dirs = app.state().emplace<talvoria::models::ModelDirs>(
        folder / "data" / "models", std::vector<talvoria::models::ModelDirs::SourceFolder>{});
    app.state().emplace<talvoria::models::Downloads>();
    app.state().manage(talvoria::runtime::Runtime::create(tasks, folder / "data").value());
    // Three bytes long, which is the sizeBytes the scan must report.
    testing::write_model_file(dirs, "tiny", "tiny.gguf", 3);

    // Saves z before a. The scan that follows has to return them in that order, which shows that
    // storing and reading back doesn't sort the members.
    EXPECT_EQ(page_text(testing::dispatch_call(
                  app, "model_save_info", {{"modelId", "tiny"}, {"info", {{"z", 1}, {"a", 2}}}})),
              "null");
    EXPECT_EQ(page_text(testing::dispatch_call(app, "models_scan", Json::object())),
              R"([{"id":"tiny","source":"app","files":[{"name":"tiny.gguf","sizeBytes":3,)"
              R"("partial":false}],"info":{"z":1,"a":2}}])");

    (void)testing::dispatch_call(app, "mlx_ensure", {{"kind", "text"}});
    auto events = app.events();
    // Stops the test before events[0] is read from an empty list. A count of one also shows that
    // saving and scanning sent no events of their own.
    ASSERT_EQ(events.size(), 1u);
    // A refusal still arrives as a complete progress record: zero bytes received, an unknown total
    // as null, and the sentence in the error member.
    EXPECT_EQ(
        events[0].payload.dump(),
        R"({"backend":"mlx","phase":"failed","receivedBytes":0,"totalBytes":null,)"
        R"("error":"MLX models need a Mac with Apple Silicon and macOS 14 (Sonoma) or newer."})");
}

// ---- argument errors ----------------------------------------------------------------------------

// A table of commands whose arguments are the real records, each answering null once its
// arguments are read.
CommandTable argument_table() {
    CommandTable table;
    // Takes any arguments and returns nothing, so a call succeeds with null exactly when all its
    // arguments could be read. Whatever else comes back was produced by the reading.
    auto accept = [](auto&&...) {};
    // One command covers the plain types: a string, an integer with a narrow range, an optional
    // that may be missing, and a list whose elements are checked one by one.
    table.add("take_numbers", accept, arg<std::string>("text"), arg<std::uint16_t>("port"),
              arg<std::optional<bool>>("pinned"), arg<std::vector<std::int64_t>>("ids"));
    table.add("take_message", accept, arg<talvoria::store::StoredMessage>("message"));
    table.add("take_bounds", accept, arg<talvoria::browser::Bounds>("bounds"));
    // Optional as a whole, so null is accepted, yet an object given here is still checked for
    // repeated names.
    table.add("take_options", accept, arg<std::optional<talvoria::web::FetchOptions>>("options"));
    table.add("take_files", accept, arg<documents::ChatFiles>("files"));
    // A list of records, so an error inside one element is reported under the argument's name,
    // without the element's position.
    table.add("take_phone_files", accept, arg<std::vector<attachments::PhoneFile>>("files"));
    table.add("take_request", accept, arg<talvoria::models::DownloadRequest>("request"));
    return table;
}

// Calls `name` with the JSON text `text`, parsed and kept as the shell does.
std::string call_with_text(const CommandTable& table, shell::HeadlessApp& app, std::string name,
                           std::string text) {
    // Stays in place if the responder is never called, so a lost answer fails the comparison with
    // a readable text.
    std::string answered = "(no answer)";
    // Carries the arguments both parsed and as the original text. A parsed object holds one value
    // per name, so a repeated name can be seen only in the text.
    shell::Call call{std::move(name),
                     platform::parse_lenient(text).value(),
                     {},
                     shell::Responder([&](shell::Answer answer) { answered = page_text(answer); }),
                     text};
    // The responder writes to a local variable by reference, so the answer has to arrive before
    // dispatch() returns. A command that answered later could not be tested with this helper.
    dispatch(table, app, call);
    return answered;
}

TEST(ArgumentErrors, ReadAsTheJsonReaderWordsThem) {
    testing::TempFolder folder;
    shell::HeadlessApp app{folder.path()};
    const CommandTable table = argument_table();
    struct Case {
        const char* command;
        const char* text;
        const char* inner;  // after "invalid args `{key}` for command `{command}`: "; empty: read
        // Names the argument at fault. Rows that expect null leave it empty, as it isn't used
        // then.
        const char* key = "";
    };
    // Each failing row has one mistake, so the order in which arguments are read doesn't matter. A
    // u16 ends at 65535, so 70000 and -1 are integers with an invalid value, while 8.5 is the
    // wrong type altogether. A missing argument is worded as a missing key of the command, a
    // missing member inside a record as a missing field.
    const Case cases[] = {
        {"take_numbers", R"({"text": "a", "port": 80, "ids": [1, -2]})", ""},
        {"take_numbers", R"({"port": 80, "ids": []})",
         "command take_numbers missing required key text", "text"},
        {"take_numbers", R"({"text": 5, "port": 80, "ids": []})",
         "invalid type: integer `5`, expected a string", "text"},
        {"take_numbers", R"({"text": null, "port": 80, "ids": []})",
         "invalid type: null, expected a string", "text"},
        {"take_numbers", R"({"text": "a", "port": 70000, "ids": []})",
         "invalid value: integer `70000`, expected u16", "port"},
        {"take_numbers", R"({"text": "a", "port": -1, "ids": []})",
         "invalid value: integer `-1`, expected u16", "port"},
        {"take_numbers", R"({"text": "a", "port": 8.5, "ids": []})",
         "invalid type: floating point `8.5`, expected u16", "port"},
        {"take_numbers", R"({"text": "a", "port": 80, "pinned": "yes", "ids": []})",
         "invalid type: string \"yes\", expected a boolean", "pinned"},
        {"take_numbers", R"({"text": "a", "port": 80, "ids": {"a": 1}})",
         "invalid type: map, expected a sequence", "ids"},
        {"take_numbers", R"({"text": "a", "port": 80, "ids": [1, "2"]})",
         "invalid type: string \"2\", expected i64", "ids"},
        {"take_message",
         R"({"message": {"seq": 1, "role": "user", "display": "", "content": "", "meta": ""}})",
         ""},
        {"take_message", R"({"message": {"seq": 1, "role": "user", "display": "", "content": ""}})",
         "missing field `meta`", "message"},
        {"take_message",
         R"({"message": {"seq": 1, "role": "user", "role": "user", "display": "", "content": "",)"
         R"( "meta": ""}})",
         "duplicate field `role`", "message"},
        {"take_message", R"({"message": "hello"})",
         "invalid type: string \"hello\", expected struct StoredMessage", "message"},
        {"take_bounds", R"({"bounds": {"x": 1, "y": 2, "width": 3}})", "missing field `height`",
         "bounds"},
        {"take_bounds", R"({"bounds": {"x": 1, "y": 2, "width": 3, "height": 4, "x": 5}})",
         "duplicate field `x`", "bounds"},
        // A name repeated elsewhere in the call is no concern of this argument.
        {"take_bounds",
         R"({"other": {"a": 1, "a": 2}, "bounds": {"x": 1, "y": 2, "width": 3, "height": 4}})", ""},
        {"take_options", R"({"options": {"timeoutMs": 5, "timeoutMs": 6}})",
         "duplicate field `timeoutMs`", "options"},
        {"take_options", R"({"options": null})", ""},
        {"take_files", R"({"files": {"images": ["a"], "images": ["b"]}})",
         "duplicate field `images`", "files"},
        {"take_phone_files",
         R"({"files": [{"name": "a", "data": ""}, {"name": "b", "name": "c"}]})",
         "duplicate field `name`", "files"},
        {"take_phone_files", R"({"files": [{"name": "a"}]})", "missing field `data`", "files"},
        {"take_request", R"({"request": {"modelId": "m"}})", "missing field `files`", "request"},
    };
    for (const auto& item : cases) {
        // The argument text identifies the row, since command names repeat.
        SCOPED_TRACE(item.text);
        // For port 70000 this gives "error: invalid args `port` for command `take_numbers`:
        // invalid value: integer `70000`, expected u16". The leading "error: " is the one
        // page_text() adds.
        std::string expected = std::string(item.inner).empty()
                                   ? "null"
                                   : fmt::format("error: invalid args `{}` for command `{}`: {}",
                                                 item.key, item.command, item.inner);
        EXPECT_EQ(call_with_text(table, app, item.command, item.text), expected);
    }
}

}  // namespace
}  // namespace talvoria::commands
