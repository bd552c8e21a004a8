// What MCP servers send: over HTTP an event stream in chunks cut anywhere (the answer to a
// well-formed stream must not depend on the cuts) or one JSON body, and over a local program's
// output lines of JSON in chunks of any size; then the tools and tool-call results read from an
// answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/mcp.hpp"
#include "connectors/mcp_stdio.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/pieces.hpp"
#include "platform/encoding.hpp"

namespace {

using namespace talvoria;
using mcp::Json;

// The id the fuzzed messages answer; seeds use it.
constexpr std::uint64_t k_request_id = 1;

void read_result(const Json& result) {
    (void)mcp::call_result_json(mcp::parse_call_result(result));
    if (const Json* tools = platform::find_member(result, "tools"); tools && tools->is_array()) {
        for (const Json& entry : *tools) {
            if (auto tool = mcp::parse_tool(entry))
                (void)mcp::tool_json(*tool);
        }
    }
}

// The sentence or the answer's text, for comparing two readings.
std::optional<std::string> settle(const fuzz::Pieces& pieces) {
    mcp::StreamReader reader(k_request_id);
    std::optional<std::string> outcome;
    pieces.each([&](std::string_view chunk) {
        auto settled = reader.push(chunk);
        if (!settled)
            return true;
        if (settled->ok()) {
            read_result(settled->value());
            outcome = settled->value().dump(-1, ' ', false, Json::error_handler_t::replace);
        } else {
            outcome = "error: " + settled->error().sentence();
        }
        return false;
    });
    return outcome;
}

}  // namespace

TALVORIA_FUZZ_TARGET(mcp) {
    const auto pieces = fuzz::Pieces::of(data, size);
    const fuzz::Pieces whole = pieces.whole();
    // Ill-formed bytes are replaced as each chunk arrives, so only well-formed text must read the
    // same however it was cut.
    const auto cut = settle(pieces);
    if (platform::is_valid_utf8(pieces.body) && cut != settle(whole))
        std::abort();

    if (auto answer = mcp::read_json(pieces.body, k_request_id); answer.ok())
        read_result(answer.value());

    mcp_stdio::OutputLines lines;
    pieces.each([&](std::string_view chunk) {
        lines.append(chunk);
        std::string line;
        for (;;) {
            auto taken = lines.take(line);
            if (taken == mcp_stdio::OutputLines::Taken::TooLarge)
                return false;
            if (taken == mcp_stdio::OutputLines::Taken::NeedMore)
                return true;
            auto meaning = mcp_stdio::read_output_line(line, k_request_id);
            if (meaning.kind == mcp_stdio::LineMeaning::Kind::Answer && !meaning.answer.failed())
                read_result(*meaning.answer.result);
            else if (meaning.kind == mcp_stdio::LineMeaning::Kind::Request)
                (void)meaning.refusal.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
    });
    return 0;
}
