#include "projects/project_changes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "projects/projects.hpp"

namespace talvoria::project_changes {

std::string hash_bytes(std::span<const std::uint8_t> bytes) {
    return platform::sha256_hex(bytes);
}

std::string hash_bytes(std::string_view bytes) {
    return platform::sha256_hex(bytes);
}

Result<fs::path> resolve_target(const fs::path& root, std::string_view path) {
    auto names = TRY(projects::parts(path));
    if (names.empty())
        return Error("Give a path inside the project, not the project folder itself.");
    for (const auto& name : names) {
        if (platform::equal_ignoring_ascii_case(name, ".git"))
            return Error("Git's own files (.git) aren't changed.");
    }
    fs::path target = root;
    for (const auto& name : names)
        target /= name;

    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0)
        return projects::resolve(root, path);

    // Nothing is there yet: the nearest folder that exists decides whether the path stays
    // inside the project, so that a link on the way cannot carry a new file out of it.
    std::vector<fs::path> missing{target.filename()};
    fs::path ancestor = target.parent_path();
    while (::stat(ancestor.c_str(), &info) != 0) {
        if (ancestor == ancestor.parent_path())
            return Error("The project folder is gone.");
        missing.push_back(ancestor.filename());
        ancestor = ancestor.parent_path();
    }
    std::error_code error;
    auto canonical = fs::canonical(ancestor, error);
    if (error)
        return Error(error.message());
    if (!projects::inside(root, canonical)) {
        std::string shown_path;
        for (const auto& name : names)
            shown_path += (shown_path.empty() ? "" : "/") + name;
        return fail("\"{}\" leads outside the project folder.", shown_path);
    }
    for (auto name = missing.rbegin(); name != missing.rend(); ++name)
        canonical /= *name;
    return canonical;
}

Result<std::string> read_bytes(const fs::path& path) {
    platform::FileDescriptor input(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid())
        return Error(platform::describe_errno(errno));
    std::string contents;
    struct stat info {};
    if (::fstat(input.get(), &info) == 0 && S_ISREG(info.st_mode))
        contents.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[64 * 1024];
    for (;;) {
        ssize_t count = ::read(input.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return Error(platform::describe_errno(errno));
        if (count == 0)
            return contents;
        contents.append(buffer, static_cast<std::size_t>(count));
    }
}

std::optional<std::string> current(const fs::path& path) {
    std::error_code error;
    auto status = fs::status(path, error);
    if (error || !fs::exists(status))
        return std::nullopt;
    if (fs::is_directory(status))
        return "folder";
    auto bytes = read_bytes(path);
    if (!bytes.ok())
        return std::nullopt;
    return hash_bytes(*bytes);
}

Result<std::string> hash_file(const fs::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes.ok())
        return fail("\"{}\" can't be read: {}", path.string(), bytes.error().message);
    return hash_bytes(*bytes);
}

void to_json(platform::Json& out, const Stat& stat) {
    out = platform::Json{{"dir", stat.dir}, {"size", stat.size}};
    if (stat.hash)
        out["hash"] = *stat.hash;
}

Result<std::optional<Stat>> stat(const fs::path& root, std::string_view path) {
    auto target = TRY(resolve_target(root, path));
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0)
        return std::optional<Stat>();
    Stat result;
    result.dir = S_ISDIR(info.st_mode);
    result.size = static_cast<std::uint64_t>(info.st_size);
    if (S_ISREG(info.st_mode) && result.size <= k_stat_hash_limit)
        result.hash = TRY(hash_file(target));
    return std::optional<Stat>(std::move(result));
}

}  // namespace talvoria::project_changes
