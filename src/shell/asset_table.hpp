#pragma once

// The table of embedded front-end files, generated at build time by talvoria_pack_assets.

#include <cstddef>
#include <cstdint>

namespace talvoria::shell {

struct AssetEntry {
    const char* path;    // "/index.html", "/assets/index-<hash>.js", ...
    std::size_t offset;  // into talvoria_assets_blob
    std::size_t compressed_size;
    std::size_t size;  // once decompressed
};

extern const AssetEntry k_asset_entries[];
extern const std::size_t k_asset_count;

}  // namespace talvoria::shell

extern "C" const unsigned char talvoria_assets_blob[];
