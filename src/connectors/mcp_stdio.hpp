#pragma once

// The client for MCP servers that run on this computer: a program started as a child process in a
// process group of its own, spoken to in lines of JSON over its standard input and output. The
// program starts with the first request, keeps running between requests, starts again after it
// stopped or misbehaved, and is stopped with everything it started. The messages are those of the
// HTTP client (connectors/mcp.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/mcp.hpp"
#include "platform/async.hpp"
#include "platform/guarded.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace talvoria::mcp_stdio {

using Json = mcp::Json;

// What starts a server.
struct Launch {
    std::string command;  // a program name or a path
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

// Refuses a launch that cannot be right before anything runs.
Status check(const Launch& launch);

// The program file for `command`: a path as given, when it names a regular file; otherwise the
// first executable file of that name in the directories of `login_path`, or of this process's own
// PATH when there is no login PATH.
std::optional<std::string> find_program(std::string_view command,
                                        const std::optional<std::string>& login_path);

struct Options {
    // How long the program may take to answer "initialize", and any later request.
    std::chrono::milliseconds start_limit = std::chrono::minutes(3);
    std::chrono::milliseconds request_limit = std::chrono::minutes(2);
    // The login shell's PATH, which the program gets and is looked up on.
    std::function<platform::Task<std::optional<std::string>>()> login_path;
};

// The default options: the real limits and the login shell's PATH.
Options default_options();

// A program's output cut into lines as its bytes arrive. Only the unfinished last line is held,
// and no more of it than the longest answer (mcp::k_answer_limit).
class OutputLines {
public:
    enum class Taken {
        Line,      // `line` holds the next whole line, without its line feed
        NeedMore,  // no whole line yet: append more output
        TooLarge,  // a line longer than the longest answer
    };

    void append(std::string_view bytes) { m_buffer.append(bytes); }
    Taken take(std::string& line);

private:
    std::string m_buffer;
    std::size_t m_searched = 0;  // how much of the buffer is known to hold no line feed
};

// What one line of a program's output is to the request `id` that waits for its answer.
struct LineMeaning {
    enum class Kind {
        Other,    // not JSON, or a message for something else: read on
        Answer,   // the answer: `answer`
        Request,  // a request of the program's own, refused with `refusal`
    };
    Kind kind = Kind::Other;
    mcp::Answer answer;
    Json refusal;
};

LineMeaning read_output_line(std::string_view line, std::uint64_t id);

class StdioClient {
public:
    // A client that starts nothing until its first request.
    static std::shared_ptr<StdioClient> create(Launch launch, Options options = default_options());
    ~StdioClient();
    StdioClient(const StdioClient&) = delete;
    StdioClient& operator=(const StdioClient&) = delete;

    // One request, starting the program first when it is not running. One request runs at a
    // time; the others wait.
    platform::Task<Result<Json>> request(std::string method, Json params);
    platform::Task<Result<mcp::CallResult>> call_tool(std::string name, Json arguments);
    platform::Task<mcp::McpResult<std::vector<mcp::Tool>>> list_tools();

    // The running program's process id (its group's id), 0 when none. The exit clean-up takes it
    // without waiting for a request to finish, and stops the group itself.
    std::uint32_t process_id() const { return m_process_id.load(); }
    std::uint32_t take_process_id() { return m_process_id.exchange(0); }

    // "The server stopped ({reason})." with the last lines the program wrote to its error output.
    std::string stopped(std::string_view reason) const;

    // The name the program gave itself when it last started ("serverInfo" of its "initialize"
    // answer), as it gave it; none before a start or when it gave none.
    std::optional<std::string> announced_name();

    struct Running;
    struct ErrorText {
        std::string text;
        // The start whose reader is still reading, 0 when none is: a program that stops says
        // why on its error output just before it goes.
        std::uint64_t reading = 0;
    };
    using ErrorTail = platform::Guarded<ErrorText, platform::AfterFailure::GoOn>;
    const std::shared_ptr<ErrorTail>& error_tail() const { return m_tail; }

private:
    StdioClient(Launch launch, Options options);

    platform::Task<Result<std::unique_ptr<Running>>> start();

    Launch m_launch;
    Options m_options;
    std::shared_ptr<ErrorTail> m_tail;
    platform::AsyncMutex m_running_mutex;
    std::unique_ptr<Running> m_running;  // under m_running_mutex
    std::atomic<std::uint64_t> m_next_id{1};
    std::atomic<std::uint32_t> m_process_id{0};
    std::atomic<bool> m_busy{false};
    platform::Guarded<std::optional<std::string>, platform::AfterFailure::GoOn> m_announced_name;
    std::uint64_t m_starts = 0;  // under m_running_mutex
};

}  // namespace talvoria::mcp_stdio
