#include "local/models.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/encoding.hpp"
#include "platform/fs.hpp"

namespace talvoria::models {

namespace {

namespace fs = std::filesystem;

// The companion editor extension's identifier (publisher and name are the same word), and the
// editors whose settings folders may hold its downloaded models.
constexpr std::string_view k_extension_id = "talvoria.talvoria";
constexpr std::string_view k_editors[] = {"Antigravity IDE", "Code", "Cursor", "VSCodium"};

constexpr std::string_view k_part_suffix = ".part";
constexpr std::size_t k_max_id_bytes = 100;

bool is_id_character(char character) {
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
           (character >= '0' && character <= '9') || character == '.' || character == '_' ||
           character == '-';
}

// A file or folder name as text. Names that are not UTF-8 get replacement characters, which no
// valid id contains, so such entries are never taken for models.
std::string name_of(std::string_view raw_name) {
    return platform::utf8_lossy(raw_name);
}

// A folder opened for listing, with its entries. Scans run on the event-loop thread over
// hundreds of folders, so the listing costs as few system calls as it can: the folder is opened
// once, read with getdents64 (opendir adds three calls of its own checks), and its files are
// then looked at relative to it.
struct Listing {
    struct Entry {
        std::string raw_name;
        unsigned char type;  // DT_* as the file system reports it
    };

    platform::FileDescriptor folder;
    std::vector<Entry> entries;
};

// Lists `path` (relative to the open folder `parent`, or an absolute path); nothing when it
// cannot be opened or read as a folder.
std::optional<Listing> list_folder(int parent, const char* path) {
    Listing listing;
    listing.folder =
        platform::FileDescriptor(::openat(parent, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.folder.valid())
        return std::nullopt;
    alignas(8) char buffer[16 * 1024];
    for (;;) {
        long count = ::syscall(SYS_getdents64, listing.folder.get(), buffer, sizeof buffer);
        if (count < 0)
            return std::nullopt;
        if (count == 0)
            break;
        for (long offset = 0; offset < count;) {
            auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += entry->d_reclen;
            std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                listing.entries.push_back({std::string(name), entry->d_type});
        }
    }
    return listing;
}

// The size of a regular file in an open folder, following links as opening it would; 0 when it
// cannot be read.
std::uint64_t size_at(int folder, const std::string& name) {
    struct stat status;
    if (::fstatat(folder, name.c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode))
        return 0;
    return static_cast<std::uint64_t>(status.st_size);
}

bool is_folder_at(int parent, const Listing::Entry& entry) {
    if (entry.type == DT_DIR)
        return true;
    if (entry.type != DT_UNKNOWN && entry.type != DT_LNK)
        return false;
    struct stat status;
    return ::fstatat(parent, entry.raw_name.c_str(), &status, 0) == 0 && S_ISDIR(status.st_mode);
}

// A model file of a folder whose MLX-ness is known.
bool is_model_file(std::string_view name, bool mlx_folder) {
    return is_weight_file(name) || (mlx_folder && valid_mlx_side_file(name));
}

// The description in an open model folder: null when it is missing, unreadable, larger than the
// limit or not JSON.
platform::Json read_info_at(int folder) {
    platform::FileDescriptor file(::openat(folder, "model.json", O_RDONLY | O_CLOEXEC));
    struct stat status;
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uintmax_t>(status.st_size) > k_max_info_bytes) {
        return nullptr;
    }
    // One byte more than the size: a file that grew meanwhile shows as too long, not cut off.
    std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
    std::size_t total = 0;
    while (total < text.size()) {
        ssize_t count = ::read(file.get(), text.data() + total, text.size() - total);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return nullptr;
        total += static_cast<std::size_t>(count);
        // A regular file answers less than asked only at its end.
        if (count == 0 || total < text.size())
            break;
    }
    if (total > k_max_info_bytes)
        return nullptr;
    text.resize(total);
    return platform::parse_lenient(text).value_or(nullptr);
}

// Whether a folder with these entry names is an MLX model's.
template <typename Names>
bool names_mlx_folder(const Names& names) {
    bool config = false;
    bool weights = false;
    for (const auto& name : names) {
        config = config || name == "config.json" || name == "config.json.part";
        weights = weights || name.ends_with(".safetensors") || name.ends_with(".safetensors.part");
    }
    return config && weights;
}

// One model folder, or nothing when it holds no model files, or when another installation is
// still downloading into it.
std::optional<ModelOnDisk> scan_model(int parent, const std::string& raw_name, std::string id,
                                      Source source) {
    auto listing = list_folder(parent, raw_name.c_str());
    std::vector<std::string> names;
    if (listing) {
        for (const auto& entry : listing->entries)
            names.push_back(name_of(entry.raw_name));
    }
    const bool mlx = names_mlx_folder(names);
    ModelOnDisk model{std::move(id), source, {}, nullptr};
    bool has_info = false;
    for (std::size_t index = 0; index < names.size(); ++index) {
        const std::string& name = names[index];
        const std::string& raw = listing->entries[index].raw_name;
        has_info = has_info || name == "model.json";
        if (name.ends_with(k_part_suffix)) {
            // Another installation's half-finished download may change or vanish at any moment.
            if (source != Source::App)
                return std::nullopt;
            std::string finished = name.substr(0, name.size() - k_part_suffix.size());
            if (is_model_file(finished, mlx)) {
                model.files.push_back(
                    {std::move(finished), size_at(listing->folder.get(), raw), true});
            }
        } else if (is_model_file(name, mlx)) {
            model.files.push_back({name, size_at(listing->folder.get(), raw), false});
        }
    }
    if (model.files.empty())
        return std::nullopt;
    std::stable_sort(
        model.files.begin(), model.files.end(),
        [](const FileOnDisk& left, const FileOnDisk& right) { return left.name < right.name; });
    if (has_info)
        model.info = read_info_at(listing->folder.get());
    return model;
}

bool has_partial_file(const ModelOnDisk& model) {
    return std::any_of(model.files.begin(), model.files.end(),
                       [](const FileOnDisk& file) { return file.partial; });
}

}  // namespace

void to_json(platform::Json& target, Source source) {
    switch (source) {
        case Source::App:
            target = "app";
            return;
        case Source::Extension:
            target = "extension";
            return;
        case Source::MainApp:
            target = "mainApp";
            return;
    }
}

void to_json(platform::Json& target, const FileOnDisk& file) {
    target = {{"name", file.name}, {"sizeBytes", file.size_bytes}, {"partial", file.partial}};
}

void to_json(platform::Json& target, const ModelOnDisk& model) {
    target = {
        {"id", model.id}, {"source", model.source}, {"files", model.files}, {"info", model.info}};
}

bool valid_id(std::string_view name) {
    return !name.empty() && name.size() <= k_max_id_bytes && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), is_id_character);
}

bool is_weight_file(std::string_view name) {
    if (!valid_id(name))
        return false;
    return (name.size() > 4 && name.ends_with(".gguf")) ||
           (name.size() > 11 && name.ends_with(".safetensors")) ||
           (name.starts_with("ggml-") && name.ends_with(".bin"));
}

bool valid_mlx_side_file(std::string_view name) {
    if (!valid_id(name))
        return false;
    return (name.ends_with(".json") && name != "model.json") || name.ends_with(".jinja") ||
           name.ends_with(".model") || name.ends_with(".tiktoken") || name == "vocab.txt" ||
           name == "merges.txt";
}

bool is_mlx_folder(const fs::path& folder) {
    auto listing = list_folder(AT_FDCWD, folder.c_str());
    if (!listing)
        return false;
    std::vector<std::string> names;
    for (const auto& entry : listing->entries)
        names.push_back(name_of(entry.raw_name));
    return names_mlx_folder(names);
}

std::vector<ModelOnDisk> scan_dir(const fs::path& folder, Source source) {
    std::vector<ModelOnDisk> models;
    auto listing = list_folder(AT_FDCWD, folder.c_str());
    if (!listing)
        return models;
    for (const auto& entry : listing->entries) {
        std::string id = name_of(entry.raw_name);
        if (!valid_id(id) || !is_folder_at(listing->folder.get(), entry))
            continue;
        if (auto model = scan_model(listing->folder.get(), entry.raw_name, std::move(id), source))
            models.push_back(std::move(*model));
    }
    std::sort(models.begin(), models.end(),
              [](const ModelOnDisk& left, const ModelOnDisk& right) { return left.id < right.id; });
    return models;
}

ModelDirs::ModelDirs(fs::path own, std::vector<SourceFolder> sources)
    : m_own(std::move(own)), m_sources(std::move(sources)) {}

ModelDirs ModelDirs::for_app(const fs::path& app_data, std::string_view release_app_id,
                             std::optional<fs::path> config_home) {
    std::vector<SourceFolder> sources;
    // A development or test build sees the models of the release build installed beside it.
    fs::path parent = app_data.parent_path();
    if (app_data.filename() != release_app_id && !parent.empty() && parent != app_data) {
        sources.push_back({parent / release_app_id / "models", Source::MainApp});
    }
    if (config_home) {
        for (std::string_view editor : k_editors) {
            sources.push_back(
                {*config_home / editor / "User" / "globalStorage" / k_extension_id / "models",
                 Source::Extension});
        }
    }
    return ModelDirs(app_data / "models", std::move(sources));
}

ModelDirs ModelDirs::from_environment(const fs::path& app_data, std::string_view release_app_id) {
    std::optional<fs::path> config_home;
    const char* xdg_config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // The XDG rule: a relative XDG_CONFIG_HOME is to be ignored.
    if (xdg_config != nullptr && fs::path(xdg_config).is_absolute()) {
        config_home = fs::path(xdg_config);
    } else if (home != nullptr && *home != '\0') {
        config_home = fs::path(home) / ".config";
    }
    return for_app(app_data, release_app_id, std::move(config_home));
}

std::vector<ModelOnDisk> ModelDirs::scan() const {
    std::vector<ModelOnDisk> result = scan_dir(m_own, Source::App);
    for (const auto& [folder, source] : m_sources) {
        for (auto& model : scan_dir(folder, source)) {
            // The first folder holding a model wins, except that a model still downloading in
            // the own folder does not hide a finished copy elsewhere.
            bool hidden = std::any_of(result.begin(), result.end(), [&](const ModelOnDisk& held) {
                return held.id == model.id &&
                       (held.source != Source::App || !has_partial_file(held));
            });
            if (!hidden)
                result.push_back(std::move(model));
        }
    }
    return result;
}

std::optional<fs::path> ModelDirs::resolve(std::string_view model_id, std::string_view file) const {
    const bool weight = is_weight_file(file);
    if (!valid_id(model_id) || !(weight || valid_mlx_side_file(file)))
        return std::nullopt;
    auto look_in = [&](const fs::path& models_folder) -> std::optional<fs::path> {
        fs::path folder = models_folder / model_id;
        if (!weight && !is_mlx_folder(folder))
            return std::nullopt;
        fs::path candidate = folder / file;
        std::error_code error;
        if (fs::is_regular_file(candidate, error))
            return candidate;
        return std::nullopt;
    };
    if (auto found = look_in(m_own))
        return found;
    for (const auto& source : m_sources) {
        if (auto found = look_in(source.folder))
            return found;
    }
    return std::nullopt;
}

Status ModelDirs::remove(std::string_view model_id) const {
    if (!valid_id(model_id))
        return fail("invalid model id");
    const fs::path folder = m_own / model_id;
    std::error_code error;
    auto status = fs::symlink_status(folder, error);
    if (error || status.type() == fs::file_type::not_found)
        return ok();
    fs::remove_all(folder, error);
    if (error)
        return fail("Could not delete the model: {}", error.message());
    return ok();
}

Status ModelDirs::save_info(std::string_view model_id, const platform::Json& info) const {
    if (!valid_id(model_id))
        return fail("invalid model id");
    const std::string text = info.dump(2);
    if (text.size() > k_max_info_bytes)
        return fail("model description too large");
    const fs::path folder = m_own / model_id;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return fail("Could not create the model folder: {}", error.message());
    // Written whole into place, so that a crash during the write leaves the earlier description
    // (or none) rather than a cut-off file that would hide the model's description.
    auto written = platform::write_file_atomic(folder / "model.json", text);
    if (!written.ok())
        return fail("Could not save the model description: {}", written.error().message);
    return ok();
}

Downloads::Signal Downloads::add(const std::string& model_id) {
    auto signal = std::make_shared<std::atomic<DownloadSignal>>(DownloadSignal::Run);
    m_running.with([&](auto& running) { running[model_id] = signal; });
    return signal;
}

std::optional<Downloads::Signal> Downloads::add_if_absent(const std::string& model_id) {
    return m_running.with([&](auto& running) -> std::optional<Signal> {
        if (running.contains(model_id))
            return std::nullopt;
        auto signal = std::make_shared<std::atomic<DownloadSignal>>(DownloadSignal::Run);
        running.emplace(model_id, signal);
        return signal;
    });
}

void Downloads::remove(const std::string& model_id) {
    m_running.with([&](auto& running) { running.erase(model_id); });
}

void Downloads::signal(const std::string& model_id, DownloadSignal value) {
    m_running.with([&](auto& running) {
        if (auto found = running.find(model_id); found != running.end())
            found->second->store(value);
    });
}

bool Downloads::is_running(const std::string& model_id) const {
    return m_running.with([&](auto& running) { return running.contains(model_id); });
}

}  // namespace talvoria::models
