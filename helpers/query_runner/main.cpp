// The query runner: one read-only statement of the assistant's, run over the knowledge base in a
// process of its own. The request comes on standard input and the answer goes to standard output
// (src/data/query_wire.cpp says how both are written).
//
// The library looks at the clock between its own steps, and one call of a function over long
// values is one step that can last minutes. The application ends this program at the time limit
// instead, whatever it is doing. Until then the program runs in the same sandbox the application
// would give the statement (read-only, the authorizer, the value and pattern limits, its own
// deadline), and besides within bounds on its memory and its files, so that a statement the
// application has not yet stopped cannot take the machine's memory or disk either.

#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <string_view>

#include "confine.hpp"
#include "data/query.hpp"

namespace query = talvoria::data::query;

namespace {

// The longest temporary file the library may write while it sorts or groups.
constexpr std::uint64_t k_max_file_bytes = 2ULL * 1024 * 1024 * 1024;

// Bounds what this process may take, and ends it with the application.
void confine() {
    talvoria::helpers::confine({query::k_runner_address_space_bytes, 0, k_max_file_bytes});
    talvoria::platform::sqlite::set_heap_limit(query::k_runner_heap_bytes);
}

std::string read_input() {
    std::string input;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
        if (count == 0)
            return input;
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return input;
        }
        input.append(buffer, static_cast<std::size_t>(count));
    }
}

void write_output(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t count = write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        // The application stopped reading: it has no more use for the answer.
        if (count <= 0)
            _exit(1);
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
}

talvoria::Result<query::QueryResult> answer(const query::RunnerRequest& request) {
    try {
        auto connection = TRY(query::open_read_only(request.database));
        return query::run_here(connection, request.sql, request.table_names, request.max_rows,
                               request.time_limit, request.max_bytes);
    } catch (const std::bad_alloc&) {
        // Memory the program's own code could not get fails as the library's does.
        query::Scope scope(request.table_names);
        return talvoria::fail("SQL error: out of memory. Tables you can use: {}", scope.names);
    }
}

}  // namespace

int main() {
    confine();
    auto request = query::decode_request(read_input());
    // Every failure is told in the answer, which the application reads only from a runner that
    // ended by itself with code 0.
    if (!request.ok()) {
        query::encode_answer(
            talvoria::fail("The query stopped unexpectedly: {}", request.error().message),
            write_output);
        return 0;
    }
    query::encode_answer(answer(*request), write_output);
    return 0;
}
