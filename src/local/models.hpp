#pragma once

// The folders that hold local models, one subfolder per model, and the rules for what in them is
// a model file. The application writes only its own models folder; models that other
// installations keep (the release build seen from a development build, a companion editor
// extension) are offered read-only beside them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace talvoria::models {

// Where a model was found. Written to the page as "app", "extension" or "mainApp".
enum class Source { App, Extension, MainApp };

void to_json(platform::Json& target, Source source);

struct FileOnDisk {
    std::string name;  // for a file still downloading, the name it will have when complete
    std::uint64_t size_bytes = 0;
    bool partial = false;
};

void to_json(platform::Json& target, const FileOnDisk& file);

struct ModelOnDisk {
    std::string id;
    Source source = Source::App;
    std::vector<FileOnDisk> files;  // ordered by name
    platform::Json info;            // the stored description, or null
};

void to_json(platform::Json& target, const ModelOnDisk& model);

// The largest "model.json" that is read or written.
inline constexpr std::uintmax_t k_max_info_bytes = 0x40000;

// A model id, and every file name inside a model folder: 1 to 100 ASCII letters, digits, ".",
// "_" or "-", not starting with "." (so no hidden files and no "..").
bool valid_id(std::string_view name);

// A file of weights: "*.gguf", "*.safetensors", or a speech model "ggml-*.bin".
bool is_weight_file(std::string_view name);

// A file an MLX model needs beside its weights (configuration, tokenizer, chat template). The
// description "model.json" is the application's own and never one of them.
bool valid_mlx_side_file(std::string_view name);

// A folder holding "config.json" and safetensors weights, complete or still downloading. A
// folder that cannot be listed is none.
bool is_mlx_folder(const std::filesystem::path& folder);

// The models in one models folder, ordered by id. A missing or unreadable folder has none.
std::vector<ModelOnDisk> scan_dir(const std::filesystem::path& folder, Source source);

class ModelDirs {
public:
    struct SourceFolder {
        std::filesystem::path folder;
        Source source;
    };

    // `own` is the folder the application writes; `sources` are read after it, in order.
    ModelDirs(std::filesystem::path own, std::vector<SourceFolder> sources);

    // The folders of a build whose data folder is `app_data`: its own "models" folder; the
    // release build's, when this build runs under another identifier than `release_app_id`; and
    // the companion editor extension's folder of each editor that keeps its settings under
    // `config_home` ($XDG_CONFIG_HOME, or ~/.config).
    static ModelDirs for_app(const std::filesystem::path& app_data, std::string_view release_app_id,
                             std::optional<std::filesystem::path> config_home);

    // `for_app` with the configuration folder of this process's environment.
    static ModelDirs from_environment(const std::filesystem::path& app_data,
                                      std::string_view release_app_id);

    const std::filesystem::path& own() const { return m_own; }
    const std::vector<SourceFolder>& sources() const { return m_sources; }

    // Every model on disk: the own folder's first, then those of the other folders that the own
    // folder does not already hold complete.
    std::vector<ModelOnDisk> scan() const;

    // The path of the finished file `file` of model `model_id`, searched in the own folder first.
    std::optional<std::filesystem::path> resolve(std::string_view model_id,
                                                 std::string_view file) const;

    // Removes the model's folder from the own folder. A model that is not there (or lives only in
    // another installation's folder) is already gone as far as this application can tell.
    Status remove(std::string_view model_id) const;

    // Stores the page's description of a model as "model.json" in its own folder.
    Status save_info(std::string_view model_id, const platform::Json& info) const;

private:
    std::filesystem::path m_own;
    std::vector<SourceFolder> m_sources;
};

// What a running download is asked to do next.
enum class DownloadSignal : std::uint8_t { Run = 0, Pause = 1, Cancel = 2 };

// The table of model downloads in progress: an entry per model while its download task runs.
// Created empty at setup. The download task adds its model's entry when it starts and removes it
// once its work is finished; `model_delete` asks it to stop a download and waits for the entry to
// go before it removes the model's folder.
class Downloads {
public:
    using Signal = std::shared_ptr<std::atomic<DownloadSignal>>;

    // How long a download may receive nothing before it gives up, and how often a download that
    // receives nothing looks at its signal. Tests shorten both.
    struct Timings {
        std::chrono::milliseconds stall{60'000};
        std::chrono::milliseconds poll{500};
    };

    Downloads() = default;
    explicit Downloads(Timings timings) : m_timings(timings) {}

    const Timings& timings() const { return m_timings; }

    // Registers the model's download unless one already runs; answers the new signal, or nothing
    // when the model already had an entry.
    std::optional<Signal> add_if_absent(const std::string& model_id);

    // Registers a running download and answers the signal its task watches. A second entry for
    // the same model replaces the first.
    Signal add(const std::string& model_id);
    // Forgets the model's entry once its task has finished.
    void remove(const std::string& model_id);

    // Sets the signal of the model's download; nothing when none runs.
    void signal(const std::string& model_id, DownloadSignal value);
    bool is_running(const std::string& model_id) const;

private:
    Timings m_timings;
    mutable platform::Guarded<std::map<std::string, Signal>, platform::AfterFailure::GoOn>
        m_running;
};

}  // namespace talvoria::models
