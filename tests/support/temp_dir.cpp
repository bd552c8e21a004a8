#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace talvoria {

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "talvoria-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;  // a folder left behind in /tmp is harmless
    std::filesystem::remove_all(m_path, ignored);
}

}  // namespace talvoria
