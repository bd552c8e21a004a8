// Requests other programs send to the local API, in chunks cut anywhere: the HTTP request read the
// way the server reads it (the same parser, with the server's body limit), then what the server
// reads of it before the page sees it: Host, the key, the named model and the JSON body, which is
// written out again to be handed to the page.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "api/local_api.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/pieces.hpp"
#include "platform/json.hpp"

namespace {

using namespace talvoria;
namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

constexpr std::uint16_t k_port = 51234;
constexpr std::string_view k_key = "tlv-local-0123456789abcdef";

std::optional<std::string_view> header_of(const Request& request, std::string_view name) {
    auto found = request.find(boost::beast::string_view(name.data(), name.size()));
    if (found == request.end())
        return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

void answer(const Request& request) {
    std::string_view target(request.target().data(), request.target().size());
    const bool anthropic = target.substr(0, target.find('?')).starts_with("/v1/messages");
    (void)local_api::host_ok(header_of(request, "host"), k_port);
    (void)local_api::key_ok(header_of(request, "authorization"), header_of(request, "x-api-key"),
                            k_key);
    (void)local_api::named_model(request.body());
    auto body = platform::parse_lenient(request.body());
    if (!body || !body->is_object()) {
        (void)local_api::error(anthropic, 400, "The request body must be a JSON object.",
                               "BAD_REQUEST");
        return;
    }
    platform::Json announced = platform::Json::object();
    announced["body"] = std::move(*body);
    announced["kind"] = anthropic ? "messages" : "chat";
    (void)announced.dump();
}

}  // namespace

TALVORIA_FUZZ_TARGET(local_api_requests) {
    const auto pieces = fuzz::Pieces::of(data, size);
    // A connection may carry several requests one after another.
    std::optional<http::request_parser<http::string_body>> parser;
    parser.emplace();
    parser->body_limit(local_api::k_body_limit);
    boost::beast::flat_buffer buffer;
    pieces.each([&](std::string_view chunk) {
        auto space = buffer.prepare(chunk.size());
        std::memcpy(space.data(), chunk.data(), chunk.size());
        buffer.commit(chunk.size());
        for (;;) {
            boost::beast::error_code failure;
            const std::size_t used = parser->put(buffer.data(), failure);
            buffer.consume(used);
            if (failure == http::error::need_more)
                return true;
            if (failure)
                return false;
            if (parser->is_done()) {
                answer(parser->get());
                parser.emplace();
                parser->body_limit(local_api::k_body_limit);
                continue;
            }
            if (used == 0)
                return true;
        }
    });
    return 0;
}
