#include "documents/pending_files.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"

namespace talvoria::data {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(PendingFiles, TokensLiveTwoHoursAndNameFilesInsideTheirFolders) {
    platform::ManualClock clock;
    PendingFiles pending(clock);
    EXPECT_EQ(pending.get("absent"), std::nullopt);
    pending.remove("absent");

    pending.insert("t1", "/data/documents/ID/report.pdf");
    pending.insert("t2", "/data/attachments/AB/first.xlsx");
    pending.insert("t2", "/data/attachments/AB/second.xlsx");
    EXPECT_EQ(pending.get("t1"), "/data/documents/ID/report.pdf");
    EXPECT_EQ(pending.get("t2"), "/data/attachments/AB/second.xlsx");

    struct Inside {
        const char* folder;
        bool holds;
    };
    for (const auto& test :
         {Inside{"/data/documents/ID", true}, Inside{"/data/documents/ID/", true},
          Inside{"/data/documents/ID/report.pdf", true}, Inside{"/data/documents", true},
          Inside{"/data/documents/I", false}, Inside{"/data/documents/ID2", false},
          Inside{"/other", false}}) {
        EXPECT_EQ(pending.holds_inside(test.folder), test.holds) << test.folder;
    }

    pending.remove("t1");
    EXPECT_EQ(pending.get("t1"), std::nullopt);
    EXPECT_FALSE(pending.holds_inside("/data/documents/ID"));

    // Inserting again restarts a token's lifetime; the others run out on time.
    pending.insert("t1", "/data/documents/ID/report.pdf");
    clock.advance(seconds(3600));
    pending.insert("t2", "/data/attachments/AB/second.xlsx");
    clock.advance(seconds(3600) - milliseconds(100));
    EXPECT_TRUE(pending.get("t1").has_value()) << "7199.9 s old";
    clock.advance(milliseconds(100));
    EXPECT_EQ(pending.get("t1"), std::nullopt) << "7200 s old";
    EXPECT_FALSE(pending.holds_inside("/data/documents/ID"));
    EXPECT_EQ(pending.get("t2"), "/data/attachments/AB/second.xlsx");
    EXPECT_TRUE(pending.holds_inside("/data/attachments/AB"));
}

}  // namespace
}  // namespace talvoria::data
