/*
 * Gives the page its means of stopping long commands: several command names share one handler,
 * which passes the request id from the "requestId" argument to the ChatCancels state.
 */
#include "commands/cancel_commands.hpp"

#include <string>

#include "commands/registry.hpp"

namespace talvoria::commands::cancel {

namespace {

void cancel_request(platform::ChatCancels& cancels, const std::string& request_id) {
    cancels.cancel(request_id);
}

}  // namespace

void register_commands(CommandTable& table) {
    for (const char* name : {"cloud_chat_cancel", "local_chat_cancel", "connector_call_cancel",
                             "project_run_cancel"}) {
        table.add(name, cancel_request, state<platform::ChatCancels>(),
                  arg<std::string>("requestId"));
    }
}

}  // namespace talvoria::commands::cancel
