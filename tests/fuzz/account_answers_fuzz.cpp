// What the account service answers: the code exchange, the profile and a refusal (all read
// strictly, a key given twice making the answer unreadable), the refusals of the hosted models,
// the size of an update download and the signature file that comes with it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "account/account.hpp"
#include "account/app_update.hpp"
#include "cloud/provider_errors.hpp"
#include "fuzz/fuzz_target.hpp"
#include "platform/encoding.hpp"

namespace {

using namespace talvoria;

// A minisign public-key file, as the build carries it: the key id is 01..08 and the key 32 bytes
// of 0x11. Signature files that name that key id get as far as the package's bytes.
std::string public_key_file() {
    std::string key = "Ed";
    for (char id = 1; id <= 8; ++id)
        key += id;
    key += std::string(32, '\x11');
    return platform::base64_encode("untrusted comment: minisign public key 0102030405060708\n" +
                                   platform::base64_encode(key) + "\n");
}

// The package the signature is checked against, written once for the whole run.
const std::filesystem::path& package() {
    static const std::filesystem::path path = [] {
        auto folder = std::filesystem::temp_directory_path() / "talvoria-fuzz-account";
        std::filesystem::create_directories(folder);
        auto file = folder / "package.deb";
        std::ofstream(file, std::ios::binary) << "a package's bytes\n";
        return file;
    }();
    return path;
}

}  // namespace

TALVORIA_FUZZ_TARGET(account_answers) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto exchanged = account::read_answer<account::ExchangeResponse>(text); exchanged.ok()) {
        platform::Json profile = exchanged->profile;
        (void)profile.dump(-1, ' ', false, platform::Json::error_handler_t::replace);
    }
    (void)account::read_answer<account::ProfileResponse>(text);
    (void)account::read_answer<account::Refusal>(text);
    for (int status : {400, 401, 402, 403, 429, 500})
        (void)cloud::hosted_error(status, text);
    (void)app_update::content_length(text);

    static const std::string key = public_key_file();
    (void)app_update::verify_signature(key, text, package());
    return 0;
}
