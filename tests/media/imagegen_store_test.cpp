/*
 * Tests PNG pictures as their size is read, as they are cut to a centred window and as they are
 * kept on disk. The first tests call png_size and crop_center directly on bytes built in memory,
 * so a cut picture can be compared with its original pixel by pixel. The others go through an
 * ImageEngine in a temporary folder: add_image hands out an id, image_path turns it into a file,
 * and replace_image swaps the bytes under the same id. Counting the entries of the images folder
 * shows whether a failed or overlapping write left anything behind.
 */
#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <zlib.h>

#include "media/imagegen.hpp"
#include "support/file_size_limit.hpp"
#include "support/png_pictures.hpp"
#include "support/run_task.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::imagegen {
namespace {

namespace fs = std::filesystem;
using testing::png_picture;
using testing::PngKind;
using testing::run_task;

constexpr PngKind k_rgb{"RGB", PNG_COLOR_TYPE_RGB, 8};
// Bit depths run from 1 to 16 over grey, RGB, alpha and palette pictures, because the way a row is
// laid out in bytes differs between them.
constexpr PngKind k_kinds[] = {
    k_rgb,
    {"RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 8},
    {"grey", PNG_COLOR_TYPE_GRAY, 8},
    {"grey and alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
    {"16-bit RGB", PNG_COLOR_TYPE_RGB, 16},
    {"16-bit grey", PNG_COLOR_TYPE_GRAY, 16},
    {"palette", PNG_COLOR_TYPE_PALETTE, 8},
    {"4-bit palette", PNG_COLOR_TYPE_PALETTE, 4},
    {"2-bit grey", PNG_COLOR_TYPE_GRAY, 2},
    {"1-bit grey", PNG_COLOR_TYPE_GRAY, 1},
};

platform::Bytes png_bytes_of(const std::string& text) {
    return platform::Bytes(text.begin(), text.end());
}

std::string text_of_png(const platform::Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string stored_text(const fs::path& file) {
    std::ifstream input(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(input), {});
}

TEST(PictureStore, PngSizeReadsTheHeaderAlone) {
    for (const PngKind& kind : k_kinds) {
        EXPECT_EQ(png_size(png_bytes_of(png_picture(37, 5, kind))), (PictureSize{37, 5}))
            << kind.name;
    }
    const std::string picture = png_picture(300, 200, k_rgb);
    // 33 bytes are the 8-byte signature and the whole header chunk: 4 of length, 4 of type, 13 of
    // data and 4 of checksum.
    const std::string header = picture.substr(0, 33);
    std::string bad_checksum = picture;
    bad_checksum[32] = static_cast<char>(bad_checksum[32] ^ 1);
    std::string zero_width = picture;
    zero_width[16] = zero_width[17] = zero_width[18] = zero_width[19] = 0;

    // The cuts at 8 and 32 bytes end after the signature and one byte short of the full header.
    // The two other formats get 64 bytes of padding, so they aren't refused merely for being
    // short.
    const std::pair<std::string, std::optional<PictureSize>> cases[] = {
        {header, PictureSize{300, 200}},
        {header + "anything after the header is never read", PictureSize{300, 200}},
        {"", std::nullopt},
        {picture.substr(0, 8), std::nullopt},
        {picture.substr(0, 32), std::nullopt},
        {bad_checksum, std::nullopt},
        {zero_width, std::nullopt},
        {"\xFF\xD8\xFF\xE0" + std::string(64, 'j'), std::nullopt},
        {"GIF89a" + std::string(64, 'g'), std::nullopt},
    };
    for (const auto& [bytes, size] : cases)
        EXPECT_EQ(png_size(png_bytes_of(bytes)), size) << bytes.size();
}

// The window of the original that a crop must hold, pixel by pixel, in the original's kind.
void expect_window(const std::string& original, const std::string& cropped, std::uint32_t left,
                   std::uint32_t top, std::uint32_t width, std::uint32_t height) {
    // The pixels below are compared as RGBA, where a grey or palette picture rewritten as RGB
    // would look the same. The colour type and depth are therefore compared on the files
    // themselves.
    EXPECT_EQ(testing::png_colour_and_depth(cropped), testing::png_colour_and_depth(original));
    const auto whole = testing::rgba_pixels(original);
    const auto window = testing::rgba_pixels(cropped);
    ASSERT_EQ(window.width, width);
    ASSERT_EQ(window.height, height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // Each pixel is four values. For a 37x29 picture cut to 20x11, window pixel 0,0 is
            // held against 8,9 of the original and 19,10 against 27,19.
            if (!std::equal(window.at(x, y), window.at(x, y) + 4, whole.at(left + x, top + y))) {
                ADD_FAILURE() << "pixel " << x << "," << y << " differs";
                return;
            }
        }
    }
}

TEST(PictureStore, CropKeepsTheCentreInEveryKindOfPicture) {
    // Odd margins: the spare pixel goes to the right and the bottom. Pictures of fewer than
    // 8 bits a pixel start inside a byte.
    for (const PngKind& kind : k_kinds) {
        SCOPED_TRACE(kind.name);
        const std::string original = png_picture(37, 29, kind);
        auto cropped = crop_center(png_bytes_of(original), 20, 11);
        ASSERT_TRUE(cropped.ok()) << cropped.error().message;
        // Going from 37 to 20 columns drops 17, 8 on the left and 9 on the right. Going from 29 to
        // 11 rows drops 18, 9 above and 9 below.
        expect_window(original, text_of_png(*cropped), 8, 9, 20, 11);
    }
}

TEST(PictureStore, CropCutsMarginsAndNeverScales) {
    const std::string original = png_picture(1024, 1024, k_rgb);
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> left_top;  // nothing: unchanged
    };
    // Going from 1024 to 1000 leaves 24 to drop, 12 on each side. A wish larger than the picture
    // in either direction returns it unchanged, even where the other side could be cut, as with
    // 1100x1000.
    const Case cases[] = {
        {1000, 1000, std::pair{12u, 12u}}, {1000, 1024, std::pair{12u, 0u}},
        {1024, 1024, std::nullopt},        {1100, 1000, std::nullopt},
        {1000, 1100, std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(std::to_string(test.width) + "x" + std::to_string(test.height));
        auto cropped = crop_center(png_bytes_of(original), test.width, test.height);
        ASSERT_TRUE(cropped.ok()) << cropped.error().message;
        if (!test.left_top) {
            EXPECT_EQ(text_of_png(*cropped), original);
            continue;
        }
        expect_window(original, text_of_png(*cropped), test.left_top->first, test.left_top->second,
                      test.width, test.height);
    }
}

// The picture with another width and height in its header chunk, and that chunk's checksum made
// right again: its data stays that of the first size.
std::string with_header_size(std::string picture, std::uint32_t width, std::uint32_t height) {
    // Width sits at bytes 16 to 19 and height at 20 to 23, highest byte first. 60,000 is 0xEA60
    // and is written as 00 00 EA 60.
    for (int index = 0; index < 4; ++index) {
        picture[16 + index] = static_cast<char>(width >> (24 - 8 * index));
        picture[20 + index] = static_cast<char>(height >> (24 - 8 * index));
    }
    // A chunk's checksum covers its type and data but not its length, so it starts at byte 12 and
    // takes 4 + 13 = 17 bytes. It has to be computed after the new sizes are in place.
    const auto checksum = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(picture.data() + 12), 17));
    for (int index = 0; index < 4; ++index)
        picture[29 + index] = static_cast<char>(checksum >> (24 - 8 * index));
    return picture;
}

TEST(PictureStore, CropRefusesWhatItCannotRead) {
    const std::string picture = png_picture(64, 64, k_rgb);
    std::string broken_data = picture;
    broken_data[broken_data.size() / 2] =
        static_cast<char>(broken_data[broken_data.size() / 2] ^ 0x5a);
    // A header that claims far more pixels than its few bytes of data could hold is refused
    // before any memory is taken for them.
    const std::string claims_too_much = with_header_size(picture, 60'000, 60'000);
    // Shows that the altered header is valid by itself, so the refusal below has to come from more
    // than the header check.
    ASSERT_EQ(png_size(png_bytes_of(claims_too_much)), (PictureSize{60'000, 60'000}));
    // A text chunk whose length field claims hundreds of megabytes, in a picture of a few hundred
    // bytes.
    const std::string long_text_chunk =
        picture.substr(0, 33) + std::string("\x2a\x00\x00\x11tEXtComment", 15) + picture.substr(33);
    const std::string k_unreadable = "The image engine returned an unreadable picture: ";
    for (const std::string& bytes :
         {std::string("not a picture at all"), picture.substr(0, 20), broken_data,
          picture.substr(0, picture.size() / 2), claims_too_much, long_text_chunk}) {
        auto refused = crop_center(png_bytes_of(bytes), 32, 32);
        ASSERT_FALSE(refused.ok()) << bytes.size();
        EXPECT_TRUE(refused.error().message.starts_with(k_unreadable)) << refused.error().message;
        EXPECT_GT(refused.error().message.size(), k_unreadable.size());
    }
}

// Runs the store's asynchronous calls to their end, so a test reads as a plain sequence. Engine,
// task runtime and folder are new for each test, which is why the tests can count files from zero.
class PictureFiles : public ::testing::Test {
protected:
    Result<std::string> add(const std::string& bytes) {
        platform::Bytes png = png_bytes_of(bytes);
        auto adding = engine->add_image(std::move(png));
        return run_task(tasks, std::move(adding));
    }
    Status replace(std::string id, const std::string& bytes) {
        platform::Bytes png = png_bytes_of(bytes);
        auto replacing = engine->replace_image(std::move(id), std::move(png));
        return run_task(tasks, std::move(replacing));
    }

    // Members are built in this order and torn down in reverse: the engine needs the folder and
    // the runtime when it is created, and gives up its reference before they go.
    testing::TempFolder folder;
    platform::Runtime tasks{2, 4};
    std::shared_ptr<ImageEngine> engine = ImageEngine::create(tasks, folder / "data").value();
};

TEST_F(PictureFiles, AddedPicturesAreFoundByIdOnly) {
    const std::string picture = png_picture(40, 30, k_rgb);
    auto id = add(picture);
    ASSERT_TRUE(id.ok()) << id.error().message;
    EXPECT_EQ(id->size(), 24u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    EXPECT_EQ(engine->image_path(*id), engine->images_folder() / (*id + ".png"));
    EXPECT_EQ(stored_text(*engine->image_path(*id)), picture);
    std::string upper = *id;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char character) { return std::toupper(character); });
    EXPECT_EQ(engine->image_path(upper), engine->image_path(*id));

    std::string other = *add(picture);
    EXPECT_NE(other, *id);

    fs::create_directories(engine->images_folder() / "sub");
    std::ofstream(engine->images_folder() / "x.png") << picture;
    // Four of these keep the right length of 24 and fail on their characters alone. The last one
    // names x.png, a file that does exist, so being present isn't enough.
    for (const std::string& refused :
         {id->substr(0, 23), *id + "0", id->substr(0, 22) + "/x", "../" + id->substr(3),
          id->substr(0, 23) + ".", std::string(24, 'g'), std::string("x")}) {
        EXPECT_EQ(engine->image_path(refused), std::nullopt) << refused;
    }
    EXPECT_EQ(engine->video_path(*id), std::nullopt);

    auto refused = add("\xFF\xD8\xFF\xE0 a JPEG");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "The picture isn't a PNG");
}

TEST_F(PictureFiles, AWriteFailingHalfWayLeavesNoFile) {
    // A PNG header is all the store reads; the tail takes the picture past the limit below.
    const std::string big = png_picture(40, 30, k_rgb) + std::string(256 * 1024, 'x');
    std::optional<Result<std::string>> refused;
    {
        // 64 KiB is well below the picture's 256 KiB tail, so writing fails after it has begun.
        testing::FileSizeLimit limit(64 * 1024);
        refused = add(big);
    }
    ASSERT_FALSE(refused->ok());
    EXPECT_EQ(refused->error().message, "Could not save the picture: File too large");
    EXPECT_TRUE(fs::is_empty(engine->images_folder())) << "no partial picture and no part is left";

    auto added = add(big);
    ASSERT_TRUE(added.ok()) << added.error().message;
    EXPECT_EQ(stored_text(*engine->image_path(*added)), big);
    EXPECT_EQ(std::distance(fs::directory_iterator(engine->images_folder()), {}), 1);
}

TEST_F(PictureFiles, ReplacementsKeepTheIdAndNeverShrink) {
    const std::string original = png_picture(100, 80, k_rgb);
    const std::string id = add(original).value();
    const std::string k_refused = "The new picture isn't a PNG of the same size or larger";
    const std::pair<std::string, std::string> refused[] = {
        {png_picture(99, 80, k_rgb), k_refused},
        {png_picture(100, 79, k_rgb), k_refused},
        {"\xFF\xD8\xFF\xE0" + std::string(100, 'j'), k_refused},
    };
    for (const auto& [bytes, sentence] : refused) {
        auto answer = replace(id, bytes);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error().message, sentence);
        EXPECT_EQ(stored_text(*engine->image_path(id)), original);
    }
    EXPECT_EQ(replace(std::string(24, 'a'), original).error().message, "That picture wasn't found");
    EXPECT_EQ(replace("short", original).error().message, "That picture wasn't found");

    // Only the size counts: another colour type at the same 100x80 is accepted, and so is a larger
    // picture.
    for (const std::string& bytes :
         {png_picture(100, 80, {"grey", PNG_COLOR_TYPE_GRAY, 8}), png_picture(101, 120, k_rgb)}) {
        ASSERT_TRUE(replace(id, bytes).ok());
        EXPECT_EQ(stored_text(*engine->image_path(id)), bytes);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(engine->images_folder()), {}), 1)
        << "no temporary file is left";
}

TEST_F(PictureFiles, OverlappingReplacementsOfOnePictureEachLandWhole) {
    const std::string id = add(png_picture(64, 64, k_rgb)).value();
    // Same size, different bytes: every one of them may replace any other.
    std::vector<std::string> versions;
    for (const PngKind& kind : k_kinds)
        versions.push_back(png_picture(256, 256, kind));
    std::vector<std::future<Status>> running;
    // Each replacement runs in a thread of its own. The lambda holds a reference into versions,
    // which must not grow or go away until the futures are done.
    for (const auto& version : versions)
        running.push_back(std::async(std::launch::async, [&] { return replace(id, version); }));
    for (auto& done : running) {
        auto answer = done.get();
        EXPECT_TRUE(answer.ok()) << answer.error().message;
    }
    const std::string stored = stored_text(*engine->image_path(id));
    // Which replacement lands last is up to the threads, so any version will do, but the file has
    // to match one of them completely.
    EXPECT_NE(std::find(versions.begin(), versions.end(), stored), versions.end());
    EXPECT_EQ(std::distance(fs::directory_iterator(engine->images_folder()), {}), 1);
}

}  // namespace
}  // namespace talvoria::imagegen
