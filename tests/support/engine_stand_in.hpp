#pragma once

// Installs the stand-in engine (tests/support/engine) where the application looks for its
// llama.cpp engine, the way an engine install leaves it: the program below the backend's engine
// folder and the backend's ready marker beside it.

#include <filesystem>
#include <fstream>
#include <string>

#include "local/runtime.hpp"

namespace talvoria::testing {

inline std::filesystem::path install_stand_in_engine(const runtime::Runtime& engines,
                                                     const std::string& backend = "cpu") {
    auto marker = engines.ready_marker(backend);
    auto program = marker.parent_path() / "build" / "bin" / "llama-server";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(TALVORIA_STAND_IN_ENGINE, program,
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(marker) << "";
    return program;
}

// A model file of `bytes` bytes in the own models folder.
inline void write_model_file(const models::ModelDirs& dirs, const std::string& model_id,
                             const std::string& file, std::size_t bytes) {
    std::filesystem::create_directories(dirs.own() / model_id);
    std::ofstream(dirs.own() / model_id / file, std::ios::binary) << std::string(bytes, 'w');
}

}  // namespace talvoria::testing
