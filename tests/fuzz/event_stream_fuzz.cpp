// Bedrock's answers in AWS's binary event stream, in chunks cut anywhere: the prelude's lengths
// and checksum, the headers, the message checksum and the JSON payload of each message. The text
// passed on, and whether the stream was refused or cut off, must not depend on the cuts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/pieces.hpp"

namespace {

using namespace talvoria;

struct Decoded {
    std::string text;
    std::optional<std::string> failure;
};

Decoded decode(const fuzz::Pieces& pieces) {
    Decoded decoded;
    auto decoder = cloud::event_stream_decoder();
    pieces.each([&](std::string_view chunk) {
        auto text = decoder->push(chunk);
        if (!text.ok()) {
            decoded.failure = text.error().message;
            return false;
        }
        decoded.text += text.value();
        return true;
    });
    if (!decoded.failure) {
        auto rest = decoder->finish();
        if (!rest.ok())
            decoded.failure = rest.error().message;
    }
    return decoded;
}

}  // namespace

TALVORIA_FUZZ_TARGET(event_stream) {
    const auto pieces = fuzz::Pieces::of(data, size);
    const fuzz::Pieces whole = pieces.whole();
    const Decoded cut = decode(pieces);
    const Decoded at_once = decode(whole);
    // A refused message refuses the stream wherever it is cut; the text before it may differ.
    if (cut.failure != at_once.failure || (!cut.failure && cut.text != at_once.text))
        std::abort();
    return 0;
}
