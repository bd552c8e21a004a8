// Pictures as the image engine and the page hand them in: the PNG header read for its size, and
// the whole picture decoded, cut around its centre and encoded again, as a generated picture is
// when the engine made it larger than asked.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_target.hpp"
#include "media/imagegen.hpp"

TALVORIA_FUZZ_TARGET(picture) {
    using namespace talvoria::imagegen;
    std::span<const std::uint8_t> bytes(data, size);
    auto found = png_size(bytes);
    // A picture one pixel larger each way than asked is cut; one of the asked size is kept.
    std::uint32_t width = found && found->width > 1 ? found->width - 1 : 1;
    std::uint32_t height = found && found->height > 1 ? found->height - 1 : 1;
    (void)crop_center(bytes, width, height);
    return 0;
}
