/*
 * Starts the logger in a temporary folder and checks the text that lands in talvoria.log: line
 * layout, size limit, early records and targets. Every test starts it on the fixture's folder,
 * logs, then reads the file back at once, so a record must be on disk when the logging call
 * returns. The default spdlog logger is shared by the whole process, which is why the fixture
 * replaces it after each test.
 */
#include "platform/logging.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <spdlog/spdlog.h>

#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace talvoria::logging {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

class Logging : public ::testing::Test {
protected:
    void TearDown() override {
        // Later tests must not write into a removed folder.
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("test"));
    }
    // Must stay declared before `folder`, whose initializer uses it.
    talvoria::testing::TempFolder temporary;
    fs::path folder = temporary / "logs";
};

TEST_F(Logging, LinesFollowTheTemplateAtEveryLevel) {
    ASSERT_TRUE(start(folder).ok());
    spdlog::debug("first {}", 1);
    spdlog::warn("second");
    auto text = read_file(folder / "talvoria.log");
    std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\[talvoria_lib\]\[(debug|warning)\] (first 1|second)\n)");
    auto begin = std::sregex_iterator(text.begin(), text.end(), line);
    EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 2) << text;
}

TEST_F(Logging, AFileAtTheLimitIsBegunAgain) {
    fs::create_directories(folder);
    // The unnamed stream closes at the end of the statement, so all 1,000,000 bytes are written
    // before `start` looks at the file.
    std::ofstream(folder / "talvoria.log") << std::string(1'000'000, 'x');
    ASSERT_TRUE(start(folder).ok());
    spdlog::info("fresh");
    auto text = read_file(folder / "talvoria.log");
    EXPECT_EQ(text.find('x'), std::string::npos);
    EXPECT_NE(text.find("fresh"), std::string::npos);
}

TEST_F(Logging, WritingPastTheLimitStartsOver) {
    ASSERT_TRUE(start(folder, 200).ok());
    for (int index = 0; index < 10; ++index)
        spdlog::info("line number {}", index);
    auto size = fs::file_size(folder / "talvoria.log");
    // Each line takes 59 bytes, so ten would come to 590; staying under 300 shows that the file
    // was begun again.
    EXPECT_LT(size, 200u + 100u);
    EXPECT_NE(read_file(folder / "talvoria.log").find("line number 9"), std::string::npos);
}

TEST_F(Logging, RecordsFromBeforeTheStartReachTheFile) {
    hold_early_records();
    spdlog::warn("could not move {}", "the former folder");
    ASSERT_TRUE(start(folder).ok());
    spdlog::info("after the start");
    auto text = read_file(folder / "talvoria.log");
    auto early = text.find("[talvoria_lib][warning] could not move the former folder\n");
    auto later = text.find("[talvoria_lib][info] after the start\n");
    ASSERT_NE(early, std::string::npos) << text;
    ASSERT_NE(later, std::string::npos) << text;
    EXPECT_LT(early, later);
}

TEST_F(Logging, ModulesWriteUnderTheirOwnTarget) {
    // A target's logger made before the start must not keep writing to the old outputs.
    logger("talvoria_lib::data")->info("before");
    ASSERT_TRUE(start(folder).ok());
    // The logger is fetched again by name after the start, not kept from before it.
    logger("talvoria_lib::data")->error("opened {}", "data.sqlite");
    logger(k_startup_target)->info("start-up");
    auto text = read_file(folder / "talvoria.log");
    EXPECT_NE(text.find("Z[talvoria_lib::data][error] opened data.sqlite\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Z[talvoria_lib][info] start-up\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace talvoria::logging
