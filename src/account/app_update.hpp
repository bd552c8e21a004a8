#pragma once

// What every update download shares: the progress messages, thinned to whole-percent changes when
// the size is known, and the check of a package's minisign signature against the build's key. The
// in-place bundle swap is the macOS app's; on Linux its two commands answer that they do not apply.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace talvoria::app_update {

// One progress message of an update download.
struct UpdateProgress {
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;
};
void to_json(platform::Json& json, const UpdateProgress& progress);

// Counts the bytes of one download and says which chunks are worth a message: every chunk when
// the size is unknown, else each change of the whole percentage.
class ProgressCounter {
public:
    explicit ProgressCounter(std::optional<std::uint64_t> total) : m_total(total) {}

    // Adds a chunk; the message to send for it, if any.
    std::optional<UpdateProgress> add(std::uint64_t bytes);
    UpdateProgress current() const { return {m_done, m_total}; }

private:
    std::optional<std::uint64_t> m_total;
    std::uint64_t m_done = 0;
    std::optional<std::uint64_t> m_last_percent;
};

// The expected size of a response from its Content-Length, when that is a plain decimal number.
std::optional<std::uint64_t> content_length(std::optional<std::string_view> header);

// The macOS app's kept update. Nothing is ever kept on Linux; the state exists so that the
// commands answer the same everywhere.
struct Downloaded {};

enum class SignatureProblem {
    Unusable,  // no key, or a signature file that cannot be read as one
    Mismatch,  // a readable signature that does not verify the file
};

// Checks `file` against the minisign signature file `signature` with the public key given as the
// Base64 text of a minisign public-key file: the key id, the signature over the file (or over its
// BLAKE2b-512 digest, the "ED" form) and the trusted comment's global signature. Answers the
// SHA-256 digest (lower-case hexadecimal) of the very bytes the signature was checked against,
// read in the same pass, so that what is kept can be tied to what was signed. Blocking.
Result<std::string, SignatureProblem> verify_signature(std::string_view public_key_file_base64,
                                                       std::string_view signature,
                                                       const std::filesystem::path& file);

}  // namespace talvoria::app_update
