#include "data/store_passages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvoria::data::store {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t index = 0; index < times; ++index)
        text += piece;
    return text;
}

TEST(MatchExpression, EachTermWithALetterOrDigitIsOneQuotedPhrase) {
    struct Case {
        std::vector<std::string> terms;
        std::string expression;
    };
    for (const auto& [terms, expression] : std::vector<Case>{
             {{"kestrel"}, R"("kestrel")"},
             {{"grey heron", "owl"}, R"("grey heron" OR "owl")"},
             // A double quote becomes a space, so it can neither end the phrase nor join words.
             {{R"(say "hi")"}, R"("say  hi ")"},
             {{R"(blue"heron)", R"(")"}, R"("blue heron")"},
             // Operators of the query language are only words inside a phrase.
             {{"NOT", "a*", "NEAR(x y)", "col:umn"},
              R"x("NOT" OR "a*" OR "NEAR(x y)" OR "col:umn")x"},
             {{"...", "\u2014", " ", "", "_", "?!"}, ""},
             {{"C++", "3", "\u00bd"}, "\"C++\" OR \"3\" OR \"\u00bd\""},
             {{"\u043a\u043b\u044e\u0447", "!!"}, "\"\u043a\u043b\u044e\u0447\""},
             {{}, ""},
         }) {
        EXPECT_EQ(match_expression(terms), expression) << testing::PrintToString(terms);
    }
}

TEST(NeighbourExcerpts, TheTextBeforeStartsAtALineASentenceOrAWord) {
    struct Case {
        std::string text;
        std::string excerpt;
    };
    for (const auto& [text, excerpt] : std::vector<Case>{
             {" short, with its spaces ", " short, with its spaces "},
             // Characters are counted, not bytes.
             {repeated("é", 400), repeated("é", 400)},
             {repeated("é", 1000), repeated("é", 400)},
             {repeated("a", 100) + "\n" + repeated("b", 399), repeated("b", 399)},
             // A line break wins over an earlier sentence end.
             {repeated("x", 600) + ". " + repeated("y", 100) + "\n" + repeated("z", 100),
              repeated("z", 100)},
             {repeated("é", 500) + ". Then more.", "Then more."},
             // A full stop inside a number ends no sentence; the first white space counts.
             {repeated("a", 300) + "v1.2" + repeated("b", 100) + " " + repeated("c", 50),
              repeated("c", 50)},
             {repeated("é", 300) + "\u3000" + repeated("é", 300), repeated("é", 300)},
             {repeated("é", 300) + "\n   \t" + repeated("é", 99), repeated("é", 99)},
         }) {
        EXPECT_EQ(before_excerpt(text), excerpt) << text.substr(0, 40);
    }
}

TEST(NeighbourExcerpts, TheTextAfterEndsBeforeWhiteSpace) {
    struct Case {
        std::string text;
        std::string excerpt;
    };
    for (const auto& [text, excerpt] : std::vector<Case>{
             {"short ", "short "},
             {repeated("é", 700), repeated("é", 700)},
             {repeated("é", 1000), repeated("é", 700)},
             {repeated("a", 600) + " " + repeated("b", 200), repeated("a", 600)},
             {repeated("word ", 200), repeated("word ", 139) + "word"},
             {repeated("w", 300) + "\n" + repeated("v", 500), repeated("w", 300)},
             {repeated("é", 650) + "\u00a0" + repeated("é", 100), repeated("é", 650)},
         }) {
        EXPECT_EQ(after_excerpt(text), excerpt) << text.substr(0, 40);
    }
}

}  // namespace
}  // namespace talvoria::data::store
