#pragma once

// The guard of every test that touches the keychain: such a test runs only beside the private
// keychain of tests/support/with-keychain.sh, never against the keyring of the person running
// the tests.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "store/secrets.hpp"

namespace talvoria::testing {

// Why a keychain test must be skipped here, or nothing when the private keychain answers.
//
//     if (auto reason = testing::private_keychain_missing())
//         GTEST_SKIP() << *reason;
inline std::optional<std::string> private_keychain_missing() {
    const char* marker = std::getenv("TALVORIA_TEST_KEYCHAIN");
    if (marker == nullptr || std::string_view(marker) != "1") {
        return "keychain tests need a private keychain: run the tests through "
               "tests/support/with-keychain.sh";
    }
    if (secrets::keychain_notice())
        return "no Secret Service answered on the private session bus";
    return std::nullopt;
}

}  // namespace talvoria::testing
