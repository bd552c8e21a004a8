/*
 * Checks the store that ties tokens to file paths and, for some, to what a preview read from the
 * file. A manual clock drives expiry, so two hours pass without waiting. The first test follows a
 * token from insertion to removal or expiry; the second follows the reads, which can be dropped
 * earlier than their tokens.
 */
#include "documents/pending_files.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data/data_import_commands.hpp"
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
    // A token names one file: inserting it again replaces the path.
    pending.insert("t2", "/data/attachments/AB/second.xlsx");
    EXPECT_EQ(pending.get("t1"), "/data/documents/ID/report.pdf");
    EXPECT_EQ(pending.get("t2"), "/data/attachments/AB/second.xlsx");

    struct Inside {
        const char* folder;
        bool holds;
    };
    // The file itself and the folders above it match, with or without a closing slash. A match
    // must end at a whole path component, so "I" and "ID2" don't hold a file under "ID".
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
    // At the end t2 is 3600 s old, counted from here; without the restart it would run out
    // together with t1.
    pending.insert("t2", "/data/attachments/AB/second.xlsx");
    clock.advance(seconds(3600) - milliseconds(100));
    EXPECT_TRUE(pending.get("t1").has_value()) << "7199.9 s old";
    clock.advance(milliseconds(100));
    EXPECT_EQ(pending.get("t1"), std::nullopt) << "7200 s old";
    EXPECT_FALSE(pending.holds_inside("/data/documents/ID"));
    EXPECT_EQ(pending.get("t2"), "/data/attachments/AB/second.xlsx");
    EXPECT_TRUE(pending.holds_inside("/data/attachments/AB"));
}

// The sheets that previews read stay with their tokens, the newest first, as long as their files
// fit in the bytes kept together; a token whose read went still names its file.
TEST(PendingFiles, KeepsTheNewestReadsThatFitTogether) {
    platform::ManualClock clock;
    PendingFiles pending(clock);
    const auto read = std::make_shared<const PreviewRead>();
    auto kept = [&] {
        std::string tokens;
        for (const char* token : {"a", "b", "c", "d", "huge", "plain"}) {
            if (pending.read_of(token))
                tokens += token;
        }
        return tokens;
    };
    // Rounded down, so three such reads fit and a fourth doesn't: a limit of 100 would give 33,
    // with 99 fitting and 132 not.
    const auto third = PendingFiles::k_kept_read_bytes / 3;
    for (const char* token : {"a", "b", "c"}) {
        pending.insert(token, std::string("/") + token + ".csv", read, third);
        // Gives each token its own insertion time, so which read is oldest is never a tie.
        clock.advance(milliseconds(1));
    }
    EXPECT_EQ(kept(), "abc");
    pending.insert("d", "/d.csv", read, third);
    EXPECT_EQ(kept(), "bcd");
    EXPECT_EQ(pending.get("a"), "/a.csv");
    clock.advance(milliseconds(1));
    // A read larger than the whole limit isn't kept, and it must not push out the smaller ones
    // already there.
    pending.insert("huge", "/huge.csv", read, PendingFiles::k_kept_read_bytes + 1);
    clock.advance(milliseconds(1));
    pending.insert("plain", "/plain.pdf");
    EXPECT_EQ(kept(), "bcd");
    pending.remove("c");
    EXPECT_EQ(kept(), "bd");
    // Expiry ends the reads along with their tokens, even though they still fit.
    clock.advance(seconds(7200));
    EXPECT_EQ(kept(), "");
}

}  // namespace
}  // namespace talvoria::data
