#include "local/models.hpp"

#include <algorithm>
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
std::string name_of(const fs::path& path) {
    return platform::utf8_lossy(path.filename().native());
}

// The names of a folder's entries; none when it cannot be listed.
std::vector<std::string> entry_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        names.push_back(name_of(entry->path()));
    }
    return names;
}

// A model file of a folder whose MLX-ness is known.
bool is_model_file(std::string_view name, bool mlx_folder) {
    return is_weight_file(name) || (mlx_folder && valid_mlx_side_file(name));
}

nlohmann::json read_info(const fs::path& folder) {
    const fs::path file = folder / "model.json";
    std::error_code error;
    auto size = fs::file_size(file, error);
    if (error || size > k_max_info_bytes)
        return nullptr;
    auto text = platform::read_file(file);
    if (!text.ok())
        return nullptr;
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

// One model folder, or nothing when it holds no model files, or when another installation is
// still downloading into it.
std::optional<ModelOnDisk> scan_model(const fs::path& folder, std::string id, Source source) {
    const bool mlx = is_mlx_folder(folder);
    ModelOnDisk model{std::move(id), source, {}, nullptr};
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::string name = name_of(entry->path());
        std::error_code size_error;
        std::uintmax_t size = entry->file_size(size_error);
        if (size_error)
            size = 0;
        if (name.ends_with(k_part_suffix)) {
            // Another installation's half-finished download may change or vanish at any moment.
            if (source != Source::App)
                return std::nullopt;
            std::string finished = name.substr(0, name.size() - k_part_suffix.size());
            if (is_model_file(finished, mlx))
                model.files.push_back({std::move(finished), size, true});
        } else if (is_model_file(name, mlx)) {
            model.files.push_back({std::move(name), size, false});
        }
    }
    if (model.files.empty())
        return std::nullopt;
    std::stable_sort(
        model.files.begin(), model.files.end(),
        [](const FileOnDisk& left, const FileOnDisk& right) { return left.name < right.name; });
    model.info = read_info(folder);
    return model;
}

bool has_partial_file(const ModelOnDisk& model) {
    return std::any_of(model.files.begin(), model.files.end(),
                       [](const FileOnDisk& file) { return file.partial; });
}

}  // namespace

void to_json(nlohmann::json& target, Source source) {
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

void to_json(nlohmann::json& target, const FileOnDisk& file) {
    target = {{"name", file.name}, {"sizeBytes", file.size_bytes}, {"partial", file.partial}};
}

void to_json(nlohmann::json& target, const ModelOnDisk& model) {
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
    bool config = false;
    bool weights = false;
    for (const auto& name : entry_names(folder)) {
        config = config || name == "config.json" || name == "config.json.part";
        weights = weights || name.ends_with(".safetensors") || name.ends_with(".safetensors.part");
    }
    return config && weights;
}

std::vector<ModelOnDisk> scan_dir(const fs::path& folder, Source source) {
    std::vector<ModelOnDisk> models;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        std::error_code kind_error;
        if (!entry->is_directory(kind_error))
            continue;
        std::string id = name_of(entry->path());
        if (!valid_id(id))
            continue;
        if (auto model = scan_model(entry->path(), std::move(id), source))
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

Status ModelDirs::save_info(std::string_view model_id, const nlohmann::json& info) const {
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
    std::lock_guard lock(m_mutex);
    m_running[model_id] = signal;
    return signal;
}

void Downloads::remove(const std::string& model_id) {
    std::lock_guard lock(m_mutex);
    m_running.erase(model_id);
}

void Downloads::signal(const std::string& model_id, DownloadSignal value) {
    std::lock_guard lock(m_mutex);
    if (auto found = m_running.find(model_id); found != m_running.end())
        found->second->store(value);
}

bool Downloads::is_running(const std::string& model_id) const {
    std::lock_guard lock(m_mutex);
    return m_running.contains(model_id);
}

}  // namespace talvoria::models
