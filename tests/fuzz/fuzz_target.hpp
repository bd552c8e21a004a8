#pragma once

// A fuzz target is written once as
//
//     TALVORIA_FUZZ_TARGET(addresses) { ... reads `data`, `size` ... return 0; }
//
// in `<name>_fuzz.cpp`. Under libFuzzer (the fuzz build) it is the program's
// LLVMFuzzerTestOneInput; in the test build every target is linked into one replay program that
// runs a target, chosen by name, over saved inputs.

#include <cstddef>
#include <cstdint>

#ifdef TALVORIA_LIBFUZZER

#define TALVORIA_FUZZ_TARGET(name) \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)

#else

namespace talvoria::fuzz {

using Target = int (*)(const std::uint8_t* data, std::size_t size);

// Records a target under its name for the replay program; answers true, for a static initialiser.
bool add_target(const char* name, Target target);

}  // namespace talvoria::fuzz

#define TALVORIA_FUZZ_TARGET(name)                                             \
    static int fuzz_target_##name(const std::uint8_t* data, std::size_t size); \
    [[maybe_unused]] static const bool fuzz_target_##name##_added =            \
        talvoria::fuzz::add_target(#name, fuzz_target_##name);                 \
    static int fuzz_target_##name(const std::uint8_t* data, std::size_t size)

#endif
