/*
 * Checks which file names and ids the documents folder accepts and the paths it builds from them.
 * Names are judged alone against a table; the second test asks a folder object, which answers a
 * bad id or name with an error value instead of a path. Neither test creates a file.
 */
#include "documents/documents_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvoria::commands::documents {
namespace {

TEST(DocumentNames, OnlyPlainNamesWithADocumentExtensionPass) {
    // 115 letters and ".pdf" make 119 bytes; one more letter makes 120, two more 121.
    const std::string long_stem(115, 'a');
    struct Case {
        std::string name;
        bool valid;
    };
    // The limit of 120 counts bytes: 114 letters, the dash and ".pdf" are 119 characters but 121
    // bytes, so they fail. Only the last extension counts, in either case of letters.
    const Case cases[] = {
        {"Report.PDF", true},
        {"Q3 \u2014 summary (final).docx", true},
        {"\u00dcn\u00efcode \u4e2d\u6587.xlsx", true},
        {"a,b&c+d's.csv", true},
        {"slides \u2013 v2_draft.pptx", true},
        {"x\u00b2 and \u216b and \u0663.pdf", true},  // superscript, Roman numeral, Arabic digit
        {"\u0391\u03b8\u03ae\u03bd\u03b1.docx", true},
        {long_stem + "b.pdf", true},
        {long_stem + "bc.pdf", false},
        {std::string(114, 'a') + "\u2014.pdf", false},  // the dash counts as three bytes
        {std::string(112, 'a') + "\u2014.pdf", true},
        {"report.doc", false},
        {"notes.txt", false},
        {"report.pdf.txt", false},
        {".hidden.pdf", false},
        {"a..b.pdf", false},
        {"a/b.pdf", false},
        {"a\\b.pdf", false},
        {"a:b.pdf", false},
        {"#1.pdf", false},
        {"100%.pdf", false},
        {"it\u2019s.pdf", false},  // a typographic apostrophe
        {"a\tb.pdf", false},
        {"a\nb.pdf", false},
        {"smile \U0001F600.pdf", false},
        {"\xff\xfe.pdf", false},
        {".pdf", false},
        {"", false},
    };
    for (const auto& test : cases)
        EXPECT_EQ(valid_name(test.name), test.valid) << test.name;
}

TEST(DocumentsDir, MapsWellFormedIdsAndNamesAndFindsOnlyExistingFiles) {
    DocumentsDir documents("/data/documents");
    // Ids are made in lower case: one in upper case names the same folder.
    const std::string id = "0123456789abcdefABCDEF01";
    EXPECT_EQ(documents.path(id, "a.pdf").value(),
              "/data/documents/0123456789abcdefabcdef01/a.pdf");
    // An id is exactly 24 hexadecimal digits: 23, 25 or a "g" among 24 is refused, as is one that
    // would climb out of the folder.
    for (const std::string bad_id : {"0123456789abcdef0123456", "0123456789abcdef012345678",
                                     "0123456789abcdef0123456g", "../456789abcdef0123456789", ""}) {
        EXPECT_EQ(documents.path(bad_id, "a.pdf").error().message, "invalid document") << bad_id;
    }
    EXPECT_EQ(documents.path(id, "a.txt").error().message, "invalid document");
    // Id and name are well formed here, so the error is about the absent file and differs from the
    // one for malformed input.
    EXPECT_EQ(documents.existing(id, "a.pdf").error().message,
              "That document is no longer on this computer");
}

}  // namespace
}  // namespace talvoria::commands::documents
