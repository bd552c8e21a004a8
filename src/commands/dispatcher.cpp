/*
 * Routes each call of the page to its command and turns an exception that escapes the command into
 * an answer. The call is looked up by name first, then its contents move into an Invocation. A
 * synchronous command runs on that at once; an asynchronous one is wrapped in `run_task` and
 * spawned on the shared runtime, which must be in the application's state by then. Both ways go
 * through `unexpected_failure` when something is thrown, so the failure is recorded as well as
 * answered.
 */
#include "commands/dispatcher.hpp"

#include <exception>

#include <fmt/core.h>

#include "account/account_commands.hpp"
#include "account/crash_capture.hpp"
#include "account/desktop_commands.hpp"
#include "account/feedback_commands.hpp"
#include "api/bridge_commands.hpp"
#include "api/local_api_commands.hpp"
#include "cloud/cloud_commands.hpp"
#include "commands/cancel_commands.hpp"
#include "connectors/connectors_commands.hpp"
#include "connectors/custom_connectors_commands.hpp"
#include "connectors/github_commands.hpp"
#include "connectors/local_connectors_commands.hpp"
#include "data/data_catalogue_commands.hpp"
#include "data/data_commands.hpp"
#include "data/data_import_commands.hpp"
#include "data/passages_commands.hpp"
#include "documents/attachments_commands.hpp"
#include "documents/documents_commands.hpp"
#include "local/disk_usage_commands.hpp"
#include "local/downloads_commands.hpp"
#include "local/mlx_commands.hpp"
#include "local/models_commands.hpp"
#include "local/probe_commands.hpp"
#include "local/runtime_commands.hpp"
#include "media/images_commands.hpp"
#include "media/speech_commands.hpp"
#include "platform/runtime.hpp"
#include "projects/project_apps_commands.hpp"
#include "projects/project_copy_commands.hpp"
#include "projects/project_git_commands.hpp"
#include "projects/project_run_commands.hpp"
#include "projects/project_symbols_commands.hpp"
#include "projects/project_term_commands.hpp"
#include "projects/project_watch_commands.hpp"
#include "projects/projects_commands.hpp"
#include "store/conversation_commands.hpp"
#include "store/memory_commands.hpp"
#include "store/secrets_commands.hpp"
#include "web/browser_commands.hpp"
#include "web/search_view_commands.hpp"
#include "web/web_commands.hpp"

namespace talvoria::commands {

namespace {

// Every command module adds itself here, once.
CommandTable build_command_table() {
    // The order of these calls does not matter, since commands are found by name, but names must
    // be unique across all modules: a second registration of a name throws std::logic_error.
    // `data` has four registration functions, each with its own line here.
    CommandTable table;
    account::register_commands(table);
    attachments::register_commands(table);
    bridge::register_commands(table);
    browser::register_commands(table);
    cloud::register_commands(table);
    connectors::register_commands(table);
    github::register_commands(table);
    images::register_commands(table);
    custom_connectors::register_commands(table);
    local_connectors::register_commands(table);
    local_api::register_commands(table);
    conversation::register_commands(table);
    data::register_commands(table);
    data::register_passage_commands(table);
    documents::register_commands(table);
    downloads::register_commands(table);
    feedback::register_commands(table);
    cancel::register_commands(table);
    memory::register_commands(table);
    mlx::register_commands(table);
    models::register_commands(table);
    probe::register_commands(table);
    projects::register_commands(table);
    project_copy::register_commands(table);
    project_symbols::register_commands(table);
    project_watch::register_commands(table);
    project_git::register_commands(table);
    project_run::register_commands(table);
    project_term::register_commands(table);
    project_apps::register_commands(table);
    runtime::register_commands(table);
    secrets::register_commands(table);
    disk_usage::register_commands(table);
    desktop::register_commands(table);
    data::register_catalogue_commands(table);
    data::register_import_commands(table);
    search_view::register_commands(table);
    speech::register_commands(table);
    web::register_commands(table);
    return table;
}

// Expected failures are answered by the wrapper; this catches only what a command let escape, so
// that the page's call still ends with a sentence.
std::string describe_unexpected(std::string_view command, std::exception_ptr failure) {
    // Rethrowing gives access to the exception behind the pointer. A std::runtime_error with the
    // text "disk full" from `memory_add` gives "command memory_add failed unexpectedly: disk
    // full"; a thrown value that is not a std::exception offers no text, so the sentence ends
    // without a cause.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return fmt::format("command {} failed unexpectedly: {}", command, error.what());
    } catch (...) {
        return fmt::format("command {} failed unexpectedly", command);
    }
}

// The program goes on after such a failure, but it is a fault all the same: it goes to the crash
// marker too, which a normal exit removes again.
std::string unexpected_failure(std::string_view command, std::exception_ptr failure) {
    std::string sentence = describe_unexpected(command, failure);
    ::talvoria::feedback::record_survived_failure(fmt::format("command {}", command), sentence);
    return sentence;
}

// `call` is taken by value so that it lives in the coroutine's frame, where the command can refer
// to it across suspensions. `command` is only a reference into the table, which therefore has to
// outlive the task.
platform::Task<void> run_task(const Command& command, Invocation call) {
    std::exception_ptr failure;
    try {
        co_await command.run_async(call);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        std::string sentence = unexpected_failure(call.name, failure);
        // A command may throw after it has answered. The failure is recorded either way, but a
        // second answer would break the rule of one answer per call.
        if (call.responder.pending())
            call.responder.answer_error(std::move(sentence));
    }
}

}  // namespace

const CommandTable& command_table() {
    // A function-local static is initialised by one thread while others wait. If building throws,
    // nothing is kept and the next call builds again.
    static const CommandTable table = build_command_table();
    return table;
}

bool dispatch(shell::AppHandle& app, shell::Call& call) {
    return dispatch(command_table(), app, call);
}

bool dispatch(const CommandTable& table, shell::AppHandle& app, shell::Call& call) {
    // The lookup comes before any move, so that a false answer leaves the call whole for the
    // shell.
    const Command* command = table.find(call.name);
    if (command == nullptr)
        return false;

    // The text is needed only by the few readers that refuse a member given twice.
    std::string text = command->info.reads_text ? std::move(call.text) : std::string();
    // The name is copied, while the payload, headers and responder are moved: from here on the
    // answer has to go through the invocation, no longer through `call`.
    Invocation invocation{&app,
                          call.name,
                          std::move(call.payload),
                          std::move(call.headers),
                          std::move(call.responder),
                          std::move(text)};
    if (command->info.mode == Mode::Sync) {
        try {
            command->run_sync(invocation);
        } catch (...) {
            std::string sentence = unexpected_failure(invocation.name, std::current_exception());
            if (invocation.responder.pending())
                invocation.responder.answer_error(std::move(sentence));
        }
        return true;
    }

    // The responder has already been taken from the call, so a missing runtime must be answered
    // here. The result is still true, because the command exists and the shell must not answer a
    // second time.
    auto* runtime = app.state().try_get<platform::Runtime>();
    if (runtime == nullptr) {
        invocation.responder.answer_error(fmt::format(
            "command {} cannot run: the task runtime has not been set up", invocation.name));
        return true;
    }
    // The invocation moves into the task because this function returns before the command has
    // finished.
    runtime->spawn(run_task(*command, std::move(invocation)));
    return true;
}

}  // namespace talvoria::commands
