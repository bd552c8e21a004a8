#pragma once

// A fresh folder under the system's temporary folder, removed with everything in it at the end
// of the test.

#include <filesystem>

namespace talvoria {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace talvoria
