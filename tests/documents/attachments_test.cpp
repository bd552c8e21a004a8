#include "documents/attachments.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/temp_folder.hpp"

namespace talvoria::attachments {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

TEST(Attachments, ReadingNamesTheFileAndTellsWhyItCannotBeAttached) {
    TempFolder folder;
    std::ofstream(folder / "notes.md") << "# Notes\n";
    fs::create_directories(folder / "photos");
    // Sparse files: the size is all that matters, not the bytes.
    for (auto [name, size] :
         {std::pair{"exact.csv", k_size_limit}, {"big.csv", k_size_limit + 1}}) {
        std::ofstream(folder / name).close();
        fs::resize_file(folder / name, size);
    }

    struct Case {
        fs::path path;
        std::string name;
        std::uint64_t size;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {folder / "notes.md", "notes.md", 8, std::nullopt},
        {folder / "exact.csv", "exact.csv", k_size_limit, std::nullopt},
        {folder / "big.csv", "big.csv", k_size_limit + 1, "Too large (25 MB); the limit is 25 MB."},
        {folder / "photos", "photos", 0, "This isn't a file (folders can't be attached yet)."},
        {folder / "gone.txt", "gone.txt", 0, "This isn't a file (folders can't be attached yet)."},
        {"/", "file", 0, "This isn't a file (folders can't be attached yet)."},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.path.string());
        auto read = attachments::read(expected.path);
        EXPECT_EQ(read.name, expected.name);
        EXPECT_EQ(read.kind, "text");
        EXPECT_EQ(read.size, expected.size);
        EXPECT_EQ(read.error, expected.error);
        EXPECT_FALSE(read.file_id.has_value());
    }
}

TEST(Attachments, TravelAsTheNineFieldsWithNullForAbsentValues) {
    Attachment attachment;
    attachment.name = "a.txt";
    attachment.size = 3;
    attachment.error = "No text found in this file.";
    nlohmann::json expected = {
        {"name", "a.txt"},
        {"kind", "text"},
        {"size", 3},
        {"text", nullptr},
        {"image", nullptr},
        {"truncated", false},
        {"error", "No text found in this file."},
        {"fileId", nullptr},
        {"pages", nullptr},
    };
    EXPECT_EQ(nlohmann::json(attachment), expected);
}

}  // namespace
}  // namespace talvoria::attachments
