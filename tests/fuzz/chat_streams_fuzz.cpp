// A streamed chat answer as the network delivers it, in chunks cut anywhere: the plain relay's
// text decoder (OpenAI-style server-sent events, Ollama's and the local engines' lines) and the
// decoder of Anthropic's Messages stream, which watches the events for the stream's end. Both
// must pass on the same text however the body was cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/cloud.hpp"
#include "cloud/relay.hpp"
#include "fuzz/fuzz_target.hpp"
#include "fuzz/pieces.hpp"

namespace {

using namespace talvoria;

struct Decoded {
    std::string text;
    bool ended = true;  // finish() succeeded
};

Decoded decode(relay::Decoder& decoder, const fuzz::Pieces& pieces) {
    Decoded decoded;
    pieces.each([&](std::string_view chunk) {
        auto text = decoder.push(chunk);
        if (!text.ok()) {
            decoded.ended = false;
            return false;
        }
        decoded.text += text.value();
        return true;
    });
    if (!decoded.ended)
        return decoded;
    auto rest = decoder.finish();
    if (rest.ok())
        decoded.text += rest.value();
    else
        decoded.ended = false;
    return decoded;
}

void check_same(const Decoded& cut, const Decoded& whole) {
    if (cut.ended != whole.ended || (cut.ended && cut.text != whole.text))
        std::abort();
}

}  // namespace

TALVORIA_FUZZ_TARGET(chat_streams) {
    const auto pieces = fuzz::Pieces::of(data, size);
    const fuzz::Pieces whole = pieces.whole();

    relay::TextDecoder plain_cut;
    relay::TextDecoder plain_whole;
    check_same(decode(plain_cut, pieces), decode(plain_whole, whole));

    auto messages_cut = cloud::messages_decoder();
    auto messages_whole = cloud::messages_decoder();
    check_same(decode(*messages_cut, pieces), decode(*messages_whole, whole));
    return 0;
}
