/*
 * Builds a hub address from a checked repository and path, then streams the start of that file
 * into a buffer of fixed size. Both names are checked before any request is made, and a failure at
 * any step gives an error in place of bytes. The limit is enforced twice, by the range header and
 * by the chunk callback.
 */
#include "local/gguf_header.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/core.h>

#include "core/net_error.hpp"
#include "local/downloads.hpp"
#include "platform/http.hpp"

namespace talvoria::models {

namespace {

namespace http = platform::http;

constexpr std::size_t k_max_part_length = 128;

// One "/"-separated part of a repository or file path: 1 to 128 ASCII letters, digits, ".", "_"
// or "-", not hidden and never "..".
bool valid_part(std::string_view part) {
    if (part.empty() || part.size() > k_max_part_length || part.front() == '.' ||
        part.find("..") != std::string_view::npos) {
        return false;
    }
    return std::all_of(part.begin(), part.end(), [](char character) {
        return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
               (character >= '0' && character <= '9') || character == '.' || character == '_' ||
               character == '-';
    });
}

// Empty parts fail in `valid_part`, so a leading, trailing or doubled "/" is refused: for "a/",
// the second round starts at 2, the end of the text, and checks "".
bool valid_parts(std::string_view text, std::size_t max_slashes) {
    if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '/')) > max_slashes)
        return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find('/', start);
        if (!valid_part(text.substr(start, end == std::string_view::npos ? end : end - start)))
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

}  // namespace

std::optional<std::string> hf_file_url(std::string_view repo, std::string_view path) {
    if (std::count(repo.begin(), repo.end(), '/') != 1 || !valid_parts(repo, 1))
        return std::nullopt;
    // A bare ".gguf" passes the suffix test but fails as a part, because it starts with a dot.
    if (path.size() <= 4 || !path.ends_with(".gguf") || !valid_parts(path, 2))
        return std::nullopt;
    // The accepted characters need no escaping in a URL, so both names go in unchanged.
    return fmt::format("{}/{}/resolve/main/{}", hub_origin(), repo, path);
}

Result<std::vector<std::uint8_t>> fetch_gguf_header(std::string_view repo, std::string_view path) {
    auto url = hf_file_url(repo, path);
    if (!url)
        return fail("invalid model file");
    http::ClientOptions options;
    options.connect_timeout = std::chrono::seconds(15);
    options.total_timeout = std::chrono::seconds(45);
    options.user_agent = std::string(k_user_agent);
    auto client = http::Client::create(std::move(options));
    if (!client.ok())
        return Error(client.error().message);

    http::Request request;
    request.url = *url;
    // Range ends are inclusive, hence the minus one: "bytes=0-2097151" asks for 2097152 bytes.
    request.set_header("Range", fmt::format("bytes=0-{}", k_gguf_header_bytes - 1));
    // A server that ignores the range is cut off once the buffer is full.
    std::vector<std::uint8_t> bytes;
    bytes.reserve(k_gguf_header_bytes);
    auto on_chunk = [&bytes](const http::Response& head, std::string_view chunk) {
        // Keeps the body of an error answer out of the buffer; the status is reported after the
        // stream ends.
        if (head.status < 200 || head.status > 299)
            return http::Flow::Stop;
        // Never takes more than the room left, so the subtraction cannot wrap: with 2097000 bytes
        // held, a chunk of 1000 gives 152.
        std::size_t taken = std::min(k_gguf_header_bytes - bytes.size(), chunk.size());
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<long>(taken));
        return bytes.size() >= k_gguf_header_bytes ? http::Flow::Stop : http::Flow::Continue;
    };
    auto response = client.value().stream(request, on_chunk);
    if (!response.ok()) {
        const auto& failure = response.error();
        // Bytes already collected are dropped here, so a broken transfer is not mistaken for a
        // short file.
        if (failure.kind == http::FailureKind::Body)
            return Error(web::net_error("The download stopped", failure));
        return Error(web::net_error("Couldn't reach Hugging Face", failure));
    }
    const int status = response.value().status;
    if (status < 200 || status > 299)
        return fail("Hugging Face answered HTTP {}", status);
    return bytes;
}

}  // namespace talvoria::models
