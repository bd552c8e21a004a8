#include "platform/json_object.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace talvoria::platform {

namespace {

struct HashKey {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};

HashKey draw_hash_key() {
    std::array<std::uint64_t, 2> words{};
    std::size_t filled = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(words.data());
    while (filled < sizeof words) {
        ssize_t got = ::getrandom(bytes + filled, sizeof words - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            // Without the kernel's random bytes the index still works; only its defence against
            // names chosen to collide is weaker.
            words[0] ^= static_cast<std::uint64_t>(
                std::chrono::steady_clock::now().time_since_epoch().count());
            break;
        }
    }
    return {words[0], words[1]};
}

std::uint64_t rotate(std::uint64_t value, int bits) {
    return (value << bits) | (value >> (64 - bits));
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotate(v1, 13);
        v1 ^= v0;
        v0 = rotate(v0, 32);
        v2 += v3;
        v3 = rotate(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotate(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotate(v1, 17);
        v1 ^= v2;
        v2 = rotate(v2, 32);
    }

    void absorb(std::uint64_t word) {
        v3 ^= word;
        round();
        v0 ^= word;
    }
};

std::uint64_t load_le64(const char* at) {
    std::uint64_t word = 0;
    for (int index = 7; index >= 0; --index)
        word = (word << 8) | static_cast<unsigned char>(at[index]);
    return word;
}

}  // namespace

// SipHash with one compression round per word and three at the end: a keyed hash whose output an
// attacker who does not know the key cannot steer, at a few cycles per byte.
std::uint64_t json_name_hash(std::string_view name) {
    static const HashKey key = draw_hash_key();
    SipState state{key.first ^ 0x736f6d6570736575ull, key.second ^ 0x646f72616e646f6dull,
                   key.first ^ 0x6c7967656e657261ull, key.second ^ 0x7465646279746573ull};
    const std::size_t whole = name.size() & ~std::size_t{7};
    for (std::size_t at = 0; at < whole; at += 8)
        state.absorb(load_le64(name.data() + at));
    std::uint64_t last = static_cast<std::uint64_t>(name.size() & 0xff) << 56;
    for (std::size_t at = whole; at < name.size(); ++at)
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(name[at]))
                << (8 * (at - whole));
    state.absorb(last);
    state.v2 ^= 0xff;
    state.round();
    state.round();
    state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace talvoria::platform
