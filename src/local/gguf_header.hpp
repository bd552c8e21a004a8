#pragma once

// The beginning of a GGUF file on the Hugging Face hub, fetched before the model is downloaded so
// that the page can read the model's metadata from the file's header.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace talvoria::models {

// The most of a file's beginning that is fetched and kept.
inline constexpr std::size_t k_gguf_header_bytes = 2 * 1024 * 1024;

// The hub address of `path` (at most three "/"-separated parts, ending ".gguf") in the repository
// `repo` ("owner/name"), or nothing when either breaks the name rules.
std::optional<std::string> hf_file_url(std::string_view repo, std::string_view path);

// The first 2 MiB of the file (less for a shorter file), or the user's sentence. Blocking: the
// transfer takes up to 45 s.
Result<std::vector<std::uint8_t>> fetch_gguf_header(std::string_view repo, std::string_view path);

}  // namespace talvoria::models
