/*
 * Finds embedded front-end files for requested paths and unpacks them. A request goes through
 * resolve, which tries several spellings against the table by way of find; the asset found still
 * holds compressed bytes until decompress expands them. Type and page checks look only at the
 * path's ending, so the found asset's path suits them better than the requested one.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "platform/text.hpp"
#include "shell/asset_table.hpp"

namespace talvoria::shell::assets {

std::optional<Asset> find(std::string_view path) {
    for (std::size_t index = 0; index < k_asset_count; ++index) {
        const auto& entry = k_asset_entries[index];
        if (path == entry.path) {
            return Asset{entry.path,
                         {talvoria_assets_blob + entry.offset, entry.compressed_size},
                         entry.size};
        }
    }
    return std::nullopt;
}

// For "settings" the tries are "/settings", "/settings.html", "/settings/index.html" and last
// "/index.html", so an unknown path yields the start page, and nothing comes back only when the
// table lacks that too.
std::optional<Asset> resolve(std::string_view path) {
    std::string requested;
    requested.reserve(path.size() + 1);
    if (!path.starts_with('/'))
        requested.push_back('/');
    requested.append(path);
    if (auto asset = find(requested))
        return asset;
    if (auto asset = find(requested + ".html"))
        return asset;
    // Dropping the slash keeps "/docs/" from becoming "/docs//index.html"; "/" becomes empty and
    // so gives "/index.html".
    std::string folder =
        requested.ends_with('/') ? requested.substr(0, requested.size() - 1) : requested;
    if (auto asset = find(folder + "/index.html"))
        return asset;
    return find("/index.html");
}

Result<std::vector<std::uint8_t>> decompress(const Asset& asset) {
    std::vector<std::uint8_t> output(asset.size);
    // Goes in as the room in the buffer and comes back as the bytes written, so a stream that ends
    // short of the recorded size is caught below.
    std::size_t written = output.size();
    auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(),
                                          &written, output.data());
    if (status != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size) {
        return fail("the embedded file {} is damaged", asset.path);
    }
    return output;
}

std::string_view content_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".map", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".webm", "video/webm"},
    }};
    // The last dot counts: "/app.min.js" is looked up as ".js".
    auto dot = path.rfind('.');
    if (dot != std::string_view::npos) {
        auto extension = path.substr(dot);
        for (const auto& [suffix, type] : types) {
            if (platform::equal_ignoring_ascii_case(extension, suffix))
                return type;
        }
    }
    return "application/octet-stream";
}

// Case matters here, and "/settings" is no page until resolved to "/settings.html".
bool is_page_document(std::string_view path) {
    return path.ends_with(".html");
}

}  // namespace talvoria::shell::assets
