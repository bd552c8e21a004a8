#pragma once

// The MLX engine: models in the MLX format run in a private Python with Apple's MLX packages. It
// exists only for macOS on Apple Silicon. This Linux edition keeps the engine's place (its
// folder under the runtime folder, the support test, the install command's answer) but builds
// neither the Python install nor the server launcher.

#include <filesystem>
#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace talvoria::mlx {

// What the MLX server is started for: a text model (mlx-lm) or one that reads pictures (mlx-vlm).
enum class Kind { Text, Vision };

Result<Kind> read_record(const platform::Json& value, std::type_identity<Kind>);

// The answer of an install on a computer that cannot run MLX.
inline constexpr std::string_view k_not_supported =
    "MLX models need a Mac with Apple Silicon and macOS 14 (Sonoma) or newer.";

// Whether a system can run MLX models: macOS ("darwin") on "arm64" whose version, read up to its
// first ".", is 14 or more. Other systems report version numbers of their own (Linux kernels
// reach 14 and beyond), so the version alone says nothing.
bool supported_on(std::string_view os, std::string_view arch,
                  std::optional<std::string_view> version);

// `supported_on` for the computer this program runs on.
bool supported();

class Mlx {
public:
    // The engine's folder is <runtime root>/mlx-20261009, named after the Python build it uses.
    explicit Mlx(const std::filesystem::path& runtime_root);

    const std::filesystem::path& folder() const { return m_folder; }

    // Whether the engine for `kind` is installed and can be started. Never on this edition.
    bool installed(Kind kind) const;

private:
    std::filesystem::path m_folder;
};

}  // namespace talvoria::mlx
