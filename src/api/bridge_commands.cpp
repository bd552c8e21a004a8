/*
 * Binds the page's bridge commands to the Bridge in the application state, each handler forwarding
 * straight to it; lines sent for an id must come before its bridge_end.
 */
#include "api/bridge_commands.hpp"

#include <string>
#include <utility>

#include "api/bridge.hpp"

namespace talvoria::commands::bridge {

namespace {

namespace relay = talvoria::bridge;

void bridge_enable(relay::Bridge& bridge, bool on) {
    bridge.set_enabled(on);
}

void bridge_send(relay::Bridge& bridge, std::string id, std::string line) {
    bridge.send(id, std::move(line));
}

void bridge_end(relay::Bridge& bridge, std::string id) {
    bridge.end(id);
}

}  // namespace

// The sources after each handler follow its parameter order: the state first, then the arguments
// by name.
void register_commands(CommandTable& table) {
    table.add("bridge_enable", bridge_enable, state<relay::Bridge>(), arg<bool>("on"));
    table.add("bridge_send", bridge_send, state<relay::Bridge>(), arg<std::string>("id"),
              arg<std::string>("line"));
    table.add("bridge_end", bridge_end, state<relay::Bridge>(), arg<std::string>("id"));
}

}  // namespace talvoria::commands::bridge
