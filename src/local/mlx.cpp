#include "local/mlx.hpp"

#include <sys/utsname.h>

#include <charconv>
#include <cstdint>
#include <string>

#include "platform/json.hpp"

namespace talvoria::mlx {

namespace {

// The release date of the Python build the engine runs on, which names its folder.
constexpr std::string_view k_python_build = "20261009";

}  // namespace

Result<Kind> read_record(const platform::Json& value, std::type_identity<Kind>) {
    std::string name = TRY(platform::read_json<std::string>(value));
    if (name == "text")
        return Kind::Text;
    if (name == "vision")
        return Kind::Vision;
    return fail("unknown variant `{}`, expected `text` or `vision`", name);
}

bool supported_on(std::string_view os, std::string_view arch,
                  std::optional<std::string_view> version) {
    if (os != "darwin" || arch != "arm64" || !version)
        return false;
    std::string_view major = version->substr(0, version->find('.'));
    std::uint32_t number = 0;
    auto [end, error] = std::from_chars(major.data(), major.data() + major.size(), number);
    if (error != std::errc() || end != major.data() + major.size() || major.empty())
        return false;
    return number >= 14;
}

bool supported() {
#if defined(__APPLE__) && defined(__aarch64__)
    // Darwin's kernel release is 9 ahead of the macOS major version (Darwin 23 is macOS 14).
    utsname system{};
    if (::uname(&system) != 0)
        return false;
    std::string release = system.release;
    std::uint32_t darwin = 0;
    std::from_chars(release.data(), release.data() + release.size(), darwin);
    std::string version = darwin >= 9 ? std::to_string(darwin - 9) : std::string();
    return supported_on("darwin", "arm64", version);
#else
    return false;
#endif
}

Mlx::Mlx(const std::filesystem::path& runtime_root)
    : m_folder(runtime_root / ("mlx-" + std::string(k_python_build))) {}

bool Mlx::installed(Kind) const {
    // The Python install and the server launcher are not part of this edition.
    return false;
}

}  // namespace talvoria::mlx
