/*
 * Puts the four terminal commands into the command table, three of them handled directly by
 * functions of project_term.
 */
#include "projects/project_term_commands.hpp"

#include <cstdint>
#include <string>

#include "projects/project_term.hpp"
#include "store/db.hpp"

namespace talvoria::commands::project_term {

namespace term = ::talvoria::project_term;

namespace {

// Gives the member function close() the shape of the other handlers: the terminals first, then the
// id.
void project_term_close(term::Terminals& terminals, const std::string& term_id) {
    terminals.close(term_id);
}

}  // namespace

void register_commands(CommandTable& table) {
    // The bindings follow the order of the handler's parameters: database, terminals, id, columns,
    // rows and the output channel.
    table.add("project_term_open", term::project_term_open, state<store::Db>(),
              state<term::Terminals>(), arg<std::string>("id"), arg<std::uint16_t>("cols"),
              arg<std::uint16_t>("rows"), channel<term::TermEvent>("onEvent"));
    table.add("project_term_write", term::project_term_write, state<term::Terminals>(),
              arg<std::string>("termId"), arg<std::string>("data"));
    table.add("project_term_resize", term::project_term_resize, state<term::Terminals>(),
              arg<std::string>("termId"), arg<std::uint16_t>("cols"), arg<std::uint16_t>("rows"));
    table.add("project_term_close", project_term_close, state<term::Terminals>(),
              arg<std::string>("termId"));
}

}  // namespace talvoria::commands::project_term
