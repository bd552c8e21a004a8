// The names that choose which model file's header is fetched: a repository and a file path, as
// they come from the hub's listings and the page. The first line is the repository, the rest the
// path. An address is built only from names that keep to the hub's own folders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.hpp"
#include "local/downloads.hpp"
#include "local/gguf_header.hpp"

TALVORIA_FUZZ_TARGET(gguf_header) {
    using namespace talvoria;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto cut = text.find('\n');
    auto repo = text.substr(0, cut);
    auto path = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    auto url = models::hf_file_url(repo, path);
    if (!url)
        return 0;
    // The address names the hub and a file in one repository, never a place above it.
    std::string_view address(*url);
    const auto& origin = models::hub_origin();
    if (!address.starts_with(origin) || address.find("/../") != std::string_view::npos ||
        address.find("/./") != std::string_view::npos ||
        address.find('?') != std::string_view::npos ||
        address.find('#') != std::string_view::npos || address.find('%') != std::string_view::npos)
        std::abort();
    return 0;
}
