#pragma once

// Terminals on a project folder inside the application's window: the user's login shell on a
// pseudo-terminal in the project's folder. Its output streams to the page as events; the page
// sends keystrokes and size changes back. The assistant never uses these terminals.
//
// Each terminal has three plain threads: a writer that hands queued keystrokes to the terminal
// in order, a reader that turns the terminal's output into events, and a waiter that takes the
// terminal off the table some time after its shell has ended.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::shell {
class Channel;
}
namespace talvoria::store {
class Db;
}

namespace talvoria::project_term {

inline constexpr std::size_t k_most_terminals = 8;
inline constexpr std::size_t k_read_size = 8192;

// What a terminal's channel carries: a piece of output, always whole characters and never empty,
// or the end of the output, after which nothing follows.
struct TermEvent {
    enum class Kind { Output, Exit };
    Kind kind = Kind::Output;
    std::string text;
};
void to_json(platform::Json& out, const TermEvent& event);

// The text of one read, without cutting a character: the bytes join `pending` (what the last
// read left unfinished); a buffer that ends inside a character keeps that incomplete tail in
// `pending` for the next read, and invalid bytes become U+FFFD.
std::string utf8_text(std::string& pending, std::string_view bytes);

// The table of open terminals, at most 8 over all projects. Created empty at setup; closing it
// (close_all, or destroying it) hangs up every shell.
class Terminals {
public:
    Terminals();
    ~Terminals();
    Terminals(const Terminals&) = delete;
    Terminals& operator=(const Terminals&) = delete;

    // Opens a terminal of `columns` by `rows` on the project folder `root` (canonical) and
    // answers its id. Output goes to `channel` until the shell ends.
    Result<std::string> open(const std::string& project_id, const std::string& root,
                             std::uint16_t columns, std::uint16_t rows,
                             const shell::Channel& channel);

    // Hands `data` to the terminal's shell as typed, without waiting for it.
    Status write(const std::string& id, std::string_view data);
    // Sets the terminal's size; the shell is told of the change.
    Status resize(const std::string& id, std::uint16_t columns, std::uint16_t rows);

    // Takes the terminal off the table and hangs up its shell. An unknown id does nothing.
    void close(const std::string& id);
    // Closes every terminal opened on the project.
    void close_project(const std::string& project_id);
    // Closes every terminal.
    void close_all();

    // The number of open terminals.
    std::size_t count() const;

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

// The commands' halves.
platform::Task<Result<std::string>> project_term_open(store::Db& db, Terminals& terminals,
                                                      std::string id, std::uint16_t cols,
                                                      std::uint16_t rows, shell::Channel on_event);
Status project_term_write(Terminals& terminals, const std::string& term_id,
                          const std::string& data);
platform::Task<Status> project_term_resize(Terminals& terminals, std::string term_id,
                                           std::uint16_t cols, std::uint16_t rows);

}  // namespace talvoria::project_term
