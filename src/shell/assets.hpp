#pragma once

// The front end's files, compiled into the program as a Brotli-compressed table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace talvoria::shell::assets {

struct Asset {
    std::string_view path;
    std::span<const std::uint8_t> compressed;
    std::size_t size;
};

// The file stored under exactly `path`, if any.
std::optional<Asset> find(std::string_view path);

// The file to serve for a requested path: the path itself, then the path with ".html", then the
// path with "/index.html", and finally "/index.html", so an unknown path yields the page.
std::optional<Asset> resolve(std::string_view path);

Result<std::vector<std::uint8_t>> decompress(const Asset& asset);

// The content type for a file name's extension.
std::string_view content_type(std::string_view path);

bool is_page_document(std::string_view path);

}  // namespace talvoria::shell::assets
